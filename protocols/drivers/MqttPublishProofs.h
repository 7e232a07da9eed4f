// The proofs an MQTT client asks its broker for, and what they prove (see MqttClient): a
// broker handles one client's packets in order and does not answer QoS 0 publishes, so the
// client now and then sends a packet the broker must answer; its answer says that every
// publish before it has been handled. Several proofs may be on their way at once, spread
// over a backlog the broker works through (a broker that stood still and goes on), so that
// their answers tell how far it got: publishes past the last answer are the only ones that
// a lost connection or a stop cut short may have lost.
// Thread: owned by one client and used on its thread only.
#pragma once

#include <QtGlobal>
#include <deque>
#include <optional>

class MqttPublishProofs
{
public:
    // Proofs on their way at most; beyond, the next waits for an answer.
    static constexpr size_t kMaxAsked = 64;

    // A publish was handed to the library.
    void published() { ++publishes_; }
    quint64 publishes() const { return publishes_; }
    // Publishes no answered proof covers.
    qint64 unproven() const { return qint64(publishes_ - proven_); }
    // Whether a proof asked now would cover a publish that no proof on its way covers, and
    // one more may be on its way.
    bool wanted() const;
    // A proof was sent after every publish so far: its message id, the stamp of the writes
    // made before it (ValueOrder::writeCount), the size of its packet and when (a monotonic
    // clock's milliseconds).
    void asked(int mid, quint64 writes, qint64 bytes, qint64 at_ms = 0);
    // Whether the broker answers no proof: the oldest on its way was asked patience_ms before
    // now_ms, and the broker, which would have answered it in its turn, has sent nothing for
    // quiet_ms since (heard_ms: when it last sent something).
    bool unanswered(qint64 now_ms, qint64 heard_ms, qint64 patience_ms, qint64 quiet_ms) const
    {
        return !asked_.empty() && now_ms - asked_.front().askedMs >= patience_ms && now_ms - heard_ms >= quiet_ms;
    }
    // The broker answered the proof mid: it holds, and so does every proof asked before it.
    // The stamp of the writes it covers; none when mid is no proof on its way.
    std::optional<quint64> answered(int mid);
    // Bytes of the packets of the proofs on their way (some may still wait to be sent).
    qint64 askedBytes() const { return askedBytes_; }
    // Every publish counts as proven (the broker handled them all, or those it may not have
    // were counted); the proofs on their way prove nothing more.
    void allProven();
    // A new connection: nothing published yet.
    void reset();

private:
    struct Proof
    {
        int mid = 0;
        quint64 publishes = 0;
        quint64 writes = 0;
        qint64 bytes = 0;
        qint64 askedMs = 0;
    };
    std::deque<Proof> asked_; // oldest first
    qint64 askedBytes_ = 0;
    quint64 publishes_ = 0;
    quint64 proven_ = 0;
};

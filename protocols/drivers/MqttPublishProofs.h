// The proofs an MQTT client asks its broker for, and what they prove (see MqttClient): a
// broker handles one client's packets in order and does not answer QoS 0 publishes, so the
// client now and then sends a packet the broker must answer; its answer says that every
// publish before it has been handled. Several proofs may be on their way at once, spread
// over a backlog the broker works through (a broker that stood still and goes on), so that
// their answers tell how far it got: publishes past the last answer are the only ones that
// a lost connection or a stop cut short may have lost. The first proof of a session is asked
// right after the subscriptions: the broker delivers its retained copies for them before it
// answers. Also: the filter the proofs unsubscribe from, how often they are asked, and
// whether the broker answers none.
// Thread: owned by one client and used on its thread only.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSet>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <optional>

class MqttPublishProofs
{
public:
    // Proofs on their way at most; beyond, the next waits for an answer.
    static constexpr size_t kMaxAsked = 64;
    // How often, at most, a proof is asked while publishing.
    static constexpr qint64 kIntervalMs = 100;
    // A broker that has left a proof unanswered this long, and sent nothing for the second
    // time, answers none.
    static constexpr qint64 kPatienceMs = 10000;
    static constexpr qint64 kQuietMs = 3000;

    MqttPublishProofs() { setClock([] { return QDeadlineTimer::current().deadline(); }); }
    // Milliseconds of a monotonic clock; tests set their own, before the proofs are used. Its
    // reading then counts as the broker's last word, and a proof is due at once.
    void setClock(std::function<qint64()> now);
    // The filter the proofs unsubscribe from: none of the topics (or a proof would end that
    // subscription).
    void chooseFilter(const QSet<QString> &topics);
    const QByteArray &filter() const { return filter_; }
    // The interval since the last proof asked has passed.
    bool due() const { return clock_() - lastAskedMs_ >= kIntervalMs; }
    // The broker sent something.
    void heard() { heardMs_ = clock_(); }
    // Whether the broker answers no proof (see kPatienceMs).
    bool unanswered() const
    {
        const qint64 now = clock_();
        return !asked_.empty() && now - asked_.front().askedMs >= kPatienceMs && now - heardMs_ >= kQuietMs;
    }
    // The proof just asked is the session's first (see above).
    void firstOfSession() { copiesAwaited_ = true; }
    // Once after the session's first proof was answered: the retained copies have come.
    bool copiesCame()
    {
        const bool came = copiesAwaited_ && copiesAnswered_;
        copiesAnswered_ = copiesAnswered_ && !came;
        copiesAwaited_ = copiesAwaited_ && !came;
        return came;
    }

    // A publish was handed to the library.
    void published() { ++publishes_; }
    quint64 publishes() const { return publishes_; }
    // Publishes no answered proof covers.
    qint64 unproven() const { return qint64(publishes_ - proven_); }
    // Whether a proof asked now would cover a publish that no proof on its way covers, and
    // one more may be on its way.
    bool wanted() const;
    // A proof was sent after every publish so far: its message id, the stamp of the writes
    // made before it (ValueOrder::writeCount) and the size of its packet.
    void asked(int mid, quint64 writes, qint64 bytes);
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
    std::function<qint64()> clock_;
    qint64 lastAskedMs_ = 0;
    qint64 heardMs_ = 0;
    QByteArray filter_;
    bool copiesAwaited_ = false;
    bool copiesAnswered_ = false;
    qint64 askedBytes_ = 0;
    quint64 publishes_ = 0;
    quint64 proven_ = 0;
};

// The count a connection's stop owes the event log when the program's stop cannot wait for
// it: the stop's deadline passed while the connection's thread was still busy (with a
// backlog its peer sends back, say), so that the connection's own count, made when its
// driver has settled, would come after the log has closed. The driver keeps here how many
// values it has handed to its peer without knowing their fate; whoever comes first counts:
// the connection once its stop has settled, or the program's stop at its deadline, which
// counts those values as lost at most. After a count at the deadline the connection counts
// nothing more until it is connected again (its own count would repeat it).
// Thread: any; the figures are atomics, the owner's names are guarded.
#pragma once

#include <QMutex>
#include <QString>
#include <atomic>

class StopCount
{
public:
    // The connection's name and type name, for a count made on another thread.
    void setOwner(const QString &name, const QString &type);
    QString ownerName() const;
    QString ownerType() const;

    // Values handed to the peer whose fate is not known yet (the driver's own figure).
    void setOnTheWay(qint64 values) { onTheWay_.store(values, std::memory_order_relaxed); }
    // Raises it to values (a figure taken at the stop).
    void atLeastOnTheWay(qint64 values);
    qint64 onTheWay() const { return onTheWay_.load(std::memory_order_relaxed); }

    // What the connection's thread held besides its inbox when it last looked: its peer's
    // queue (peer_queue) and the values buffered for a peer that is down or waiting for a
    // script run (other). Kept for a count at the deadline made before the stop reached that
    // thread, which cannot look itself. Between looks the figures err high: what is held
    // grows only as routed values are handled, where the thread looks.
    void setHeld(qint64 peer_queue, qint64 other);
    // Lost at most by such a count: the peer's queue counted once (the driver's own figure
    // holds the values of it), and the rest.
    qint64 heldAtMost() const;

    // A stop began on the connection's thread; its count is still to be made (unless the
    // program's stop counted already).
    void stopBegan();
    // Whether the caller is to make the stop's count: true once per stop. cut: the program's
    // stop at its deadline (before or after the stop reached the connection's thread), which
    // seals the count.
    bool claim(bool cut);
    // A count at the deadline was made: what the connection would count now repeats it.
    bool sealed() const { return state_.load() == kCut; }
    // Connected again.
    void reset() { state_.store(kNone); }

private:
    static constexpr int kNone = 0;
    static constexpr int kOwed = 1;
    static constexpr int kCounted = 2;
    static constexpr int kCut = 3;
    std::atomic<int> state_{kNone};
    std::atomic<qint64> onTheWay_{0};
    std::atomic<qint64> heldPeerQueue_{0};
    std::atomic<qint64> heldOther_{0};
    mutable QMutex mutex_;
    QString name_;
    QString type_;
};

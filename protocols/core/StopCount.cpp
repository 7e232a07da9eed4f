/*
 * Shares one connection's stop count between its own thread and the program's stop. The owner's
 * names are kept under a mutex, and the figures are relaxed atomics. A four-state flag (none,
 * owed, counted, cut) decides which caller makes the count.
 */
#include "StopCount.h"

void StopCount::setOwner(const QString &name, const QString &type)
{
    QMutexLocker lock(&mutex_);
    name_ = name;
    type_ = type;
}

QString StopCount::ownerName() const
{
    QMutexLocker lock(&mutex_);
    return name_;
}

QString StopCount::ownerType() const
{
    QMutexLocker lock(&mutex_);
    return type_;
}

void StopCount::atLeastOnTheWay(qint64 values)
{
    // A failed exchange reloads now, so the loop only ever raises the figure and never lowers one
    // stored concurrently.
    qint64 now = onTheWay_.load(std::memory_order_relaxed);
    while (now < values && !onTheWay_.compare_exchange_weak(now, values, std::memory_order_relaxed)) {
    }
}

void StopCount::setHeld(qint64 peer_queue, qint64 other)
{
    heldPeerQueue_.store(peer_queue, std::memory_order_relaxed);
    heldOther_.store(other, std::memory_order_relaxed);
}

qint64 StopCount::heldAtMost() const
{
    // With 8 values on the way, 5 in the peer's queue and 2 other, the result is max(8, 5) + 2 =
    // 10.
    return qMax(onTheWay(), heldPeerQueue_.load(std::memory_order_relaxed)) + heldOther_.load(std::memory_order_relaxed);
}

void StopCount::stopBegan()
{
    int none = kNone;
    state_.compare_exchange_strong(none, kOwed);
}

bool StopCount::claim(bool cut)
{
    int owed = kOwed;
    // An owed count goes to whoever claims it first. A cut with nothing owed still seals the
    // state, but a state already counted answers false.
    if (state_.compare_exchange_strong(owed, cut ? kCut : kCounted))
        return true;
    int none = kNone;
    return cut && state_.compare_exchange_strong(none, kCut);
}

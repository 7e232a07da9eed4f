// The values routed to a connection that wait for the connection's thread, oldest first.
// Any thread hands one in (put): it is stamped as arriving now, however long it then waits,
// and queued, unless the inbox is full (FlowLimits::inboxValues) or the connection stopped.
// The owner's thread takes them one at a time (take) while its peer's queue has room, and
// waits for that queue to drain (peerDrained) when it has none. One queued event of the owner
// takes all that arrived before it runs: the calls that may need one answer whether the
// owner must post it (never while one is posted, nor while the owner waits for its peer).
// A stop is heard before it reaches the owner's thread (stopAsked): once it is due
// (FlowLimits::stopGraceMs later) nothing more is taken, and what is left waits for the
// stop's count, so that the stop waits for no queue.
// Thread: put(), size(), oldestArrivalMs(), congested(), stopAsked() and stopDue() on any
// thread; the rest on the owner's thread. One mutex guards the queue and its marks; a stop's
// count is made under it (stop, cutShort), so that a count at the program's deadline comes
// wholly before or after the stop's own.
#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>

#include "FlowLimits.h"
#include "ProtocolIf.h"

class RoutedInbox
{
public:
    // FlowLimits::inboxValues, inboxHoldMark and stopGraceMs; any thread.
    void setLimits(int values, int hold_mark, int stop_grace_ms);

    enum class Put {
        Queued,  // it waits; an event to take it is posted or the owner waits for its peer
        Post,    // it waits: the owner posts the event that takes it
        Full,    // refused: the inbox holds its limit
        Stopped, // refused: the connection stopped
    };
    // Any thread. The publish is moved from only when it waits.
    Put put(RoutedPublish &publish);
    // Values waiting, and whether they reach the hold mark; any thread.
    qint64 size() const { return size_.load(std::memory_order_relaxed); }
    // When the value that has waited longest arrived (its provenance's stamp, ms since the
    // epoch; 0: none waits); any thread.
    qint64 oldestArrivalMs() const;
    bool congested() const { return size() >= holdMark_.load(std::memory_order_relaxed); }

    // The owner's event runs: how many values it takes at most (those waiting now); none when
    // it is not ready (the buffer ahead of them must wait), and the owner then waits for its peer.
    size_t handlingBegins(bool ready);
    // The oldest value; nothing when none waits, when the stop is due, or when mustWait()
    // holds (under the lock): the owner then waits for its peer, and waiting is set.
    std::optional<RoutedPublish> take(const std::function<bool()> &must_wait, bool *waiting);
    // The event is done: whether another must be posted for what is left (not once the stop
    // is due: the stop's own event comes).
    bool handlingEnds();
    // The owner waits for its peer's queue to drain.
    void waitForPeer();
    // The peer's queue drained: whether an event must be posted (values wait here, or
    // elsewhere_waiting, such as a buffer to replay).
    bool peerDrained(bool elsewhere_waiting);

    // A stop is asked for (any thread, before it reaches the owner's): the first since
    // reopen() marks the time. Due stopGraceMs after that mark, until reopen().
    void stopAsked();
    bool stopDue() const;
    // Milliseconds of a monotonic clock; tests set their own, before the inbox is used.
    void setClock(std::function<qint64()> now) { clock_ = std::move(now); }
    bool stopped() const;
    // The connection stops: what waits is let go, count(how many) runs under the lock, and
    // every value handed in from now on is refused (Stopped) until reopen(), which also
    // forgets the stop asked for.
    void stop(const std::function<void(qint64 dropped)> &count);
    void reopen();
    // The program's deadline passed: claim() under the lock decides whether this count is
    // made (claimed); if the stop has not come yet, what waits is taken out and counted here.
    struct CutShort
    {
        bool claimed = false;
        bool stopReached = true;
        qint64 taken = 0;
    };
    CutShort cutShort(const std::function<bool()> &claim);

private:
    mutable QMutex mutex;
    std::deque<RoutedPublish> queue;
    bool posted = false;
    bool waitingForPeer = false;
    bool stopping = false;
    std::atomic<qint64> size_{0};
    std::atomic<int> limit_{FlowLimits().inboxValues};
    std::atomic<int> holdMark_{FlowLimits().inboxHoldMark};
    std::atomic<int> stopGraceMs_{FlowLimits().stopGraceMs};
    // When the stop was asked for, by the monotonic clock in ms; -1: not since reopen().
    std::atomic<qint64> stopAskedAtMs_{-1};
    std::function<qint64()> clock_ = [] { return QDeadlineTimer::current().deadline(); };

    void sizeChanged() { size_.store(qint64(queue.size()), std::memory_order_relaxed); }
};

/*
 * Implements the inbox. put stamps and queues values from any thread, and the owner's event
 * brackets its takes with handlingBegins and handlingEnds. The posted and waitingForPeer marks
 * keep a second event from being asked for while one is posted or the owner waits for its peer. A
 * stop asked for is timed on a monotonic clock and ends taking once due; stop or cutShort then
 * counts what is left under the mutex.
 */
#include "RoutedInbox.h"

#include <QDateTime>

void RoutedInbox::setLimits(int values, int hold_mark, int stop_grace_ms)
{
    limit_.store(values, std::memory_order_relaxed);
    holdMark_.store(hold_mark, std::memory_order_relaxed);
    stopGraceMs_.store(stop_grace_ms, std::memory_order_relaxed);
}

RoutedInbox::Put RoutedInbox::put(RoutedPublish &publish)
{
    // The stamp is taken before the lock, so time spent waiting for the mutex is not counted; a
    // publish already stamped keeps its stamp.
    if (publish.provenance.arrivedAtMs == 0)
        publish.provenance.arrivedAtMs = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker lock(&mutex);
    if (stopping)
        return Put::Stopped;
    // With a limit of 3 and three values queued, a fourth is refused here and is not moved from.
    if (qsizetype(queue.size()) >= limit_.load(std::memory_order_relaxed))
        return Put::Full;
    queue.push_back(std::move(publish));
    sizeChanged();
    if (posted || waitingForPeer)
        return Put::Queued;
    posted = true;
    return Put::Post;
}

qint64 RoutedInbox::oldestArrivalMs() const
{
    QMutexLocker lock(&mutex);
    return queue.empty() ? 0 : queue.front().provenance.arrivedAtMs;
}

size_t RoutedInbox::handlingBegins(bool ready)
{
    QMutexLocker lock(&mutex);
    // Clearing posted first lets put ask for a new event for values arriving while this one runs.
    posted = false;
    if (!ready) {
        waitingForPeer = true;
        return 0;
    }
    return queue.size();
}

std::optional<RoutedPublish> RoutedInbox::take(const std::function<bool()> &must_wait, bool *waiting)
{
    QMutexLocker lock(&mutex);
    if (queue.empty() || stopDue())
        return std::nullopt;
    if (must_wait()) {
        waitingForPeer = true;
        *waiting = true;
        return std::nullopt;
    }
    std::optional<RoutedPublish> publish(std::move(queue.front()));
    queue.pop_front();
    sizeChanged();
    return publish;
}

bool RoutedInbox::handlingEnds()
{
    QMutexLocker lock(&mutex);
    if (queue.empty() || posted || waitingForPeer || stopDue())
        return false;
    posted = true;
    return true;
}

void RoutedInbox::waitForPeer()
{
    QMutexLocker lock(&mutex);
    waitingForPeer = true;
}

bool RoutedInbox::peerDrained(bool elsewhere_waiting)
{
    QMutexLocker lock(&mutex);
    // The exchange clears the wait in every case, also when no event is to be posted.
    if (!std::exchange(waitingForPeer, false) || posted || (queue.empty() && !elsewhere_waiting))
        return false;
    posted = true;
    return true;
}

void RoutedInbox::stopAsked()
{
    qint64 not_asked = -1;
    // Only -1 is replaced, so a second ask before reopen keeps the first mark and the grace is not
    // stretched.
    stopAskedAtMs_.compare_exchange_strong(not_asked, clock_(), std::memory_order_relaxed);
}

bool RoutedInbox::stopDue() const
{
    const qint64 asked = stopAskedAtMs_.load(std::memory_order_relaxed);
    // Asked at 1000 with a grace of 500, the stop is due from clock 1500.
    return asked >= 0
           && clock_() - asked >= stopGraceMs_.load(std::memory_order_relaxed);
}

bool RoutedInbox::stopped() const
{
    QMutexLocker lock(&mutex);
    return stopping;
}

void RoutedInbox::stop(const std::function<void(qint64)> &count)
{
    QMutexLocker lock(&mutex);
    const qint64 dropped = qint64(queue.size());
    queue.clear();
    sizeChanged();
    waitingForPeer = false;
    stopping = true;
    count(dropped);
}

void RoutedInbox::reopen()
{
    QMutexLocker lock(&mutex);
    stopping = false;
    stopAskedAtMs_.store(-1, std::memory_order_relaxed);
}

RoutedInbox::CutShort RoutedInbox::cutShort(const std::function<bool()> &claim)
{
    CutShort cut;
    QMutexLocker lock(&mutex);
    if (!claim())
        return cut;
    cut.claimed = true;
    // After stop the queue was already counted there, so only claimed is reported and stopReached
    // stays true.
    if (!stopping) {
        cut.stopReached = false;
        cut.taken = qint64(queue.size());
        queue.clear();
        sizeChanged();
    }
    return cut;
}

/*
 * Remembers for each key when its last line was written and answers pass() by comparing that time
 * with the clock; makeRoom keeps the number of remembered keys under kMaxKeys.
 */
#include "RepeatedEventThrottle.h"

#include <QElapsedTimer>
#include <algorithm>

namespace {
qint64 monotonicMs()
{
    // Started on first use, so the default clock counts milliseconds from then; the static is
    // initialised only once, even across threads.
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}
} // namespace

RepeatedEventThrottle::RepeatedEventThrottle(qint64 interval_ms, Clock clock_)
    : intervalMs(interval_ms), clock(clock_ ? std::move(clock_) : Clock(&monotonicMs))
{
}

bool RepeatedEventThrottle::due(qint64 written_ms, qint64 now) const
{
    return intervalMs != kUntilReset && now - written_ms >= intervalMs;
}

bool RepeatedEventThrottle::pass(const QString &key, qint64 *wait_ms)
{
    const qint64 now = clock();
    const auto it = writtenMs.find(key);
    if (it != writtenMs.end() && !due(*it, now)) {
        if (wait_ms)
            *wait_ms = intervalMs == kUntilReset ? -1 : *it + intervalMs - now;
        return false;
    }
    if (it != writtenMs.end())
        *it = now;
    else {
        makeRoom(now);
        writtenMs.insert(key, now);
    }
    return true;
}

void RepeatedEventThrottle::reset(const QString &key)
{
    writtenMs.remove(key);
}

void RepeatedEventThrottle::resetAll()
{
    writtenMs.clear();
}

void RepeatedEventThrottle::makeRoom(qint64 now)
{
    if (writtenMs.size() < kMaxKeys)
        return;
    writtenMs.removeIf([this, now](const auto &entry) { return due(entry.value(), now); });
    if (writtenMs.size() < kMaxKeys)
        return;
    // No key was due, so the smallest stored time goes: the key written longest ago.
    writtenMs.erase(std::min_element(writtenMs.cbegin(), writtenMs.cend()));
}

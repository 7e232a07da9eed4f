#include "RepeatedEventThrottle.h"

#include <QElapsedTimer>
#include <algorithm>

namespace {
qint64 monotonicMs()
{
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

bool RepeatedEventThrottle::due(const Entry &entry, qint64 now) const
{
    return intervalMs != kUntilReset && now - entry.writtenMs >= intervalMs;
}

bool RepeatedEventThrottle::pass(const QString &key, qint64 *held_back, qint64 *wait_ms)
{
    const qint64 now = clock();
    auto it = entries.find(key);
    if (it != entries.end() && !due(*it, now)) {
        ++it->heldBack;
        if (wait_ms)
            *wait_ms = intervalMs == kUntilReset ? -1 : it->writtenMs + intervalMs - now;
        return false;
    }
    if (held_back)
        *held_back = it == entries.end() ? 0 : it->heldBack;
    if (it == entries.end()) {
        makeRoom(now);
        it = entries.insert(key, Entry());
    }
    *it = Entry{now, 0};
    return true;
}

void RepeatedEventThrottle::reset(const QString &key)
{
    entries.remove(key);
}

void RepeatedEventThrottle::resetAll()
{
    entries.clear();
}

void RepeatedEventThrottle::makeRoom(qint64 now)
{
    if (entries.size() < kMaxKeys)
        return;
    entries.removeIf([this, now](const auto &entry) { return due(entry.value(), now); });
    if (entries.size() < kMaxKeys)
        return;
    const auto oldest = std::min_element(entries.cbegin(), entries.cend(), [](const Entry &a, const Entry &b) {
        return a.writtenMs < b.writtenMs;
    });
    entries.erase(oldest);
}

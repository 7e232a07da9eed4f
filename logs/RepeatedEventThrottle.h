// Decides which lines of a repeated event reach the event log: the first line of each key
// (a kind of event, an address, a table, an error code) is written at once, and further
// lines of that key only once the interval has passed since the last one written. With
// kUntilReset a key is written once until reset() starts a new stretch for it (a new session
// with the peer, the end of a stall).
// The keys remembered are bounded (kMaxKeys): past that, those whose interval has passed go
// first, then the one written longest ago, whose next line is then written at once.
// Thread: not thread-safe; used on its owner's thread or under its owner's lock. The clock
// (monotonic milliseconds) is injected for tests and called inside pass().
#pragma once

#include <QHash>
#include <QString>
#include <functional>

class RepeatedEventThrottle
{
public:
    using Clock = std::function<qint64()>;

    static constexpr qint64 kOneSecond = 1000;
    static constexpr qint64 kUntilReset = -1;
    static constexpr qsizetype kMaxKeys = 256;

    // An empty clock reads the process's monotonic clock.
    explicit RepeatedEventThrottle(qint64 interval_ms = kOneSecond, Clock clock = Clock());

    // Whether a line of key is written now. When it is not, wait_ms (may be null) receives
    // how long until a line of key may be written (-1: not before reset).
    bool pass(const QString &key = QString(), qint64 *wait_ms = nullptr);
    // The next line of key is written at once.
    void reset(const QString &key = QString());
    void resetAll();

private:
    // Whether a line written at written_ms is far enough back for the next one.
    bool due(qint64 written_ms, qint64 now) const;
    void makeRoom(qint64 now);

    qint64 intervalMs;
    Clock clock;
    QHash<QString, qint64> writtenMs; // by key: when its last line was written
};

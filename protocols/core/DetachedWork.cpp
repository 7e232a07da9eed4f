/*
 * Keeps one process-wide, never-freed thread pool per purpose, created on first request, and marks
 * the pools the exit does not wait for. finish and finishForExit wait on every pool or only the
 * waited-for ones, and leave ends the process without static destructors.
 */
#include "DetachedWork.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThreadPool>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

struct Pools
{
    QMutex mutex;
    QHash<QByteArray, QThreadPool *> byPurpose;
    // Those the program's exit does not wait for.
    QSet<QThreadPool *> abandoned;
};

// Never destroyed: a task may end after the exit's static destruction began.
Pools &pools()
{
    static auto *all = new Pools;
    return *all;
}

// Every pool, or only those the exit waits for.
std::vector<QThreadPool *> every(bool waited_for_only)
{
    Pools &all = pools();
    // The pointers are copied under the lock, so waiting and counting happen without holding it.
    QMutexLocker lock(&all.mutex);
    std::vector<QThreadPool *> found;
    for (QThreadPool *pool : std::as_const(all.byPurpose)) {
        if (!waited_for_only || !all.abandoned.contains(pool))
            found.push_back(pool);
    }
    return found;
}

bool waitFor(const std::vector<QThreadPool *> &waited_for, QDeadlineTimer deadline)
{
    bool done = true;
    for (QThreadPool *pool : waited_for)
        done = pool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime()))) && done;
    return done;
}

} // namespace

QThreadPool *DetachedWork::pool(const char *purpose, int max_threads, AtExit at_exit)
{
    Pools &all = pools();
    QMutexLocker lock(&all.mutex);
    // A new purpose leaves a null slot that is filled below. Later calls get the same pool, and
    // their max_threads and at_exit are ignored.
    QThreadPool *&pool = all.byPurpose[QByteArray(purpose)];
    if (!pool) {
        pool = new QThreadPool;
        pool->setMaxThreadCount(max_threads);
        pool->setObjectName(QString::fromLatin1(purpose));
        if (at_exit == AtExit::Abandon)
            all.abandoned.insert(pool);
    }
    return pool;
}

bool DetachedWork::finish(QDeadlineTimer deadline)
{
    return waitFor(every(false), deadline);
}

bool DetachedWork::finishForExit(QDeadlineTimer deadline)
{
    return waitFor(every(true), deadline);
}

int DetachedWork::running()
{
    int count = 0;
    for (QThreadPool *pool : every(false))
        count += pool->activeThreadCount();
    return count;
}

void DetachedWork::leave(int exit_code)
{
    // The flushes are needed because _exit skips stdio's buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code);
}

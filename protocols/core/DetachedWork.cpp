#include "DetachedWork.h"

#include <QHash>
#include <QMutex>
#include <QThreadPool>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

struct Pools
{
    QMutex mutex;
    QHash<QByteArray, QThreadPool *> byPurpose;
};

// Never destroyed: a task may end after the exit's static destruction began.
Pools &pools()
{
    static auto *all = new Pools;
    return *all;
}

std::vector<QThreadPool *> every()
{
    Pools &all = pools();
    QMutexLocker lock(&all.mutex);
    return {all.byPurpose.cbegin(), all.byPurpose.cend()};
}

} // namespace

QThreadPool *DetachedWork::pool(const char *purpose, int max_threads)
{
    Pools &all = pools();
    QMutexLocker lock(&all.mutex);
    QThreadPool *&pool = all.byPurpose[QByteArray(purpose)];
    if (!pool) {
        pool = new QThreadPool;
        pool->setMaxThreadCount(max_threads);
        pool->setObjectName(QString::fromLatin1(purpose));
    }
    return pool;
}

bool DetachedWork::finish(QDeadlineTimer deadline)
{
    bool done = true;
    for (QThreadPool *pool : every())
        done = pool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime()))) && done;
    return done;
}

int DetachedWork::running()
{
    int count = 0;
    for (QThreadPool *pool : every())
        count += pool->activeThreadCount();
    return count;
}

void DetachedWork::leave(int exit_code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code);
}

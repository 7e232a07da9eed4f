// The program's detached pools: one pool per purpose, made once; finish waits for the work
// given to every pool (finishForExit only for that of the pools the exit waits for) until its
// deadline; leave ends the process with its code, its streams flushed, without the handlers
// of a normal exit.
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "DetachedWork.h"

namespace {

using AtExit = DetachedWork::AtExit;

// A task held until released, which then marks its end as its last step. A row that fails
// lets it end before the task's state goes.
struct HeldTask
{
    QSemaphore release;
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};

    ~HeldTask()
    {
        if (!started)
            return;
        release.release();
        while (!ended)
            QThread::msleep(5);
    }
    void startOn(QThreadPool *pool)
    {
        started = true;
        pool->start([this] {
            release.acquire();
            QThread::msleep(50);
            ended = true;
        });
    }
};

} // namespace

class TestDetachedWork : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onePoolPerPurpose()
    {
        QThreadPool *first = DetachedWork::pool("tst_purpose_a", 3);
        QCOMPARE(DetachedWork::pool("tst_purpose_a", 3), first);
        QCOMPARE(first->maxThreadCount(), 3);
        QCOMPARE(first->objectName(), QString("tst_purpose_a"));
        QVERIFY(DetachedWork::pool("tst_purpose_b", 1) != first);
    }

    // The work given on any pool is waited for; a deadline that passes first answers false
    // and leaves the work running.
    void finishWaitsForTheWorkGiven_data()
    {
        QTest::addColumn<QByteArray>("purpose");
        QTest::addColumn<bool>("waitedForAtExit");
        QTest::newRow("a pool the exit waits for") << QByteArray("tst_waited") << true;
        QTest::newRow("a pool the exit abandons") << QByteArray("tst_abandoned") << false;
    }
    void finishWaitsForTheWorkGiven()
    {
        QFETCH(QByteArray, purpose);
        QFETCH(bool, waitedForAtExit);
        // Pools made earlier without work come first in the walk.
        DetachedWork::pool("tst_idle", 1);
        QThreadPool *pool =
            DetachedWork::pool(purpose.constData(), 2, waitedForAtExit ? AtExit::Wait : AtExit::Abandon);
        HeldTask task;
        task.startOn(pool);
        QCOMPARE(DetachedWork::running(), 1);
        QVERIFY(!DetachedWork::finish(QDeadlineTimer(100)));
        QCOMPARE(DetachedWork::finishForExit(QDeadlineTimer(100)), !waitedForAtExit);
        QVERIFY(!task.ended);
        task.release.release();
        QVERIFY(DetachedWork::finish(QDeadlineTimer(60000)));
        QVERIFY(task.ended);
        QCOMPARE(DetachedWork::running(), 0);
        QVERIFY(DetachedWork::finishForExit(QDeadlineTimer(0)));
    }

    // A task on each of two pools, released one after the other while finish waits on another
    // thread: it returns only once both have ended, whichever pool it looks at first (the
    // rows release them in either order).
    void finishWaitsForEveryPool_data()
    {
        QTest::addColumn<bool>("firstPoolFirst");
        QTest::newRow("the first pool's task ends first") << true;
        QTest::newRow("the second pool's task ends first") << false;
    }
    void finishWaitsForEveryPool()
    {
        QFETCH(bool, firstPoolFirst);
        HeldTask first;
        HeldTask second;
        first.startOn(DetachedWork::pool("tst_first", 1));
        second.startOn(DetachedWork::pool("tst_second", 1));
        QCOMPARE(DetachedWork::running(), 2);
        HeldTask &earlier = firstPoolFirst ? first : second;
        HeldTask &later = firstPoolFirst ? second : first;
        std::atomic<bool> finished{false};
        std::atomic<bool> bothEndedAtReturn{false};
        std::thread waiting([&] {
            finished = DetachedWork::finish(QDeadlineTimer(60000));
            bothEndedAtReturn = first.ended && second.ended;
        });
        const auto joined = qScopeGuard([&] {
            if (!waiting.joinable())
                return;
            first.release.release();
            second.release.release();
            waiting.join();
        });
        earlier.release.release();
        QTRY_VERIFY(earlier.ended);
        QVERIFY(!DetachedWork::finish(QDeadlineTimer(100)));
        later.release.release();
        waiting.join();
        QVERIFY(finished);
        QVERIFY(bothEndedAtReturn);
    }

    // In a child process: what it printed arrives, its exit code is the one given, and the
    // handlers of a normal exit do not run.
    void leaveEndsAtOnce()
    {
        int pipe_ends[2];
        QCOMPARE(::pipe(pipe_ends), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(pipe_ends[0]);
            ::dup2(pipe_ends[1], STDOUT_FILENO);
            std::setvbuf(stdout, nullptr, _IOFBF, 4096);
            std::atexit([] { std::fputs(" and the exit's handler", stdout); });
            std::fputs("printed", stdout);
            DetachedWork::leave(7);
        }
        ::close(pipe_ends[1]);
        QByteArray printed;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0)
            printed.append(buffer, got);
        ::close(pipe_ends[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 7);
        QCOMPARE(printed, QByteArray("printed"));
    }
};

QTEST_GUILESS_MAIN(TestDetachedWork)
#include "tst_detached_work.moc"

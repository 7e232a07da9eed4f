// SqlSessionWatchdog on a clock the test sets, step by step: when a wait is cut and why (the
// call's start, nested calls, the witness's words, stops and their graces), and when the
// witness is asked. Against a real loopback TCP peer: a call that waits on a peer that neither
// answers nor, by its witness's word, works is cut once it has had no word for the bound
// (never earlier, however long the call, while the peer keeps sending or its witness hears it
// work), counted from the call's start; the witness is asked after a third of the bound and
// not again before a third of the bound has passed; a stop cuts a call after its shortest
// grace until it is cleared; a socket the owner no longer names, or whose descriptor now
// holds another socket, is never touched; and the session's end is seen. The SQL witness
// asks one question at a time.
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "DetachedWork.h"
#include "SqlServerWitness.h"
#include "SqlSessionWatchdog.h"
#include "TestSupport.h"

namespace {

using Clock = SqlSessionWatchdog::Clock;

// A connected loopback pair: client (the session's side) and server (the peer).
struct LoopbackPair
{
    int client = -1;
    int server = -1;
    LoopbackPair()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        bind(listener, reinterpret_cast<sockaddr *>(&address), size);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
        client = socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr *>(&address), size);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~LoopbackPair()
    {
        close(client);
        close(server);
    }
};

// Reads until the socket ends; how long that took.
qint64 readUntilCut(SqlSessionWatchdog &watchdog, int socket)
{
    SqlSessionWatchdog::Busy busy(watchdog);
    QElapsedTimer waited;
    waited.start();
    char buffer[64];
    while (recv(socket, buffer, sizeof(buffer), 0) > 0) {
    }
    return waited.elapsed();
}

// The clock a test sets, in whole milliseconds from its start.
struct TestClock
{
    const Clock::time_point start = Clock::now();
    std::atomic<qint64> ms{0};

    Clock::time_point now() const { return start + std::chrono::milliseconds(ms.load()); }
};

// A witness that hears the server work while its clock (ms, and the same moment as a time
// point) is before worksForMs (-1: always): each question is answered at once. Records when
// it was asked and when it last heard.
struct FakeWitness : SqlSessionWatchdog::Witness
{
    // On a real clock that started with the test.
    FakeWitness(const QElapsedTimer &clock, qint64 works_for_ms)
        : FakeWitness([&clock] { return clock.elapsed(); }, [] { return Clock::now(); }, works_for_ms)
    {
    }
    // On the test's clock.
    FakeWitness(const TestClock &clock, qint64 works_for_ms)
        : FakeWitness([&clock] { return clock.ms.load(); }, [&clock] { return clock.now(); }, works_for_ms)
    {
    }
    FakeWitness(std::function<qint64()> ms, std::function<Clock::time_point()> now, qint64 works_for_ms)
        : ms(std::move(ms)), now(std::move(now)), worksForMs(works_for_ms)
    {
    }
    void ask() override
    {
        std::lock_guard lock(mutex);
        const qint64 at = ms();
        askedAtMs << at;
        if (worksForMs < 0 || at < worksForMs) {
            heardAtMs = at;
            heard = now();
        }
    }
    Clock::time_point lastWorking() const override
    {
        std::lock_guard lock(mutex);
        return heard;
    }
    QList<qint64> asked() const
    {
        std::lock_guard lock(mutex);
        return askedAtMs;
    }

    const std::function<qint64()> ms;
    const std::function<Clock::time_point()> now;
    const qint64 worksForMs;
    mutable std::mutex mutex;
    QList<qint64> askedAtMs;
    qint64 heardAtMs = -1;
    Clock::time_point heard;
};

// The two ends of a local socket: one the session's (cut by the watchdog), one the peer's.
// A local socket tells no time of its last data: the wait counts from the call's start.
struct LocalPair
{
    int ends[2] = {-1, -1};
    LocalPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }
    ~LocalPair()
    {
        close(ends[0]);
        close(ends[1]);
    }
    // Whether the session's end was shut down.
    bool cut() const
    {
        pollfd entry{ends[0], POLLIN, 0};
        char byte = 0;
        return poll(&entry, 1, 0) == 1 && recv(ends[0], &byte, 1, MSG_DONTWAIT) == 0;
    }
};

} // namespace

Q_DECLARE_METATYPE(SqlSessionWatchdog::Cut)

class TestSqlSessionWatchdog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Steps at instants of the test's clock (ms): "call" and "end" open and close a call to
    // the server (Busy scopes, nested when several are open), "stop <grace>" asks for a stop, "clear"
    // clears it. The clock moves on 10 ms at a time, the watchdog looking at each; the wait is
    // cut (cut, at cutAtMs) exactly then. worksUntilMs: the witness hears the server work
    // before then (-1: no witness); asked: when it is asked (checked when given).
    void cutOnTheClock_data()
    {
        using Cut = SqlSessionWatchdog::Cut;
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("worksUntilMs");
        QTest::addColumn<Cut>("cut");
        QTest::addColumn<int>("cutAtMs");
        QTest::addColumn<QList<qint64>>("asked");
        // The bound is 900 ms: the witness is asked 300 ms into a silence.
        QTest::newRow("silent from the call's start") << QStringList{"0 call"} << -1 << Cut::Silence << 900
                                                      << QList<qint64>();
        QTest::newRow("a call begun long after the socket was set")
            << QStringList{"2000 call"} << -1 << Cut::Silence << 2900 << QList<qint64>();
        QTest::newRow("a call that ends is not cut") << QStringList{"0 call", "800 end"} << -1 << Cut::None << 0
                                                     << QList<qint64>();
        QTest::newRow("a later call counts from its own start")
            << QStringList{"0 call", "800 end", "1000 call"} << -1 << Cut::Silence << 1900 << QList<qint64>();
        QTest::newRow("nested calls count as the outermost")
            << QStringList{"0 call", "400 call", "500 end"} << -1 << Cut::Silence << 900 << QList<qint64>();
        QTest::newRow("an inner call's end leaves the outer one watched")
            << QStringList{"0 call", "100 call", "200 end", "1200 end"} << -1 << Cut::Silence << 900 << QList<qint64>();
        QTest::newRow("a witness that hears nothing, asked every third of the bound")
            << QStringList{"0 call"} << 0 << Cut::Silence << 900 << QList<qint64>{300, 600};
        QTest::newRow("a witness that hears work, then none")
            << QStringList{"0 call"} << 2000 << Cut::Silence << 2700
            << QList<qint64>{300, 600, 900, 1200, 1500, 1800, 2100, 2400};
        QTest::newRow("a stop cuts after its grace")
            << QStringList{"0 call", "100 stop 200"} << -1 << Cut::Stop << 300 << QList<qint64>();
        QTest::newRow("a stop cuts a server at work") << QStringList{"0 call", "1000 stop 200"} << 100000 << Cut::Stop
                                                      << 1200 << QList<qint64>{300, 600, 900};
        QTest::newRow("a later, longer stop delays nothing")
            << QStringList{"0 call", "100 stop 200", "150 stop 5000"} << -1 << Cut::Stop << 300 << QList<qint64>();
        QTest::newRow("a later, shorter stop comes first")
            << QStringList{"0 call", "100 stop 5000", "150 stop 100"} << -1 << Cut::Stop << 250 << QList<qint64>();
        QTest::newRow("a stop before the call") << QStringList{"0 stop 200", "100 call"} << -1 << Cut::Stop << 200
                                                << QList<qint64>();
        QTest::newRow("a cleared stop cuts nothing")
            << QStringList{"0 call", "0 stop 200", "100 clear"} << -1 << Cut::Silence << 900 << QList<qint64>();
    }
    void cutOnTheClock()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, worksUntilMs);
        QFETCH(SqlSessionWatchdog::Cut, cut);
        QFETCH(int, cutAtMs);
        QFETCH(QList<qint64>, asked);
        constexpr int kBoundMs = 900;
        constexpr int kEndMs = 6000;
        TestClock clock;
        LocalPair pair;
        auto witness = worksUntilMs >= 0 ? std::make_shared<FakeWitness>(clock, worksUntilMs) : nullptr;
        SqlSessionWatchdog watchdog(kBoundMs, [&clock] { return clock.now(); });
        watchdog.setSocket(pair.ends[0], witness);
        std::vector<std::unique_ptr<SqlSessionWatchdog::Busy>> calls;
        int cutAt = -1;
        for (int ms = 0; ms <= kEndMs && cutAt < 0; ms += 10) {
            clock.ms = ms;
            for (const QString &step : std::as_const(steps)) {
                const QStringList words = step.split(u' ');
                if (words.at(0).toInt() != ms)
                    continue;
                if (words.at(1) == "call")
                    calls.push_back(std::make_unique<SqlSessionWatchdog::Busy>(watchdog));
                else if (words.at(1) == "end")
                    calls.pop_back();
                else if (words.at(1) == "stop")
                    watchdog.stopRequested(words.at(2).toInt());
                else if (words.at(1) == "clear")
                    watchdog.clearStop();
            }
            watchdog.lookAgain();
            if (watchdog.wasCut() != SqlSessionWatchdog::Cut::None)
                cutAt = ms;
        }
        QCOMPARE(watchdog.wasCut(), cut);
        if (cut != SqlSessionWatchdog::Cut::None) {
            QCOMPARE(cutAt, cutAtMs);
            QVERIFY(pair.cut());
        } else {
            QVERIFY(!pair.cut());
        }
        if (witness && !asked.isEmpty())
            QCOMPARE(witness->asked(), asked);
        calls.clear();
    }

    void silentPeerIsCut_data()
    {
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<int>("talkingMs"); // the peer sends a byte every 50 ms this long first
        QTest::newRow("silent from the start") << 300 << 0;
        QTest::newRow("silent after talking past the bound") << 300 << 1000;
    }
    void silentPeerIsCut()
    {
        QFETCH(int, boundMs);
        QFETCH(int, talkingMs);
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(boundMs);
        watchdog.setSocket(pair.client);
        std::atomic<qint64> lastSentMs{0};
        QElapsedTimer clock;
        clock.start();
        std::thread peer([&] {
            while (clock.elapsed() < talkingMs) {
                send(pair.server, "x", 1, MSG_NOSIGNAL);
                lastSentMs = clock.elapsed();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const qint64 waited = readUntilCut(watchdog, pair.client);
        peer.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Silence);
        // Never before the peer was silent for the bound.
        QVERIFY2(waited >= lastSentMs + boundMs - 20, qPrintable(QString::number(waited)));
    }

    // A peer that sends nothing while its witness hears the server work: the wait is cut only
    // the bound after the last word (never, while the server works and then answers). The
    // witness is first asked a third of the bound into the silence, and a witness that hears
    // nothing is asked again only every third of the bound.
    void workingServerIsNotCut_data()
    {
        QTest::addColumn<int>("worksForMs"); // -1: for ever
        QTest::addColumn<int>("answerAtMs"); // the peer's answer and end; -1: never
        QTest::newRow("never heard working") << 0 << -1;
        QTest::newRow("works longer than the bound, then answers") << -1 << 1500;
        QTest::newRow("works longer than the bound, then stops") << 1500 << -1;
    }
    void workingServerIsNotCut()
    {
        QFETCH(int, worksForMs);
        QFETCH(int, answerAtMs);
        constexpr int kBoundMs = 300;
        LoopbackPair pair;
        QElapsedTimer clock;
        clock.start();
        auto witness = std::make_shared<FakeWitness>(clock, worksForMs);
        SqlSessionWatchdog watchdog(kBoundMs);
        watchdog.setSocket(pair.client, witness);
        std::thread peer([&] {
            if (answerAtMs < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(answerAtMs));
            send(pair.server, "x", 1, MSG_NOSIGNAL);
            shutdown(pair.server, SHUT_WR);
        });
        const qint64 started = clock.elapsed();
        const qint64 waited = readUntilCut(watchdog, pair.client);
        peer.join();
        const QList<qint64> asked = witness->asked();
        QVERIFY(!asked.isEmpty());
        QVERIFY2(asked.first() - started >= kBoundMs / 3 - 20, qPrintable(QString::number(asked.first())));
        if (answerAtMs >= 0) {
            QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::None);
            QVERIFY(waited >= answerAtMs - 20);
            return;
        }
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Silence);
        const qint64 lastWord = std::max(started, witness->heardAtMs);
        QVERIFY2(started + waited >= lastWord + kBoundMs - 20,
                 qPrintable(QStringLiteral("cut at %1, last word at %2").arg(started + waited).arg(lastWord)));
        if (worksForMs == 0) {
            // Asked a third and two thirds into the bound, and perhaps at its end.
            QVERIFY2(asked.size() <= 3, qPrintable(QString::number(asked.size())));
        }
    }

    // A call begun long after its socket was set, and a socket set inside a call (a session
    // opened again while its owner waits), are watched alike: a silent peer is cut.
    void socketAndCallInEitherOrder_data()
    {
        QTest::addColumn<bool>("socketFirst");
        QTest::newRow("the socket, later the call") << true;
        QTest::newRow("the call, later the socket") << false;
    }
    void socketAndCallInEitherOrder()
    {
        QFETCH(bool, socketFirst);
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(300);
        std::atomic<bool> ended{false};
        std::optional<SqlSessionWatchdog::Busy> busy;
        if (socketFirst)
            watchdog.setSocket(pair.client);
        else
            busy.emplace(watchdog);
        // The watchdog's thread has gone back to waiting by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (socketFirst)
            busy.emplace(watchdog);
        else
            watchdog.setSocket(pair.client);
        std::thread reader([&] {
            char buffer[8];
            while (recv(pair.client, buffer, sizeof(buffer), 0) > 0) {
            }
            ended = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
        reader.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Silence);
    }

    // Other calls that wake the watchdog (a stop with a long grace, again and again) bring no
    // further questions: the witness is asked once a third of the bound at most.
    void wakeUpsBringNoFurtherQuestions()
    {
        constexpr int kBoundMs = 600;
        LoopbackPair pair;
        QElapsedTimer clock;
        clock.start();
        auto witness = std::make_shared<FakeWitness>(clock, 0);
        SqlSessionWatchdog watchdog(kBoundMs);
        watchdog.setSocket(pair.client, witness);
        std::atomic<bool> ended{false};
        std::thread waker([&] {
            while (!ended) {
                watchdog.stopRequested(600000);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        readUntilCut(watchdog, pair.client);
        ended = true;
        waker.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Silence);
        QVERIFY2(witness->asked().size() <= 3, qPrintable(QString::number(witness->asked().size())));
    }

    // The wait counts from the call's start, not from the socket's last data: a session idle
    // (and not waiting) for twice the bound is neither cut then nor at once when a call begins.
    void waitCountsFromTheCallsStart()
    {
        constexpr int kBoundMs = 300;
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(kBoundMs);
        watchdog.setSocket(pair.client);
        {
            SqlSessionWatchdog::Busy earlier(watchdog);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kBoundMs));
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs / 2));
            send(pair.server, "x", 1, MSG_NOSIGNAL);
        });
        SqlSessionWatchdog::Busy busy(watchdog);
        char buffer[8];
        QCOMPARE(recv(pair.client, buffer, sizeof(buffer), 0), ssize_t(1));
        peer.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::None);
    }

    void stopCutsAfterItsGrace()
    {
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(600000);
        watchdog.setSocket(pair.client);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            watchdog.stopRequested(200);
        });
        const qint64 waited = readUntilCut(watchdog, pair.client);
        stopper.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Stop);
        QVERIFY(waited >= 300 - 20);
        // A new socket starts without a cut; the stop still bounds its waits until cleared.
        LoopbackPair next;
        watchdog.setSocket(next.client);
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::None);
        readUntilCut(watchdog, next.client);
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Stop);
        // Cleared, a stop bounds nothing: the silence does.
        LoopbackPair last;
        SqlSessionWatchdog quick(300);
        quick.stopRequested(0);
        quick.clearStop();
        quick.setSocket(last.client);
        readUntilCut(quick, last.client);
        QCOMPARE(quick.wasCut(), SqlSessionWatchdog::Cut::Silence);
    }

    // Of two stops the one that ends first ends the wait.
    void shorterStopWins()
    {
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(600000);
        watchdog.setSocket(pair.client);
        watchdog.stopRequested(600000);
        watchdog.stopRequested(100);
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            readUntilCut(watchdog, pair.client);
            ended = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
        reader.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::Stop);
    }

    // The owner forgot the socket (the handle was closed): a wait elsewhere is not cut by it.
    void forgottenSocketIsLeftAlone()
    {
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(100);
        watchdog.setSocket(pair.client);
        watchdog.setSocket(-1);
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            send(pair.server, "x", 1, MSG_NOSIGNAL);
            shutdown(pair.server, SHUT_WR);
        });
        SqlSessionWatchdog::Busy busy(watchdog);
        char buffer[8];
        // The peer's byte arrives: the socket was not cut by the watchdog.
        QCOMPARE(recv(pair.client, buffer, sizeof(buffer), 0), ssize_t(1));
        peer.join();
        QCOMPARE(watchdog.wasCut(), SqlSessionWatchdog::Cut::None);
    }

    // The library replaced the session's socket under the same number inside a call: the
    // watchdog leaves the new one alone and counts the session as ended.
    void replacedDescriptorIsLeftAlone()
    {
        LoopbackPair pair;
        LoopbackPair other;
        SqlSessionWatchdog watchdog(100);
        watchdog.setSocket(pair.client);
        QVERIFY(!watchdog.serverClosed());
        QVERIFY(dup2(other.client, pair.client) == pair.client);
        QVERIFY(watchdog.serverClosed());
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            send(other.server, "x", 1, MSG_NOSIGNAL);
        });
        SqlSessionWatchdog::Busy busy(watchdog);
        char buffer[8];
        QCOMPARE(recv(pair.client, buffer, sizeof(buffer), 0), ssize_t(1));
        peer.join();
    }

    // A witness asks one question at a time: asked again while its question waits for a
    // server that took the connection and says nothing, it starts no second one, and a
    // question that got no answer gives no word.
    void witnessAsksOneQuestionAtATime()
    {
        if (!QSqlDatabase::isDriverAvailable("QMYSQL"))
            QF_SKIP_PEER("the Qt MySQL driver is not installed");
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        const auto closed = qScopeGuard([listener] { close(listener); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        QCOMPARE(bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
        QCOMPARE(listen(listener, 8), 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
        std::atomic<int> heard{0};
        SqlServerWitness witness({"QMYSQL", "127.0.0.1", ntohs(address.sin_port), "plant", "qf", "pw", QString()},
                                 QVariant(42), [&heard](const SqlServerWitness::Word &) { ++heard; });
        witness.ask();
        witness.ask();
        pollfd waiting{listener, POLLIN, 0};
        QCOMPARE(poll(&waiting, 1, 30000), 1);
        const int first = accept(listener, nullptr, nullptr);
        witness.ask();
        // The question waits for the server's greeting; it ends with the connection.
        close(first);
        QVERIFY(DetachedWork::finish(QDeadlineTimer(30000)));
        waiting.revents = 0;
        QCOMPARE(poll(&waiting, 1, 0), 0);
        QCOMPARE(heard.load(), 0);
        QCOMPARE(witness.lastWorking(), Clock::time_point());
    }

    // Whether the session had ended: the server closed its end, or the owner forgot the
    // socket as broken; a socket set to none is no ended session.
    void serverClosedIsSeen()
    {
        LoopbackPair pair;
        SqlSessionWatchdog watchdog(600000);
        watchdog.setSocket(pair.client);
        QVERIFY(!watchdog.serverClosed());
        shutdown(pair.server, SHUT_WR);
        QTRY_VERIFY(watchdog.serverClosed());
        watchdog.forgetSocket();
        QVERIFY(watchdog.serverClosed());
        watchdog.setSocket(-1);
        QVERIFY(!watchdog.serverClosed());
    }
};

QTEST_GUILESS_MAIN(TestSqlSessionWatchdog)
#include "tst_sql_session_watchdog.moc"

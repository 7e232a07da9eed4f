// SqlSessionWatchdog against a real loopback TCP peer: a call that waits on a peer that neither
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

// A witness that hears the server work while clock has not reached worksForMs (-1: always):
// each question is answered at once. Records when it was asked and when it last heard.
struct FakeWitness : SqlSessionWatchdog::Witness
{
    explicit FakeWitness(const QElapsedTimer &clock, qint64 works_for_ms) : clock(clock), worksForMs(works_for_ms) {}
    void ask() override
    {
        std::lock_guard lock(mutex);
        askedAtMs << clock.elapsed();
        if (worksForMs < 0 || clock.elapsed() < worksForMs) {
            heardAtMs = clock.elapsed();
            heard = Clock::now();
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

    const QElapsedTimer &clock;
    const qint64 worksForMs;
    mutable std::mutex mutex;
    QList<qint64> askedAtMs;
    qint64 heardAtMs = -1;
    Clock::time_point heard;
};

} // namespace

class TestSqlSessionWatchdog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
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

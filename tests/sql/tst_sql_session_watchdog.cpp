// SqlSessionWatchdog against a real loopback TCP peer: a call that waits on a silent peer is
// cut once the peer has sent nothing for the bound (never earlier, however long the call,
// while the peer keeps sending), a stop cuts it after its grace, and a socket the owner no
// longer names is never touched.
#include <QElapsedTimer>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "SqlSessionWatchdog.h"

namespace {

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
};

QTEST_GUILESS_MAIN(TestSqlSessionWatchdog)
#include "tst_sql_session_watchdog.moc"

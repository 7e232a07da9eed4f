/*
 * Drives a TestProtocol on its own worker thread through reconnection: a lost or failed connection
 * is tried again, first in a quick series and then at a steady pace, until it comes up or the user
 * stops it. Each test builds the connection with make, which shortens every pause through
 * fastTiming and swaps the network check for a counter and an online flag the test can switch. The
 * test reaches the connection through awaited calls and signal spies. So init must give a fresh
 * worker before make, and cleanup must delete the connection on that thread before the worker
 * goes.
 */
#include <QtTest>

#include "TestProtocol.h"
#include "TestSupport.h"
#include "WorkerThread.h"

using TestSupport::await;

namespace {
// The real series ten times faster, the steady pace a hundred times.
ReconnectTiming fastTiming()
{
    ReconnectTiming timing;
    timing.firstMs = 10;
    timing.offlineMs = 20;
    timing.baseMs = 40;
    timing.stepMs = 20;
    timing.maxMs = 200;
    // The steady pause is 300 ms, and theUsersStopEndsTheTrying waits twice this, 600 ms, to show
    // that no attempt follows a stop.
    timing.steadyMs = 300;
    return timing;
}

} // namespace

class TestReconnection : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestSupport::WorkerThread> worker;
    TestProtocol *protocol = nullptr;
    // Atomic because the check set in make is called by the connection, which lives on the worker
    // thread, while the test thread reads and resets these.
    std::atomic<int> networkChecks{0};
    std::atomic<bool> online{true};

    void make(ProtocolType type)
    {
        ProtocolData data;
        data.name = "Conn";
        data.type = type;
        // Made without a parent so it can be moved to the worker thread; cleanup deletes it there.
        protocol = new TestProtocol(data, nullptr);
        protocol->setReconnectTiming(fastTiming());
        // Each call is counted and answered with online, so a test can take the network away,
        // bring it back and see how often it was asked.
        protocol->setNetworkOnlineCheck([this] {
            ++networkChecks;
            return online.load();
        });
        // Moved last, after the timing and the check are set while the object still belongs to the
        // test thread.
        protocol->moveToThread(worker.get());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Any path looked up through QStandardPaths now points to a test location.
        QStandardPaths::setTestModeEnabled(true);
        // Registered so the type can be carried by queued calls and held by signal spies.
        qRegisterMetaType<std::optional<QString>>();
    }

    void init()
    {
        networkChecks = 0;
        online = true;
        // Each test gets its own worker thread, with the counter and the online flag back at their
        // defaults.
        worker = std::make_unique<TestSupport::WorkerThread>();
    }

    void cleanup()
    {
        // The connection is deleted on the worker thread it was moved to, before that thread
        // itself is destroyed.
        TestSupport::deleteOnOwnThread(protocol);
        protocol = nullptr;
        worker.reset();
    }

    // Every attempt reports its failure as a loss: the series announces each, the steady
    // pace none (the connection is down all along), and the peer's return ends it.
    void afterTheSeriesTheSteadyPace()
    {
        make(2);
        protocol->autoConnect = false;
        // Every attempt now ends in a loss report, and with autoConnect off none of them comes up.
        protocol->failWithLoss = true;
        await(protocol->simulateConnected());
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        await(protocol->simulateLoss());
        // With at least 13 attempts the schedule is past the ten-attempt series, yet the spy holds
        // 1 + 10: the simulated loss plus one per series attempt, and none for the steady ones.
        QTRY_VERIFY_WITH_TIMEOUT(protocol->connectCalls() >= 13, 20000);
        QVERIFY(await(protocol->reconnectingNow()));
        QCOMPARE(status.count(), 1 + 10);
        for (const auto &announced : std::as_const(status)) {
            // Each announcement is Disconnected, with index 2 false: none of them was asked for by
            // the user.
            QCOMPARE(announced.at(1).toString(), "Disconnected");
            QCOMPARE(announced.at(2).toBool(), false);
        }
        protocol->failWithLoss = false;
        protocol->autoConnect = true;
        // Once attempts may succeed, the next one brings Connected and the schedule ends.
        QTRY_COMPARE_WITH_TIMEOUT(status.last().at(1).toString(), QStringLiteral("Connected"), 10000);
        QVERIFY(!await(protocol->reconnectingNow()));
    }

    void firstConnectThatDoesNotComeUpIsTriedAgain()
    {
        make(2);
        protocol->autoConnect = false;
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        // This Connect is the single direct attempt; every later call comes from the schedule.
        await(protocol->Connect());
        QCOMPARE(protocol->connectCalls(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(protocol->connectCalls() >= 3, 10000);
        QVERIFY(status.isEmpty()); // nothing changed for the user: still not connected
        protocol->autoConnect = true;
        QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, 10000);
        QCOMPARE(status.first().at(1).toString(), "Connected");
        QVERIFY(!await(protocol->reconnectingNow()));
    }

    void settingsThatRefuseTheStartAreNotTriedAgain()
    {
        make(2);
        // Refused settings give one Error status and no schedule, since trying them again would
        // meet the same refusal.
        protocol->setInvalidSettings("Port out of range");
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        await(protocol->Connect());
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.first().at(1).toString(), "Error");
        QVERIFY(!await(protocol->reconnectingNow()));
    }

    void theUsersStopEndsTheTrying_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("removal");
        QTest::newRow("series, disconnect") << "series" << false;
        QTest::newRow("steady pace, disconnect") << "steady" << false;
        QTest::newRow("first connect not up, disconnect") << "first" << false;
        QTest::newRow("steady pace, stop for removal or exit") << "steady" << true;
    }
    void theUsersStopEndsTheTrying()
    {
        QFETCH(QString, phase);
        QFETCH(bool, removal);
        make(2);
        protocol->autoConnect = false;
        if (phase == "first") {
            await(protocol->Connect());
            QTRY_VERIFY_WITH_TIMEOUT(protocol->connectCalls() >= 2, 10000);
        } else {
            await(protocol->simulateConnected());
            await(protocol->simulateLoss());
            // Two calls show the series running, and eleven show the steady pace, one past the
            // series' ten.
            QTRY_VERIFY_WITH_TIMEOUT(protocol->connectCalls() >= (phase == "series" ? 2 : 11), 20000);
        }
        // The spy starts only after the phase is reached, so it sees just what the stop itself
        // announces.
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        await(removal ? protocol->Stop() : protocol->Disconnect());
        QVERIFY(!await(protocol->reconnectingNow()));
        const int calls = protocol->connectCalls();
        // Let well over one pause pass; a live schedule would have attempted again.
        QSignalSpy tick(protocol, &TestProtocol::connectRequested);
        // wait returns false when no connectRequested comes within 600 ms, twice the steady pause.
        QVERIFY(!tick.wait(2 * fastTiming().steadyMs));
        QCOMPARE(protocol->connectCalls(), calls);
        QVERIFY(status.isEmpty()); // it was down already: no status changes
    }

    void successEndsTheSeriesAndTheNextLossStartsAgain()
    {
        make(2);
        protocol->autoConnect = false;
        await(protocol->simulateConnected());
        await(protocol->simulateLoss());
        QTRY_VERIFY(protocol->connectCalls() >= 3);
        await(protocol->simulateConnected());
        // The connection coming up ends the schedule, so the next loss must start a new one.
        QVERIFY(!await(protocol->reconnectingNow()));
        const int before = protocol->connectCalls();
        await(protocol->simulateLoss());
        QVERIFY(await(protocol->reconnectingNow()));
        QTRY_VERIFY(protocol->connectCalls() > before);
    }

    void staleUserFlagIsClearedByASuccessfulConnect()
    {
        make(2);
        await(protocol->Disconnect()); // nothing to disconnect: no loss report clears the flag
        await(protocol->Connect());
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        QSignalSpy attempts(protocol, &TestProtocol::connectRequested);
        await(protocol->simulateLoss());
        // Index 2 false: the loss counts as unasked for, so the earlier Disconnect left no flag
        // behind.
        QCOMPARE(status.first().at(2).toBool(), false);
        // The loss starts a series: it attempts (on a busy machine its first attempt may
        // already have ended it by the time the flag is asked for).
        QTRY_VERIFY_WITH_TIMEOUT(!attempts.isEmpty(), 30000);
    }

    void userRequestedLossIsAnnouncedAndNotReconnected()
    {
        make(2);
        await(protocol->Connect());
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        await(protocol->Disconnect());
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.first().at(1).toString(), "Disconnected");
        // Index 2 true marks the loss as the user's, and for that loss no schedule follows.
        QCOMPARE(status.first().at(2).toBool(), true);
        QVERIFY(!await(protocol->reconnectingNow()));
    }

    void iotConnectionsWaitForTheNetwork()
    {
        make(5); // an "Iot" type
        online = false;
        protocol->autoConnect = false;
        await(protocol->simulateConnected());
        const int before = protocol->connectCalls();
        await(protocol->simulateLoss());
        // Three checks or more show that offline steps keep going without making any attempt.
        QTRY_VERIFY(networkChecks >= 3);
        QCOMPARE(protocol->connectCalls(), before); // offline steps make no attempt
        online = true;
        QTRY_VERIFY(protocol->connectCalls() > before);
    }

    void industrialConnectionsIgnoreTheNetwork()
    {
        make(2);
        online = false;
        protocol->autoConnect = false;
        await(protocol->simulateConnected());
        await(protocol->simulateLoss());
        QTRY_VERIFY(protocol->connectCalls() >= 2);
        // A type-2 connection made its attempts without asking the network check once.
        QCOMPARE(networkChecks.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestReconnection)
#include "tst_reconnection.moc"

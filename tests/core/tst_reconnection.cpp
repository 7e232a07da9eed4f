#include <QtTest>

#include "TestProtocol.h"
#include "TestSupport.h"
#include "WorkerThread.h"

using TestSupport::await;

namespace {
// The real schedule, ten times faster.
ReconnectTiming fastTiming()
{
    ReconnectTiming timing;
    timing.firstMs = 10;
    timing.offlineMs = 20;
    timing.baseMs = 40;
    timing.stepMs = 20;
    timing.maxMs = 200;
    return timing;
}

} // namespace

class TestReconnection : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestSupport::WorkerThread> worker;
    TestProtocol *protocol = nullptr;
    std::atomic<int> networkChecks{0};
    std::atomic<bool> online{true};

    void make(ProtocolType type)
    {
        ProtocolData data;
        data.name = "Conn";
        data.type = type;
        protocol = new TestProtocol(data, nullptr);
        protocol->setReconnectTiming(fastTiming());
        protocol->setNetworkOnlineCheck([this] {
            ++networkChecks;
            return online.load();
        });
        protocol->moveToThread(worker.get());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        qRegisterMetaType<std::optional<QString>>();
    }

    void init()
    {
        networkChecks = 0;
        online = true;
        worker = std::make_unique<TestSupport::WorkerThread>();
    }

    void cleanup()
    {
        TestSupport::deleteOnOwnThread(protocol);
        protocol = nullptr;
        worker.reset();
    }

    void pauses_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("pause");
        const int expected[] = {400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000, 2000};
        for (int n = 0; n < 10; ++n)
            QTest::addRow("after attempt %d", n) << n << expected[n];
    }
    void pauses()
    {
        QFETCH(int, attempt);
        QFETCH(int, pause);
        QCOMPARE(ReconnectTiming().pauseAfterAttempt(attempt), pause);
    }

    void givesUpAfterTenAttempts()
    {
        make(2);
        protocol->autoConnect = false;
        await(protocol->simulateConnected());
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        await(protocol->simulateLoss());
        QTRY_COMPARE_WITH_TIMEOUT(protocol->connectCalls(), 10, 10000);
        QTRY_VERIFY(!await(protocol->reconnectingNow()));
        QCOMPARE(protocol->connectCalls(), 10); // the series is over: no timer is left
        QCOMPARE(status.first().at(1).toString(), "Disconnected");
        QCOMPARE(status.first().at(2).toBool(), false);
    }

    void successEndsTheSeriesAndTheNextLossStartsAgain()
    {
        make(2);
        protocol->autoConnect = false;
        await(protocol->simulateConnected());
        await(protocol->simulateLoss());
        QTRY_VERIFY(protocol->connectCalls() >= 3);
        await(protocol->simulateConnected());
        QVERIFY(!await(protocol->reconnectingNow()));
        const int before = protocol->connectCalls();
        await(protocol->simulateLoss());
        QVERIFY(await(protocol->reconnectingNow()));
        QTRY_VERIFY(protocol->connectCalls() > before);
    }

    void userDisconnectEndsTheSeries()
    {
        make(2);
        protocol->autoConnect = false;
        await(protocol->simulateConnected());
        await(protocol->simulateLoss());
        QTRY_VERIFY(protocol->connectCalls() >= 2);
        await(protocol->Disconnect());
        QVERIFY(!await(protocol->reconnectingNow()));
        const int calls = protocol->connectCalls();
        // Let well over one pause pass; a live series would have attempted again.
        QSignalSpy tick(protocol, &TestProtocol::connectRequested);
        QVERIFY(!tick.wait(300));
        QCOMPARE(protocol->connectCalls(), calls);
    }

    void staleUserFlagIsClearedByASuccessfulConnect()
    {
        make(2);
        await(protocol->Disconnect()); // nothing to disconnect: no loss report clears the flag
        await(protocol->Connect());
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);
        QSignalSpy attempts(protocol, &TestProtocol::connectRequested);
        await(protocol->simulateLoss());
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
        QCOMPARE(networkChecks.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestReconnection)
#include "tst_reconnection.moc"

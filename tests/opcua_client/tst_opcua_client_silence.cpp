// An OPC UA client writing a flow of values to a node-opcua server that hangs (SIGSTOP) or
// answers slowly. A server silent for longer than the silence limit is lost: Disconnected
// within the limit, every value delivered or counted with its reason, connected again once
// it answers. One silent for less loses nothing: no value on its way times out, and the
// echoes of the writes made before it hung, which it sends when it goes on, overtake nothing
// (the clock the echoes wait by jumps past their minute while it hangs). One that answers
// each write 6 s late keeps its session.
#include <QtTest>

#include <QDeadlineTimer>
#include <atomic>
#include <memory>

#include "DriverTestKit.h"
#include "NodeUaServer.h"
#include "OpcUaClient.h"
#include "PendingEchoes.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"
#include "TestSupport.h"

namespace {
const QString kCount = QStringLiteral("Count");
} // namespace

class TestOpcUaClientSilence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        TestProtocol::registerType();
    }

    void hungOrSlowServer_data()
    {
        QTest::addColumn<int>("writeDelayMs");    // the server answers each write this late
        QTest::addColumn<int>("hangMs");          // it hangs this long (-1: until it is lost, 0: never)
        QTest::addColumn<qint64>("silenceLimitMs"); // 0: the program's
        QTest::addColumn<bool>("lost");
        QTest::newRow("hung past the silence limit") << 0 << -1 << qint64(3000) << true;
        // Longer than the request time-out of a value on its way.
        QTest::newRow("hung for less than the limit") << 0 << 7000 << qint64(20000) << false;
        QTest::newRow("answering each write 6 s late") << 6000 << 0 << qint64(0) << false;
    }

    void hungOrSlowServer()
    {
        QFETCH(int, writeDelayMs);
        QFETCH(int, hangMs);
        QFETCH(qint64, silenceLimitMs);
        QFETCH(bool, lost);
        if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        const QString name = DriverTestKit::connectionName();
        NodeUaServer node(TestSupport::freeTcpPort(), QStringLiteral("127.0.0.1"));
        node.setWriteDelay(writeDelayMs);
        QVERIFY(node.start());

        // The clock the connection's writes wait for their echoes by: the test's clock, which
        // it moves on while the server hangs.
        const auto echo_clock_offset = std::make_shared<std::atomic<qint64>>(0);
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto statusCount = [&](const QString &status) {
            return std::count_if(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                return args.at(0).toString() == name && args.at(1).toString() == status;
            });
        };

        ProtocolData feeder;
        feeder.name = name + QStringLiteral("/Feeder");
        feeder.type = TestProtocol::kType;
        TagData to_count;
        to_count.name = QStringLiteral("toCount");
        LinkData link;
        link.destinationProtocol = name;
        link.destinationTag = kCount;
        link.key();
        to_count.links.insert(link.linkName, link);
        feeder.SetTag(to_count);
        manager.CreateProtocol(feeder.name, feeder.type, feeder);
        auto *feeding = qobject_cast<TestProtocol *>(manager.Protocol(feeder.name).get());
        TestSupport::await(feeding->Connect());

        ProtocolData data;
        data.name = name;
        data.type = OpcUaClient::kType;
        data.customData.insert(QStringLiteral("Ip"), node.url());
        TagData count;
        count.name = kCount;
        count.customData.insert(QStringLiteral("Variable"), QStringLiteral("ns=1;s=Count"));
        data.SetTag(count);
        manager.CreateProtocol(name, data.type, data);
        auto *client = static_cast<OpcUaClient *>(manager.Protocol(name).get());
        QMetaObject::invokeMethod(
            client,
            [client, silenceLimitMs, echo_clock_offset] {
                if (silenceLimitMs > 0)
                    client->setSilenceLimit(silenceLimitMs);
                // Few values on their way: the others wait in the connection's inbox, where
                // a value of the server's own would overtake them.
                FlowLimits limits;
                limits.peerQueueValues = 4;
                client->setFlowLimits(limits);
                client->setEchoClock(
                    [echo_clock_offset] { return QDeadlineTimer::current().deadline() + echo_clock_offset->load(); });
            },
            Qt::BlockingQueuedConnection);
        client->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::await(client->GetProperties()).GetTag(kCount).value, "7", 10000);

        qint64 fed = 0;
        const auto feed = [&](int values) {
            for (int i = 0; i < values; ++i)
                feeding->simulateValue(to_count.name, QString::number(++fed));
        };
        QList<qint64> delivered;
        const auto deliveredUpTo = [&](qint64 last) {
            delivered.clear();
            for (const QJsonObject &write : node.writes())
                delivered.append(write.value(QStringLiteral("value")).toInteger());
            return !delivered.isEmpty() && delivered.last() == last;
        };

        if (hangMs == 0) {
            feed(3);
            QTRY_VERIFY_WITH_TIMEOUT(deliveredUpTo(fed), 60000);
            QTRY_COMPARE_WITH_TIMEOUT(node.answeredWrites(), 3, 30000);
        } else {
            feed(10);
            QTRY_VERIFY_WITH_TIMEOUT(deliveredUpTo(fed), 30000);
            QVERIFY(node.pause());
            QElapsedTimer hung;
            hung.start();
            echo_clock_offset->store(PendingEchoes::kReadingExpiryMs + 10000);
            feed(200);
            if (lost) {
                QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected"), 1, int(silenceLimitMs) + 3000);
                QVERIFY2(hung.elapsed() <= silenceLimitMs + 3000, qPrintable(QString::number(hung.elapsed())));
                QVERIFY(node.resume());
                QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 30000);
            } else {
                QTest::qWait(hangMs);
                QVERIFY(node.resume());
            }
            feed(10);
            QTRY_VERIFY_WITH_TIMEOUT(deliveredUpTo(fed), 60000);
        }

        // The session is up: a change at the server reaches the tag.
        node.set(QStringLiteral("ns=1;s=Count"), QStringLiteral("-1"));
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::await(client->GetProperties()).GetTag(kCount).value, "-1", 10000);
        QCOMPARE(statusCount("Disconnected"), lost ? 1 : 0);
        QVERIFY(std::is_sorted(delivered.cbegin(), delivered.cend())
                && std::adjacent_find(delivered.cbegin(), delivered.cend()) == delivered.cend());

        QVERIFY(DriverTestKit::waitForLogMarker(name));
        const DriverTestKit::LossCounts counts = DriverTestKit::lossCounts(name, fed, delivered.size());
        if (!lost) {
            // Late answers leave their values lost at most; nothing else may be counted.
            QVERIFY2(counts.missing == 0 && counts.counted == (writeDelayMs > 0 ? counts.atMost : 0),
                     qPrintable(counts.figures));
            return;
        }
        QVERIFY(DriverTestKit::countLogged(name, QStringLiteral("OPC UA server not answering")) == 1);
        QVERIFY2(counts.lostPeerOnly(), qPrintable(counts.figures));
    }
};

QTEST_GUILESS_MAIN(TestOpcUaClientSilence)
#include "tst_opcua_client_silence.moc"

// An OPC UA client writing a flow of 50 values a second to a node-opcua server through a
// proxy that cuts its connection, or holds what the client sends and then cuts or lets go.
// With the connection buffering, every value reaches the server once and in order, as the
// server's own record of the writes shows: a value whose type read or write failed with the
// channel goes back in front of the buffer, and one whose answer went with the channel is
// settled by the node's value in the next session (written again only when the server did
// not apply it). Without buffering, every value missing is counted as lost (not sent) or lost
// at most (sent, its answer lost), none as refused by the server, and none arrives twice.
#include <QtTest>

#include <functional>

#include "CuttingProxy.h"
#include "DriverTestKit.h"
#include "NodeUaServer.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "UaFeederRig.h"

namespace {
const QString kCount = QStringLiteral("Count");
const QString kCountNode = QStringLiteral("ns=1;s=Count");
constexpr int kFlowIntervalMs = 20;
// Values the server takes between two faults, so that each strikes the flow.
constexpr int kValuesBetweenFaults = 15;

enum class Fault {
    Cut,          // every connection through the proxy aborted
    HangThenCut,  // what the client sends held, then the connection cut
    HangThenGoOn, // what the client sends held, then passed on
};

// The values the server was written on the node, in order, from its own record.
QList<qint64> nodeWrites(NodeUaServer &node)
{
    QList<qint64> values;
    for (const QJsonObject &write : node.writes()) {
        if (write.value(QStringLiteral("node")).toString() == kCountNode)
            values << write.value(QStringLiteral("value")).toInteger();
    }
    return values;
}
} // namespace

Q_DECLARE_METATYPE(QList<Fault>)

class TestOpcUaClientCuts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString missing = UaFeederRig::prepare(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
    }

    void flowThroughCutsAndHangs_data()
    {
        QTest::addColumn<QList<Fault>>("faults");
        QTest::addColumn<int>("hangMs");
        QTest::addColumn<bool>("buffered");
        QTest::newRow("cuts, buffering") << QList<Fault>{Fault::Cut, Fault::Cut, Fault::Cut} << 0 << true;
        // The server hears nothing for longer than the client's second before it asks for
        // the server's time, but less than the request time-out: nothing is given up.
        QTest::newRow("hangs, then cuts, buffering")
            << QList<Fault>{Fault::HangThenCut, Fault::HangThenCut} << 3700 << true;
        QTest::newRow("a hang that ends, buffering") << QList<Fault>{Fault::HangThenGoOn} << 3000 << true;
        QTest::newRow("cuts and a hang, not buffering")
            << QList<Fault>{Fault::Cut, Fault::HangThenCut, Fault::Cut} << 2000 << false;
    }

    void flowThroughCutsAndHangs()
    {
        QFETCH(QList<Fault>, faults);
        QFETCH(int, hangMs);
        QFETCH(bool, buffered);
        NodeUaServer node(TestSupport::freeTcpPort(), QStringLiteral("127.0.0.1"));
        QVERIFY(node.start());
        CuttingProxy proxy(quint16(QUrl(node.url()).port()));
        QVERIFY(proxy.port() != 0);

        UaFeederRig rig(QStringLiteral("opc.tcp://127.0.0.1:%1").arg(proxy.port()), kCount, kCountNode, false,
                        {{QStringLiteral("BufferWhileDisconnected"), buffered}});
        // Attempts closer together than a connect takes.
        rig.onClient([](OpcUaClient &client) { client.setReconnectTiming(DriverTestKit::shortSeries()); });
        rig.client->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(rig.connected(), 30000);

        const qint64 &fed = rig.fed;
        QTimer flow;
        QObject::connect(&flow, &QTimer::timeout, &flow, [&rig] { rig.feed(1); });
        flow.start(kFlowIntervalMs);
        const auto flowReachedServer = [&](qsizetype more) {
            const qsizetype before = nodeWrites(node).size();
            return QTest::qWaitFor([&] { return rig.connected() && nodeWrites(node).size() >= before + more; }, 60000);
        };
        for (const Fault fault : faults) {
            QVERIFY(flowReachedServer(kValuesBetweenFaults));
            if (fault == Fault::Cut) {
                QVERIFY(proxy.cut() > 0);
                continue;
            }
            proxy.holdSent();
            QTest::qWait(hangMs); // the hang itself: the flow goes on meanwhile
            if (fault == Fault::HangThenCut)
                QVERIFY(proxy.cut() > 0);
            else
                proxy.releaseSent();
        }
        QVERIFY(flowReachedServer(kValuesBetweenFaults));
        flow.stop();

        QList<qint64> delivered;
        QTRY_VERIFY_WITH_TIMEOUT((delivered = nodeWrites(node)).value(delivered.size() - 1) == fed, 60000);
        if (buffered) {
            // Every value, once, in order.
            QList<qint64> expected;
            for (qint64 value = 1; value <= fed; ++value)
                expected << value;
            QCOMPARE(delivered, expected);
        } else {
            // In order, none twice.
            QVERIFY(std::adjacent_find(delivered.cbegin(), delivered.cend(), std::greater_equal<qint64>())
                    == delivered.cend());
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.tagValue(), QString::number(fed), 10000);

        QVERIFY(DriverTestKit::waitForLogMarker(rig.name));
        const DriverTestKit::LossCounts counts = DriverTestKit::lossCounts(rig.name, fed, delivered.size());
        qInfo().noquote() << counts.figures;
        QVERIFY2(!buffered || counts.counted == 0, qPrintable(counts.figures));
        QVERIFY2(counts.lostPeerOnly(), qPrintable(counts.figures));
        QCOMPARE(DriverTestKit::countLogged(rig.name, QStringLiteral("Write failed")), 0);
    }
};

QTEST_GUILESS_MAIN(TestOpcUaClientCuts)
#include "tst_opcua_client_cuts.moc"

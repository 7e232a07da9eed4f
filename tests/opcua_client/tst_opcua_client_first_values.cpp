// An OPC UA client against a node-opcua server, fed a flow of values by a test connection
// from the moment the server made the client's monitored item: the node's first
// notification, which carries its value from before the writes, comes about a publishing
// interval later, amid them. It overtakes none of the values routed since, and on a two-way
// link it is no news for the source, nor is any later notification of the client's own
// writes: the source is never handed a value back. Nor does it overtake a value routed
// before it came that reaches the connection only after it.
#include <QtTest>

#include <memory>

#include "DriverTestKit.h"
#include "NodeUaServer.h"
#include "OpcUaClient.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "UaFeederRig.h"
#include "ValueOrder.h"

namespace {
const QString kLabel = QStringLiteral("Label");
const QString kLabelNode = QStringLiteral("ns=1;s=Label");

// The feeder and the client, whose tag Label has at most peer_queue_values on their way.
struct Rig : UaFeederRig
{
    Rig(const QString &url, bool two_way, int peer_queue_values) : UaFeederRig(url, kLabel, kLabelNode, two_way)
    {
        onClient([peer_queue_values](OpcUaClient &client) {
            FlowLimits limits;
            limits.peerQueueValues = peer_queue_values;
            client.setFlowLimits(limits);
        });
    }
    QString labelValue() const { return tagValue(); }
};

// The values the server was written on the node, in order (its texts).
QStringList nodeWrites(NodeUaServer &node)
{
    QStringList values;
    for (const QJsonObject &write : node.writes()) {
        if (write.value(QStringLiteral("node")).toString() == kLabelNode)
            values << write.value(QStringLiteral("value")).toString();
    }
    return values;
}

QStringList numbers(qint64 first, qint64 last)
{
    QStringList texts;
    for (qint64 value = first; value <= last; ++value)
        texts << QString::number(value);
    return texts;
}
} // namespace

class TestOpcUaClientFirstValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString missing = UaFeederRig::prepare(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
    }

    // A burst routed right after the monitored item was made, to a server slow enough that
    // values still wait in the connection when the node's first notification ("start", its
    // value from before them) comes: every one is written, in order, none dropped.
    void firstNotificationAmidTheFirstWrites()
    {
        NodeUaServer node(TestSupport::freeTcpPort(), QStringLiteral("127.0.0.1"));
        node.setWriteDelay(100);
        QVERIFY(node.start());
        Rig rig(node.url(), false, 4);
        rig.client->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(node.monitored().contains(kLabelNode), 30000);
        rig.feed(25);
        QTRY_COMPARE_WITH_TIMEOUT(nodeWrites(node).value(nodeWrites(node).size() - 1), QString::number(rig.fed), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.labelValue(), QString::number(rig.fed), 10000);
        QCOMPARE(nodeWrites(node), numbers(1, rig.fed));
        QVERIFY(DriverTestKit::waitForLogMarker(rig.name));
        QCOMPARE(DriverTestKit::droppedLogged(rig.name), 0);
    }

    // A value routed before the node's first notification came, which waited elsewhere on its
    // way (its place taken when it arose, before the connection came up) and reaches the
    // connection only after that notification: it is written, not overtaken by the node's
    // older value. After a reconnect too, the node set meanwhile from the server's side.
    void valueRoutedBeforeTheFirstNotificationArrivesAfterIt_data()
    {
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("at the first connect") << false;
        QTest::newRow("after a reconnect, the node set meanwhile") << true;
    }
    void valueRoutedBeforeTheFirstNotificationArrivesAfterIt()
    {
        QFETCH(bool, reconnect);
        NodeUaServer node(TestSupport::freeTcpPort(), QStringLiteral("127.0.0.1"));
        QVERIFY(node.start());
        Rig rig(node.url(), false, FlowLimits().peerQueueValues);
        const auto routed = [&rig](const QString &value, quint64 origin) {
            RoutedPublish publish;
            publish.holder = kLabel;
            publish.value = value;
            publish.provenance = ValueProvenance{origin, LinkData::makeKey(rig.feederName, rig.source), 0};
            rig.client->PublishRouted(publish);
        };
        const auto status = [&rig] { return TestSupport::await(rig.client->GetProperties()).status; };
        quint64 held_back = ValueOrder::nextOrigin();
        rig.client->Connect();
        if (reconnect) {
            QTRY_COMPARE_WITH_TIMEOUT(status(), ConnectionState::Connected, 30000);
            routed(QStringLiteral("before"), ValueOrder::nextOrigin());
            QTRY_COMPARE_WITH_TIMEOUT(nodeWrites(node), QStringList{QStringLiteral("before")}, 10000);
            // Answered too: the server's end leaves nothing on its way, lost at most.
            const auto onItsWay = [&rig] {
                qint64 values = 0;
                rig.onClient([&values](OpcUaClient &client) { values = client.queueLengths().peer; });
                return values;
            };
            QTRY_COMPARE_WITH_TIMEOUT(onItsWay(), 0, 10000);
            held_back = ValueOrder::nextOrigin();
            node.kill();
            QTRY_COMPARE_WITH_TIMEOUT(status(), ConnectionState::Disconnected, 30000);
            QVERIFY(node.start()); // its node holds "start" again
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.labelValue(), QStringLiteral("start"), 30000);
        routed(QStringLiteral("held back"), held_back);
        QTRY_COMPARE_WITH_TIMEOUT(nodeWrites(node).value(nodeWrites(node).size() - 1), QStringLiteral("held back"),
                                  10000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.labelValue(), QStringLiteral("held back"), 10000);
        QVERIFY(DriverTestKit::waitForLogMarker(rig.name));
        QCOMPARE(DriverTestKit::droppedLogged(rig.name), 0);
    }

    // A two-way link fed at 50 values a second from the moment the monitored item was made:
    // the node's first notification and the sampled notifications of the client's own writes
    // (about one a second, each some values behind) are never handed to the source, which
    // holds a newer value every time.
    void ownWritesNeverComeBackOnATwoWayLink()
    {
        NodeUaServer node(TestSupport::freeTcpPort(), QStringLiteral("127.0.0.1"));
        QVERIFY(node.start());
        Rig rig(node.url(), true, FlowLimits().peerQueueValues);
        rig.client->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(node.monitored().contains(kLabelNode), 30000);
        QTimer flow;
        QObject::connect(&flow, &QTimer::timeout, &flow, [&rig] { rig.feed(1); });
        flow.start(20);
        // Past three samples of the client's writes.
        QTRY_VERIFY_WITH_TIMEOUT(rig.fed >= 150 && rig.labelValue().toLongLong() >= 100, 30000);
        flow.stop();
        QTRY_COMPARE_WITH_TIMEOUT(nodeWrites(node).value(nodeWrites(node).size() - 1), QString::number(rig.fed), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.labelValue(), QString::number(rig.fed), 10000);

        QCOMPARE(rig.feeder->writes(), (QList<QPair<QString, QString>>()));
        QCOMPARE(nodeWrites(node), numbers(1, rig.fed));
        QVERIFY(DriverTestKit::waitForLogMarker(rig.name));
        QVERIFY(DriverTestKit::waitForLogMarker(rig.feederName));
        QCOMPARE(DriverTestKit::droppedLogged(rig.name), 0);
        // What the source may be told of at most: the node's older values, as overtaken.
        QCOMPARE(DriverTestKit::droppedLogged(rig.feederName),
                 DriverTestKit::droppedLogged(rig.feederName, QStringLiteral("overtaken")));
    }
};

QTEST_GUILESS_MAIN(TestOpcUaClientFirstValues)
#include "tst_opcua_client_first_values.moc"

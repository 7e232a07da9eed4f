// The OPC UA client connection against open62541 and node-opcua servers run by the test
// on loopback: monitored values reach the tags and travel along a link to a test
// connection, routed values are written converted for the node's data type, failures are
// logged, and a server that is missing or goes away leaves the connection able to come
// back.
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "ConnectionSecrets.h"
#include "LoopbackUaServer.h"
#include "NodeUaServer.h"
#include "OpcUaClient.h"
#include "OpcUaText.h"
#include "ProtocolBase.h"
#include "ProtocolManager.h"
#include "TestLogReader.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "ValueOrder.h"

namespace {
TagData tag(const QString &name, const QString &variable, const QString &link_to = QString(),
            const QString &link_protocol = QStringLiteral("Peer"))
{
    TagData t;
    t.name = name;
    t.customData.insert("Variable", variable);
    if (!link_to.isEmpty()) {
        LinkData link;
        link.destinationProtocol = link_protocol;
        link.destinationTag = link_to;
        link.key();
        t.links.insert(link.linkName, link);
    }
    return t;
}

// A host name that never resolves.
const QString kUnresolvableHost = QStringLiteral("qf-nowhere.invalid");

// In front of a server: passes the first connection through and takes every later one
// without ever reading or answering it, until passEverything(). So the server answers a
// client's endpoint request and then seems to hang.
class FirstConnectionRelay : public QObject
{
public:
    explicit FirstConnectionRelay(quint16 target) : target_(target)
    {
        connect(&listener_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = listener_.nextPendingConnection()) {
                if (passed_++ == 0 || passAll_)
                    relay(in);
            }
        });
    }
    bool listen() { return listener_.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("opc.tcp://127.0.0.1:%1").arg(listener_.serverPort()); }
    void passEverything() { passAll_ = true; }

private:
    void relay(QTcpSocket *in)
    {
        auto *out = new QTcpSocket(in);
        connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
        connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
        connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
        out->connectToHost(QHostAddress::LocalHost, target_);
    }

    quint16 target_;
    QTcpServer listener_;
    int passed_ = 0;
    bool passAll_ = false;
};
} // namespace

class TestOpcUaClient : public QObject
{
    Q_OBJECT
    ProtocolManager *manager = nullptr;
    QSignalSpy *statuses = nullptr;
    LoopbackUaServer *server = nullptr;
    QString name; // a fresh connection name per test and run, so log lines cannot mix
    int serial = 0;

    ProtocolData clientData(const QVariantMap &extra = {}) const
    {
        ProtocolData data;
        data.name = name;
        data.type = 8;
        data.customData.insert("Ip", server->url());
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            data.customData.insert(it.key(), it.value());
        data.SetTag(tag("Text", "ns=1;s=Text", "sink"));
        data.SetTag(tag("Number", "ns=1;s=Number"));
        data.SetTag(tag("Flag", "ns=1;s=Flag"));
        data.SetTag(tag("Ratio", "ns=1;s=Ratio"));
        return data;
    }

    // The client of the node-opcua server: its five variables, Temperature linked to the
    // peer's sink.
    ProtocolData nodeClientData(const QString &url) const
    {
        ProtocolData data;
        data.name = name;
        data.type = 8;
        data.customData.insert("Ip", url);
        data.SetTag(tag("Temperature", "ns=1;s=Temperature", "sink"));
        for (const char *variable : {"Count", "Level", "Label", "Flag"})
            data.SetTag(tag(variable, QStringLiteral("ns=1;s=") + variable));
        return data;
    }

    ProtocolIf *client() const { return manager->Protocol(name).get(); }
    TestProtocol *peer() const { return qobject_cast<TestProtocol *>(manager->Protocol("Peer").get()); }
    QString tagValue(const QString &tag_name) const
    {
        return TestSupport::await(client()->GetProperties()).GetTag(tag_name).value;
    }

    int statusCount(const QString &value, bool user_requested = false) const
    {
        int count = 0;
        for (const QList<QVariant> &args : *statuses) {
            if (args.at(0).toString() == name && args.at(1).toString() == value && args.at(2).toBool() == user_requested)
                ++count;
        }
        return count;
    }

    // A line of today's log of this test's connection holding every fragment.
    bool logged(const QStringList &fragments) const
    {
        const QStringList lines = TestLogReader::todaysLog().split('\n');
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
            if (!line.contains(QStringLiteral("[protocol name %1] [type=OPC_UA_CLIENT]").arg(name)))
                return false;
            return std::all_of(fragments.cbegin(), fragments.cend(), [&](const QString &f) { return line.contains(f); });
        });
    }

    // A secured connect: with entry empty it comes up and monitors the server's values;
    // else it is refused with that entry logged, and no value arrives.
    void checkSecuredOutcome(const QString &entry)
    {
        if (entry.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "hello", 10000);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(logged({entry}), 20000);
        QCOMPARE(statusCount("Connected"), 0);
        QCOMPARE(tagValue("Text"), QString());
    }

    void createAndConnect(const ProtocolData &data)
    {
        manager->CreateProtocol(data.name, data.type, data);
        client()->Connect();
    }

    // Starts node answering writes delay_ms late and connects this test's client to it, with
    // that request time-out (buffering while disconnected or not); true once the client is up
    // with the server's values.
    bool connectToSlowNodeServer(NodeUaServer &node, int delay_ms, int request_timeout_ms, bool buffered = false)
    {
        node.setWriteDelay(delay_ms);
        if (!node.start())
            return false;
        ProtocolData data = nodeClientData(node.url());
        data.customData.insert("BufferWhileDisconnected", buffered);
        manager->CreateProtocol(data.name, data.type, data);
        auto *connection = static_cast<OpcUaClient *>(client());
        QMetaObject::invokeMethod(
            connection, [connection, request_timeout_ms] { connection->setRequestTimeout(request_timeout_ms); },
            Qt::BlockingQueuedConnection);
        client()->Connect();
        return QTest::qWaitFor([this] { return statusCount("Connected") == 1 && tagValue("Count") == "7"; }, 40000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        TestProtocol::registerType();
    }

    void init()
    {
        // Unique per run too: today's log keeps the lines of earlier runs.
        static const QString run = QUuid::createUuid().toString(QUuid::Id128).left(8);
        name = QStringLiteral("Ua%1-%2").arg(++serial).arg(run);
        server = new LoopbackUaServer(TestSupport::freeTcpPort());
        manager = new ProtocolManager;
        statuses = new QSignalSpy(manager, &ProtocolManager::ProtocolStatusChanged);
        ProtocolData peer_data;
        peer_data.name = "Peer";
        peer_data.type = TestProtocol::kType;
        TagData sink;
        sink.name = "sink";
        peer_data.SetTag(sink);
        manager->CreateProtocol("Peer", TestProtocol::kType, peer_data);
        TestSupport::await(manager->Protocol("Peer")->Connect());
    }

    void cleanup()
    {
        delete statuses;
        statuses = nullptr;
        delete manager;
        manager = nullptr;
        delete server;
        server = nullptr;
    }

    void defaultsOnlyWhereMissing()
    {
        ProtocolData data;
        data.name = name;
        data.type = 8;
        data.customData.insert("SecurityMode", "Sign");
        manager->CreateProtocol(name, 8, data);
        const ProtocolData properties = TestSupport::await(client()->GetProperties());
        QCOMPARE(properties.customData.value("SecurityMode").toString(), "Sign");
        QCOMPARE(properties.customData.value("SecurityPolicy").toString(), "None");
        QCOMPARE(properties.customData.value("AuthType").toString(), "Anonymous");
        QCOMPARE(properties.customData.value("Timeout"), QVariant(60000));
        QCOMPARE(properties.icon, "qrc:/images/images/opc_ua.png");
    }

    // Values of the monitored nodes become tag values, also later changes, and the
    // linked tag's value reaches the peer.
    void monitoredValuesReachTagsAndLinks()
    {
        QVERIFY(server->start());
        createAndConnect(clientData());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "hello", 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Number"), "7", 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Flag"), "false", 10000);
        QTRY_VERIFY_WITH_TIMEOUT(peer()->writes().contains(qMakePair(QString("sink"), QString("hello"))), 10000);

        QCOMPARE(server->setText("ns=1;s=Text", "changed"), UA_STATUSCODE_GOOD);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "changed", 10000);
        QTRY_VERIFY_WITH_TIMEOUT(peer()->writes().contains(qMakePair(QString("sink"), QString("changed"))), 10000);
    }

    // A routed value is written converted for the node's data type; a text the type cannot
    // hold is refused and counted, and the node keeps its value.
    void writesConvertedValue_data()
    {
        QTest::addColumn<QString>("tagName"); // the node is "ns=1;s=<tagName>"
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written"); // empty: refused
        QTest::newRow("string") << "Text" << "from link" << "from link";
        QTest::newRow("int32") << "Number" << "42" << "42";
        QTest::newRow("int32 letters") << "Number" << "abc" << "";
        QTest::newRow("int32 exponent") << "Number" << "1e2" << "";
        QTest::newRow("int32 fraction") << "Number" << "5.0" << "";
        QTest::newRow("int32 out of range") << "Number" << "3000000000" << "";
        QTest::newRow("double exponent") << "Ratio" << "1e2" << "100";
        QTest::newRow("double letters") << "Ratio" << "abc" << "";
        QTest::newRow("boolean one") << "Flag" << "1" << "true";
        QTest::newRow("boolean capitals") << "Flag" << "TRUE" << "true";
        QTest::newRow("boolean on") << "Flag" << "on" << "";
        QTest::newRow("double not a number") << "Ratio" << "nan" << "";
        QTest::newRow("double infinite") << "Ratio" << "inf" << "";
        QTest::newRow("float") << "Float" << "0.25" << "0.25";
        // Read back worded as a float, not as the double it widens to.
        QTest::newRow("float largest") << "Float" << "3.4028235e+38" << "3.4028235e+38";
        QTest::newRow("float too large") << "Float" << "1e39" << "";
        QTest::newRow("float below its smallest") << "Float" << "1e-50" << "";
        QTest::newRow("float infinite") << "Float" << "-inf" << "";
    }
    void writesConvertedValue()
    {
        QFETCH(QString, tagName);
        QFETCH(QString, value);
        QFETCH(QString, written);
        const QString node = QStringLiteral("ns=1;s=") + tagName;
        QVERIFY(server->start());
        ProtocolData data = clientData();
        if (!data.tags.contains(tagName))
            data.SetTag(tag(tagName, node));
        createAndConnect(data);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        const QString before = server->valueText(node);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue(tagName), before, 10000);
        QVERIFY(TestSupport::await(client()->Publish(tagName, value, QString())));
        if (!written.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(server->valueText(node), written, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(tagValue(tagName), written, 10000);
            return;
        }
        // Refused once the node's data type is known: nothing was sent by then.
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Values dropped", "details=dropped=1 invalid_value=1 "}), 10000);
        QVERIFY(logged({"Write failed: value not valid for the OPC UA data type",
                        QStringLiteral("details=tag=%1 node=%2 type=").arg(tagName, node)}));
        QCOMPARE(server->valueText(node), before);
        QCOMPARE(tagValue(tagName), before);
    }

    // The server starts again while the client is away, its node back at its first value (as
    // if another client had set it meanwhile). The node's value when monitoring begins again
    // arose during the outage, at a time the client cannot know: it takes its place before the
    // value buffered for the tag then (one the node refuses, so that the first value is surely
    // the node's own), and a value routed during the outage that arrives later is newer and
    // is written, not dropped as overtaken.
    void nodeValueAfterTheOutageComesBeforeItsValues()
    {
        QVERIFY(server->start());
        ProtocolData data = clientData({{"BufferWhileDisconnected", true}});
        createAndConnect(data);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QVERIFY(TestSupport::await(client()->Publish("Number", "5", "Other::x")));
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Number"), "5", 10000);
        server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected"), 1, 20000);
        QVERIFY(TestSupport::await(client()->Publish("Number", "not a number", "Other::x")));
        RoutedPublish meanwhile;
        meanwhile.holder = "Number";
        meanwhile.value = "11";
        meanwhile.provenance = ValueProvenance{ValueOrder::nextOrigin(), "Other::x", 0};
        QVERIFY(server->start());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Number"), "7", 10000);
        client()->PublishRouted(meanwhile);
        QTRY_COMPARE_WITH_TIMEOUT(server->valueText("ns=1;s=Number"), "11", 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Number"), "11", 10000);
    }

    // A node of every integer type takes the texts at the edges of its range and refuses
    // those one past them, keeping its value. One session for all the types, so that the
    // edges cost a few seconds.
    void writesEveryIntegerTypeWithinItsRange()
    {
        const struct
        {
            QString tag; // the node is "ns=1;s=<tag>", holding 7
            QStringList edges; // smallest, largest, one below, one above
        } types[] = {
            {"SByte", {"-128", "127", "-129", "128"}},
            {"Byte", {"0", "255", "-1", "256"}},
            {"Int16", {"-32768", "32767", "-32769", "32768"}},
            {"UInt16", {"0", "65535", "-1", "65536"}},
            {"Number", {"-2147483648", "2147483647", "-2147483649", "2147483648"}}, // Int32
            {"UInt32", {"0", "4294967295", "-1", "4294967296"}},
            {"Int64", {"-9223372036854775808", "9223372036854775807", "-9223372036854775809", "9223372036854775808"}},
            {"UInt64", {"0", "18446744073709551615", "-1", "18446744073709551616"}},
        };
        // "<tag>=<value>" of every type's node, as the server holds them.
        const auto held = [&] {
            QStringList values;
            for (const auto &type : types)
                values << type.tag + u'=' + server->valueText(QStringLiteral("ns=1;s=") + type.tag);
            return values.join(u' ');
        };
        // The same, with each node's value the edge at index, or 7.
        const auto expected = [&](int index) {
            QStringList values;
            for (const auto &type : types)
                values << type.tag + u'=' + (index < 0 ? QStringLiteral("7") : type.edges.at(index));
            return values.join(u' ');
        };
        QVERIFY(server->start());
        ProtocolData data = clientData();
        for (const auto &type : types)
            data.SetTag(tag(type.tag, QStringLiteral("ns=1;s=") + type.tag));
        createAndConnect(data);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        for (const auto &type : types)
            QTRY_COMPARE_WITH_TIMEOUT(tagValue(type.tag), "7", 10000);
        auto *connection = static_cast<ProtocolBase *>(client());
        for (const int refused : {2, 3}) {
            for (const auto &type : types)
                QVERIFY(TestSupport::await(client()->Publish(type.tag, type.edges.at(refused), QString())));
        }
        QTRY_COMPARE_WITH_TIMEOUT(connection->droppedValueCount(), 2 * qsizetype(std::size(types)), 10000);
        QCOMPARE(held(), expected(-1));
        for (const int written : {0, 1}) {
            for (const auto &type : types)
                QVERIFY(TestSupport::await(client()->Publish(type.tag, type.edges.at(written), QString())));
            QTRY_COMPARE_WITH_TIMEOUT(held(), expected(written), 10000);
        }
        QCOMPARE(connection->droppedValueCount(), 2 * qsizetype(std::size(types)));
    }

    // New data while connected: the session starts over and each tag follows its new node.
    void newDataMonitorsNewNodes()
    {
        QVERIFY(server->start());
        createAndConnect(clientData());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "hello", 10000);
        ProtocolData data = TestSupport::await(client()->GetProperties());
        data.tags.remove("Number");
        data.TagAt("Text").customData.insert("Variable", "ns=1;s=Flag");
        data.modified = true;
        TestSupport::await(client()->SetProtocolData(data));
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "false", 10000);
        QVERIFY(!TestSupport::await(client()->GetProperties()).tags.contains("Number"));
    }

    // A node the server does not have is logged with the status name; a write to it fails
    // at the read of its data type, which is the cause logged. The other tags are still
    // monitored.
    void unknownNodeIsLogged()
    {
        QVERIFY(server->start());
        ProtocolData data = clientData();
        data.SetTag(tag("Ghost", "ns=1;s=Ghost"));
        createAndConnect(data);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Monitoring failed", "tag=Ghost node=ns=1;s=Ghost", "BadNodeIdUnknown"}),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "hello", 10000);
        TestSupport::await(client()->Publish("Ghost", "1", QString()));
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Write failed: data type read failed",
                                         "details=tag=Ghost node=ns=1;s=Ghost status=Bad"}),
                                 10000);
        QVERIFY(!logged({"unsupported OPC UA data type"}));
    }

    // A node id that is not in the standard text form names no node: nothing is monitored
    // or written for its tag, and its value counts as having nowhere to go.
    void malformedNodeIdIsRefused()
    {
        QVERIFY(server->start());
        ProtocolData data = clientData();
        data.SetTag(tag("Loose", "Text"));
        createAndConnect(data);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "hello", 10000);
        TestSupport::await(client()->Publish("Loose", "1", QString()));
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Write failed: node not found", "details=tag=Loose node=Text"}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Values dropped", "dropped=1 no_target=1 "}), 10000);
        QCOMPARE(server->valueText("ns=1;s=Text"), "hello");
    }

    // A write the server refuses is an event naming the tag, the node and the status.
    void refusedWriteIsLogged()
    {
        QVERIFY(server->start());
        ProtocolData data = clientData();
        data.SetTag(tag("Product", "i=2261")); // the server's product name, read-only
        createAndConnect(data);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        TestSupport::await(client()->Publish("Product", "renamed", QString()));
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Write failed: refused by the server", "details=tag=Product node=i=2261 status=Bad"}),
                                 10000);
    }

    // The session is lost while the data type of a write is being read: the value was not
    // sent, and is lost with the session (not refused by the server, nor a missing data type);
    // a connection that buffers writes it once the server is back.
    void sessionLostDuringWrite_data()
    {
        QTest::addColumn<bool>("buffered");
        QTest::newRow("not buffering") << false;
        QTest::newRow("buffering") << true;
    }
    void sessionLostDuringWrite()
    {
        QFETCH(bool, buffered);
        QVERIFY(server->start());
        createAndConnect(clientData({{"BufferWhileDisconnected", buffered}}));
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        // Every monitored item is set up before the server stops answering.
        for (const auto &[tag_name, value] : {std::pair{"Text", "hello"}, {"Number", "7"}, {"Flag", "false"}})
            QTRY_COMPARE_WITH_TIMEOUT(tagValue(tag_name), value, 10000);
        server->pause(); // the read reaches the server but is never answered
        TestSupport::await(client()->Publish("Number", "5", QString()));
        server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected"), 1, 20000);
        if (buffered) {
            QVERIFY(server->start()); // its node holds 7 again
            QTRY_COMPARE_WITH_TIMEOUT(server->valueText("ns=1;s=Number"), "5", 20000);
            QTRY_COMPARE_WITH_TIMEOUT(tagValue("Number"), "5", 10000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(logged({"Values dropped", "dropped=1 peer_lost=1"}), 10000);
        }
        QVERIFY(!logged({"Write failed"}));
        QVERIFY(!logged({"peer_refused="}));
    }

    // Endpoint selection and the password guard fail with their log entries.
    void endpointRefused_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QStringList>("entry");
        QTest::newRow("policy in other case") << QVariantMap{{"SecurityPolicy", "none"}}
                                              << QStringList{"No matching endpoint found",
                                                             "details=OPC UA endpoint selection failed"};
        QTest::newRow("mode not offered") << QVariantMap{{"SecurityMode", "Sign"}}
                                          << QStringList{"No matching endpoint found"};
        QTest::newRow("password over plain channel")
            << QVariantMap{{"AuthType", "Username & Password"}, {"User", "u"}, {"Pass", "secret"}}
            << QStringList{"Password login refused: the password would travel in clear", "security mode None",
                           "BadSecurityModeInsufficient"};
    }
    void endpointRefused()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(QStringList, entry);
        QVERIFY(server->start());
        createAndConnect(clientData(settings));
        QTRY_VERIFY_WITH_TIMEOUT(logged(entry), 10000);
        QCOMPARE(TestSupport::await(client()->GetProperties()).status, ConnectionState::Disconnected);
        QVERIFY(!logged({"secret"}));
    }

    // Encrypted channels open with the client's own certificate, only to a server whose
    // certificate is in the trust list; the session then logs in with the password or
    // with the certificate.
    void securedChannel_data()
    {
        QTest::addColumn<QString>("trusted"); // what the client's trust list holds
        QTest::addColumn<QString>("authType");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("clearTokenPolicy"); // the None endpoint's password policy is None
        QTest::addColumn<QString>("entry"); // the expected log entry, or empty: it connects
        const QString encrypt = QStringLiteral("SignAndEncrypt");
        const QString password = QStringLiteral("Username & Password");
        QTest::newRow("server trusted") << "server" << password << encrypt << "secret" << false << "";
        QTest::newRow("certificate login") << "server" << "Certificate" << encrypt << "" << false << "";
        QTest::newRow("sign only, certificate login") << "server" << "Certificate" << "Sign" << "" << false << "";
        QTest::newRow("sign only, password") << "server" << password << "Sign" << "secret" << false << "";
        QTest::newRow("no security, password encrypted by its token policy")
            << "server" << password << "None" << "secret" << false << "";
        QTest::newRow("no security, password in clear")
            << "server" << password << "None" << "secret" << true
            << "Password login refused: the password would travel in clear";
        QTest::newRow("wrong password") << "server" << password << encrypt << "guess" << false
                                        << "OPC UA connection error";
        QTest::newRow("other certificate trusted") << "other" << password << encrypt << "secret" << false
                                                   << "OPC UA connection error";
        QTest::newRow("trust list empty") << "" << password << encrypt << "secret" << false
                                          << "BadCertificateUntrusted";
    }
    void securedChannel()
    {
        QFETCH(QString, trusted);
        QFETCH(QString, authType);
        QFETCH(QString, mode);
        QFETCH(QString, password);
        QFETCH(bool, clearTokenPolicy);
        QFETCH(QString, entry);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString client_uri = QStringLiteral("urn:%1:Quenderfall:tests").arg(server->url());
        QByteArray server_cert, server_key, client_cert, client_key;
        QVERIFY(LoopbackUaServer::makeCertificate("urn:open62541.server.application", server_cert, server_key));
        QVERIFY(LoopbackUaServer::makeCertificate(client_uri, client_cert, client_key));
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QVERIFY(QDir().mkpath(QFileInfo(dir.filePath(name)).absolutePath()));
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write("own/client.der", client_cert);
        write("own/client.key", client_key);
        QVERIFY(QDir().mkpath(dir.filePath("trusted")));
        if (trusted == "server") {
            write("trusted/server.der", server_cert);
        } else if (trusted == "other") {
            QByteArray other_cert, other_key;
            QVERIFY(LoopbackUaServer::makeCertificate("urn:open62541.server.application", other_cert, other_key));
            write("trusted/other.der", other_cert);
        }
        QVERIFY(server->startSecured(server_cert, server_key, client_cert, "operator", "secret", clearTokenPolicy));

        createAndConnect(clientData({{"SecurityPolicy", mode == "None" ? "None" : "Basic256Sha256"},
                                     {"SecurityMode", mode},
                                     {"AuthType", authType},
                                     {"User", "operator"},
                                     {"Pass", password},
                                     {"Uri", "tests"},
                                     {"CertificatePath", dir.filePath("own/client.der")},
                                     {"KeyPath", dir.filePath("own/client.key")},
                                     {"TrustListDir", dir.filePath("trusted")}}));
        checkSecuredOutcome(entry);
        QVERIFY(!logged({"guess"}) && !logged({"secret"}));
        // Known to the handler of Qt's and the library's messages as well.
        QVERIFY(password.isEmpty() || ConnectionSecrets::all().contains("operator:" + password));
    }

    // The server's certificate is signed by an intermediate authority under the trusted
    // root: the issuer list completes the chain, and the intermediate's revocation list,
    // read from the issuer revocation list folder, revokes the certificate.
    void issuerLists_data()
    {
        QTest::addColumn<bool>("issuers");
        QTest::addColumn<bool>("revoked");
        QTest::addColumn<QString>("entry"); // the expected log entry, or empty: it connects
        QTest::newRow("intermediate in the issuer list") << true << false << "";
        QTest::newRow("no issuer list") << false << false << "BadCertificateChainIncomplete";
        QTest::newRow("revoked by the intermediate") << true << true << "BadCertificateRevoked";
    }
    void issuerLists()
    {
        QFETCH(bool, issuers);
        QFETCH(bool, revoked);
        QFETCH(QString, entry);
        if (TestSupport::findProgram("openssl").isEmpty())
            QF_SKIP_PEER(QStringLiteral("openssl is not installed (scripts/install-deps.sh installs it)"));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(LoopbackUaServer::makeCertificateChain(dir.path()));
        const auto read = [&](const QString &name) {
            QFile file(dir.filePath(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const auto place = [&](const QString &source, const QString &folder) {
            QVERIFY(QDir().mkpath(dir.filePath(folder)));
            if (!source.isEmpty())
                QVERIFY(QFile::copy(dir.filePath(source), dir.filePath(folder + "/" + source)));
        };
        place("root.der", "trusted");
        place(issuers ? "intermediate.der" : "", "issuers");
        place(revoked ? "revoked.crl" : "", "issuer-crl");
        place("", "crl");
        QByteArray client_cert, client_key;
        QVERIFY(LoopbackUaServer::makeCertificate(QStringLiteral("urn:%1:Quenderfall:tests").arg(server->url()),
                                                  client_cert, client_key));
        QFile cert_file(dir.filePath("client.der")), key_file(dir.filePath("client.key"));
        QVERIFY(cert_file.open(QIODevice::WriteOnly) && cert_file.write(client_cert) == client_cert.size());
        QVERIFY(key_file.open(QIODevice::WriteOnly) && key_file.write(client_key) == client_key.size());
        cert_file.close();
        key_file.close();
        QVERIFY(server->startSecured(read("server.der"), read("server.key"), client_cert, "operator", "secret"));

        createAndConnect(clientData({{"SecurityPolicy", "Basic256Sha256"},
                                     {"SecurityMode", "SignAndEncrypt"},
                                     {"AuthType", "Certificate"},
                                     {"Uri", "tests"},
                                     {"CertificatePath", dir.filePath("client.der")},
                                     {"KeyPath", dir.filePath("client.key")},
                                     {"TrustListDir", dir.filePath("trusted")},
                                     {"RevocationListDir", dir.filePath("crl")},
                                     {"IssuerListDir", dir.filePath("issuers")},
                                     {"IssuerRevocationListDir", dir.filePath("issuer-crl")}}));
        checkSecuredOutcome(entry);
    }

    // No server: the endpoint request fails at once and is logged; the next connect
    // request starts over and reaches the server once it runs.
    void serverNotRunning()
    {
        createAndConnect(clientData());
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Failed to fetch endpoints", "details=OPC UA endpoint request failed"}), 10000);
        QCOMPARE(TestSupport::await(client()->GetProperties()).status, ConnectionState::Disconnected);
        QVERIFY(server->start());
        client()->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Number"), "7", 10000);
    }

    // A server that takes the connection and then says nothing: a connect step it leaves
    // unanswered ends after the request time-out (here 1 s), logged; one of the endpoint
    // request changes no status (a failed endpoint request never does), one of the session's
    // opening is a connect error and the status Disconnected, as any failed connect. Once
    // the server answers, the next connect comes up.
    void silentServerAtConnect_data()
    {
        QTest::addColumn<bool>("afterEndpoints"); // silent from its hello answer on, or after its endpoints
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("disconnects");
        QTest::newRow("hung before answering the hello") << false << "Failed to fetch endpoints" << 0;
        QTest::newRow("hung after its endpoints, before the session") << true << "OPC UA connection error" << 1;
    }
    void silentServerAtConnect()
    {
        QFETCH(bool, afterEndpoints);
        QFETCH(QString, message);
        QFETCH(int, disconnects);
        QVERIFY(server->start());
        FirstConnectionRelay relay(server->port());
        if (afterEndpoints)
            QVERIFY(relay.listen());
        else
            server->pause();
        const ProtocolData data = afterEndpoints ? clientData({{"Ip", relay.url()}}) : clientData();
        manager->CreateProtocol(data.name, data.type, data);
        auto *connection = static_cast<OpcUaClient *>(client());
        QMetaObject::invokeMethod(
            connection, [connection] { connection->setRequestTimeout(1000); }, Qt::BlockingQueuedConnection);
        client()->Connect();
        const QString bad_timeout = QStringLiteral("code=%1").arg(UA_STATUSCODE_BADTIMEOUT);
        QTRY_VERIFY_WITH_TIMEOUT(logged({"[ERROR] " + message, bad_timeout}), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected"), disconnects, 5000);
        QCOMPARE(statusCount("Connected"), 0);

        if (afterEndpoints) {
            relay.passEverything();
        } else {
            server->stop();
            QVERIFY(server->start());
        }
        client()->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 20000);
    }

    // A server that goes away is a loss: the base class reconnects once it is back.
    void serverLossReconnects()
    {
        QVERIFY(server->start());
        createAndConnect(clientData());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected", false), 1, 10000);
        QVERIFY(server->start());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 20000);
        QCOMPARE(server->setText("ns=1;s=Text", "again"), UA_STATUSCODE_GOOD);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Text"), "again", 10000);
    }

    // node-opcua as the server, naming itself by a host name this machine cannot resolve
    // while the client is configured with its IP address: the client connects to the
    // address given, monitored values arrive, and linked writes reach the server in each
    // node's own data type.
    void independentNodeServer()
    {
        if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        NodeUaServer node(TestSupport::freeTcpPort(), kUnresolvableHost);
        QVERIFY(node.start());
        ProtocolData feeder;
        feeder.name = "Feeder";
        feeder.type = TestProtocol::kType;
        for (const char *target : {"Count", "Level", "Label", "Flag", "Temperature"})
            feeder.SetTag(tag(QStringLiteral("to") + target, QString(), target, name));
        manager->CreateProtocol(feeder.name, feeder.type, feeder);
        auto *feeding = qobject_cast<TestProtocol *>(manager->Protocol(feeder.name).get());
        TestSupport::await(feeding->Connect());
        createAndConnect(nodeClientData(node.url()));
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Temperature"), "21.5", 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Count"), "7", 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Label"), "start", 10000);
        QTRY_VERIFY_WITH_TIMEOUT(peer()->writes().contains(qMakePair(QString("sink"), QString("21.5"))), 10000);
        node.set("ns=1;s=Temperature", "22.25");
        QTRY_VERIFY_WITH_TIMEOUT(peer()->writes().contains(qMakePair(QString("sink"), QString("22.25"))), 10000);

        feeding->simulateValue("toCount", "42");
        feeding->simulateValue("toLevel", "9");
        feeding->simulateValue("toLabel", "from link");
        feeding->simulateValue("toFlag", "1");
        feeding->simulateValue("toTemperature", "-3.5");
        const QList<QJsonObject> expected = {
            {{"node", "ns=1;s=Count"}, {"dataType", "Int32"}, {"value", 42}},
            {{"node", "ns=1;s=Level"}, {"dataType", "UInt16"}, {"value", 9}},
            {{"node", "ns=1;s=Label"}, {"dataType", "String"}, {"value", "from link"}},
            {{"node", "ns=1;s=Flag"}, {"dataType", "Boolean"}, {"value", true}},
            {{"node", "ns=1;s=Temperature"}, {"dataType", "Double"}, {"value", -3.5}},
        };
        QTRY_COMPARE_WITH_TIMEOUT(node.writes().size(), expected.size(), 20000);
        for (const QJsonObject &write : expected)
            QVERIFY2(node.writes().contains(write), qPrintable(QJsonDocument(write).toJson()));
    }

    // The node-opcua server goes away for 3 s: the loss is announced, and the client is back
    // with its monitored values once the server is.
    void independentNodeServerRestarts()
    {
        if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        NodeUaServer node(TestSupport::freeTcpPort(), kUnresolvableHost);
        QVERIFY(node.start());
        createAndConnect(nodeClientData(node.url()));
        // node may take long to start again on a busy machine: the series keeps trying.
        auto *connection = static_cast<ProtocolBase *>(client());
        QMetaObject::invokeMethod(
            connection,
            [connection] {
                ReconnectTiming patient;
                patient.maxMs = 500;
                patient.maxAttempts = 1000;
                connection->setReconnectTiming(patient);
            },
            Qt::BlockingQueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Count"), "7", 10000);
        node.kill();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected", false), 1, 20000);
        QTest::qWait(3000);
        QVERIFY(node.start());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 30000);
        node.set("ns=1;s=Count", "8");
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Count"), "8", 10000);
    }

    // The node-opcua server answers writes after the request time-out (applying them at
    // once): the value counts as lost at most, not as refused, and the late answer leaves
    // the session up.
    void lateAnswerKeepsTheSession()
    {
        if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        NodeUaServer node(TestSupport::freeTcpPort(), kUnresolvableHost);
        QVERIFY(connectToSlowNodeServer(node, 2500, 1000));
        // On a busy machine an attempt may miss the second its steps have.
        const int lost_before = statusCount("Disconnected");
        auto *connection = static_cast<OpcUaClient *>(client());
        const auto valuesOnTheirWay = [connection] {
            qint64 peer = -1;
            QMetaObject::invokeMethod(connection, [connection, &peer] { peer = connection->queueLengths().peer; },
                                      Qt::BlockingQueuedConnection);
            return peer;
        };
        TestSupport::await(client()->Publish("Count", "42", QString()));
        QTRY_COMPARE_WITH_TIMEOUT(node.writes().size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Write unconfirmed: no answer from the server in time", "details=tag=Count"}),
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged({"Values dropped", "dropped=1 unconfirmed_at_most=1"}), 10000);
        // The late answer frees the value's place toward the server.
        QTRY_COMPARE_WITH_TIMEOUT(node.answeredWrites(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(valuesOnTheirWay(), 0, 10000);
        // The change comes after the answer on the same connection: a session the late
        // answer ended would get it only after a reconnection.
        node.set("ns=1;s=Count", "8");
        QTRY_COMPARE_WITH_TIMEOUT(tagValue("Count"), "8", 10000);
        QCOMPARE(statusCount("Disconnected"), lost_before);
        QVERIFY(!logged({"Write failed: refused by the server"}));
        QVERIFY(!logged({"peer_refused="}));
    }

    // The server goes away while a write it applied awaits its answer: the value counts as
    // lost at most, not as refused by the server. A connection that buffers reads the node
    // once the server is back: the server started afresh holds its first value, so the
    // value is written again.
    void serverLostUnderAWrite_data()
    {
        QTest::addColumn<bool>("buffered");
        QTest::newRow("not buffering") << false;
        QTest::newRow("buffering") << true;
    }
    void serverLostUnderAWrite()
    {
        QFETCH(bool, buffered);
        if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        NodeUaServer node(TestSupport::freeTcpPort(), kUnresolvableHost);
        QVERIFY(connectToSlowNodeServer(node, 60000, OpcUaClient::kRequestTimeoutMs, buffered));
        TestSupport::await(client()->Publish("Count", "42", QString()));
        QTRY_COMPARE_WITH_TIMEOUT(node.writes().size(), 1, 10000);
        node.kill();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected"), 1, 20000);
        if (buffered) {
            node.setWriteDelay(0);
            QVERIFY(node.start());
            QTRY_COMPARE_WITH_TIMEOUT(node.writes().size(), 2, 30000);
            QCOMPARE(node.writes().at(1).value("value").toInt(), 42);
            QTRY_COMPARE_WITH_TIMEOUT(tagValue("Count"), "42", 10000);
            QVERIFY(!logged({"Values dropped"}));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(logged({"Values dropped", "dropped=1 unconfirmed_at_most=1"}), 10000);
        }
        QVERIFY(!logged({"Write failed: refused by the server"}));
    }

    void userDisconnect()
    {
        QVERIFY(server->start());
        createAndConnect(clientData());
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        client()->Disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected", true), 1, 10000);
        QCOMPARE(TestSupport::await(client()->GetProperties()).status, ConnectionState::Disconnected);
        client()->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 10000);
    }
};

QTEST_GUILESS_MAIN(TestOpcUaClient)
#include "tst_opcua_client.moc"

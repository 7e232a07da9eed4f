// The OPC UA server connection against real clients on loopback: an open62541 client
// driven from the test's thread and node-opcua as an independent client, with values
// travelling along tag links to a test connection through the protocol manager.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OpcUaEventLoopDescriptor.h"
#include "OpcUaSessionGuard.h"
#include "OpcUaTestClient.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"
#include "TestSupport.h"

namespace {
const QString kNamespaceUri = QStringLiteral("urn:quenderfall:opcua:server");
const QString kObjects = QStringLiteral("i=85");
const QString kRoot = QStringLiteral("ns=2;s=Quenderfall/Plant");
const QString kTemperature = QStringLiteral("ns=2;s=Temperature");
const QString kPressure = QStringLiteral("ns=1;i=4242");
constexpr quint32 kOrganizes = 35;
constexpr quint32 kHasComponent = 47;

// Diagnostics of the OPC UA category and the connection events every connection repeats
// on the warning output (errors) or the info output (notices), collected from every thread,
// each after the word "ERROR", "INFO" or "DEBUG".
QMutex capturedMutex;
QStringList captured;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category
        && (qstrcmp(context.category, "quenderfall.opcua") == 0 || qstrcmp(context.category, "quenderfall.core") == 0)) {
        const char *level = type == QtInfoMsg ? "INFO" : type == QtDebugMsg ? "DEBUG" : "ERROR";
        QMutexLocker lock(&capturedMutex);
        captured.append(QStringLiteral("%1 %2").arg(QLatin1String(level), message));
    }
    previousHandler(type, context, message);
}

bool capturedContains(const QString &text)
{
    QMutexLocker lock(&capturedMutex);
    return std::any_of(captured.cbegin(), captured.cend(), [&](const QString &line) { return line.contains(text); });
}

TagData tag(const QString &name, const QString &variable = QString(), const QString &link_to = QString())
{
    TagData t;
    t.name = name;
    if (!variable.isEmpty())
        t.customData.insert("Variable", variable);
    if (!link_to.isEmpty()) {
        LinkData link;
        link.destinationProtocol = "Peer";
        link.destinationTag = link_to;
        link.key();
        t.links.insert(link.linkName, link);
    }
    return t;
}

QStringList browseNames(const QList<OpcUaTestClient::Reference> &references)
{
    QStringList names;
    for (const auto &ref : references)
        names.append(ref.browseName);
    names.sort();
    return names;
}

using Write = QPair<QString, QString>;

// Sockets of this machine on local port port in the state CLOSE_WAIT (the peer has
// closed, this side has not).
int closeWaitSockets(quint16 port)
{
    int count = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // "sl local_address rem_address st ...": the address is "<hex ip>:<hex port>".
            if (fields.size() > 3 && fields.at(1).endsWith(':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0'))
                && fields.at(3) == "08")
                ++count;
        }
    }
    return count;
}

// Connects to 127.0.0.1:port and closes again without a word.
bool bareConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}
} // namespace

class TestOpcUaServer : public QObject
{
    Q_OBJECT
    ProtocolManager *manager = nullptr;
    QSignalSpy *statuses = nullptr;
    quint16 port = 0;
    QString url;
    OpcUaSessionGuard::Limits testLimits;
    std::unique_ptr<QProcess> hog;
    std::unique_ptr<QTemporaryDir> hogPki;

    ProtocolData plantData() const
    {
        ProtocolData data;
        data.name = "Plant";
        data.type = 11;
        data.customData = {{"Ip", "127.0.0.1"}, {"Port", port}, {"ServerIterateIntervalMs", 5}};
        data.SetTag(tag("Temperature", QString(), "sink"));
        data.SetTag(tag("Pressure", kPressure, "mirror"));
        return data;
    }

    // Runs tests/opcua/node_client/hog.js against url with the given arguments after the
    // endpoint (sessions, then optionally connections and source addresses) and reads its
    // one JSON line into result; skips when node-opcua is missing, leaving result empty then
    // and on a failure.
    void runNodeHog(QProcess &process, const QTemporaryDir &pki, QStringList arguments, QJsonObject &result)
    {
        const QString node = TestSupport::findProgram("node");
        const QString folder = TestSupport::sourceDir() + "/tests/opcua/node_client";
        if (node.isEmpty() || !QFileInfo::exists(folder + "/node_modules/node-opcua-client"))
            QF_SKIP_PEER(QStringLiteral("node or node-opcua-client is not installed (scripts/install-deps.sh installs them)"));
        arguments.insert(1, pki.path());
        process.setWorkingDirectory(folder);
        process.start(node, QStringList{"hog.js", url} + arguments);
        // Its last word is one JSON line (node-opcua writes its own notes before it).
        QByteArray line;
        while (!line.startsWith('{') && (process.canReadLine() || process.waitForReadyRead(180000)))
            line = process.readLine().trimmed();
        const QJsonObject read = QJsonDocument::fromJson(line).object();
        QVERIFY2(!read.isEmpty() && !read.contains("error"), line + process.readAllStandardError());
        result = read;
    }

    // With the session limits the program has: starts the server connection and hog.js
    // with the arguments (killed at cleanup); result as runNodeHog leaves it.
    void hogWithProgramLimits(const QStringList &arguments, QJsonObject &result)
    {
        OpcUaSessionGuard::setDefaultLimits(OpcUaSessionGuard::Limits());
        QCOMPARE(startPlant(plantData()), "Connected");
        hog = std::make_unique<QProcess>();
        hogPki = std::make_unique<QTemporaryDir>();
        runNodeHog(*hog, *hogPki, arguments, result);
    }

    TestProtocol *peer() const { return qobject_cast<TestProtocol *>(manager->Protocol("Peer").get()); }

    bool statusSeen(const QString &value) const
    {
        for (const QList<QVariant> &args : *statuses) {
            if (args.at(0).toString() == "Plant" && args.at(1).toString() == value)
                return true;
        }
        return false;
    }

    // Creates the server connection and connects it; the result is its first status.
    QString startPlant(const ProtocolData &data)
    {
        manager->CreateProtocol(data.name, data.type, data);
        statuses->clear();
        manager->Protocol(data.name)->Connect();
        if (!QTest::qWaitFor([this] { return statusSeen("Connected") || statusSeen("Error"); }, 10000))
            return QStringLiteral("none");
        return statusSeen("Connected") ? QStringLiteral("Connected") : QStringLiteral("Error");
    }

    TagData plantTag(const QString &name) const
    {
        QFuture<ProtocolData> future = manager->Protocol("Plant")->GetProperties();
        return future.result().GetTag(name);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Grace periods short enough for a test; the share of sessions per connection as
        // the program has it.
        OpcUaSessionGuard::Limits limits;
        limits.orphanGrace = std::chrono::milliseconds(800);
        limits.activationGrace = std::chrono::milliseconds(800);
        OpcUaSessionGuard::setDefaultLimits(limits);
        testLimits = limits;
        QStandardPaths::setTestModeEnabled(true);
        TestProtocol::registerType();
        previousHandler = qInstallMessageHandler(captureHandler);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init()
    {
        port = TestSupport::freeTcpPort();
        QVERIFY(port != 0);
        url = QStringLiteral("opc.tcp://127.0.0.1:%1").arg(port);
        {
            QMutexLocker lock(&capturedMutex);
            captured.clear();
        }
        manager = new ProtocolManager;
        statuses = new QSignalSpy(manager, &ProtocolManager::ProtocolStatusChanged);
        ProtocolData peer_data;
        peer_data.name = "Peer";
        peer_data.type = TestProtocol::kType;
        peer_data.SetTag(tag("sink"));
        peer_data.SetTag(tag("mirror"));
        TagData source = tag("source");
        LinkData to_plant;
        to_plant.destinationProtocol = "Plant";
        to_plant.destinationTag = "Pressure";
        to_plant.key();
        source.links.insert(to_plant.linkName, to_plant);
        peer_data.SetTag(source);
        // Links to a tag that the server connection does not have yet.
        TagData fresh = tag("fresh");
        LinkData to_level = to_plant;
        to_level.destinationTag = "Level";
        to_level.key();
        fresh.links.insert(to_level.linkName, to_level);
        peer_data.SetTag(fresh);
        manager->CreateProtocol("Peer", TestProtocol::kType, peer_data);
        manager->Protocol("Peer")->Connect().waitForFinished();
    }

    void cleanup()
    {
        if (hog) {
            hog->kill();
            hog->waitForFinished(10000);
        }
        hog.reset();
        hogPki.reset();
        OpcUaSessionGuard::setDefaultLimits(testLimits);
        delete statuses;
        statuses = nullptr;
        delete manager;
        manager = nullptr;
    }

    void addressSpaceServesEveryTag()
    {
        ProtocolData data = plantData();
        // Names the node of "Pressure" again: only one of the two can have it.
        data.SetTag(tag("Twin", kPressure));
        QCOMPARE(startPlant(data), "Connected");

        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(client.namespaceIndex(kNamespaceUri), 2);

        const auto objects = client.browse(kObjects);
        const auto root = std::find_if(objects.cbegin(), objects.cend(), [](const auto &r) { return r.browseName == "Plant"; });
        QVERIFY(root != objects.cend());
        QCOMPARE(root->nodeId, kRoot);
        QCOMPARE(root->referenceType, kOrganizes);

        const auto variables = client.browse(kRoot);
        QCOMPARE(variables.size(), 2);
        const QStringList names = browseNames(variables);
        QCOMPARE(names.at(1), "Temperature");
        QVERIFY(names.at(0) == "Pressure" || names.at(0) == "Twin");
        for (const auto &variable : variables) {
            QCOMPARE(variable.referenceType, kHasComponent);
            QCOMPARE(variable.nodeId, variable.browseName == "Temperature" ? kTemperature : kPressure);
            const OpcUaTestClient::Value value = client.read(variable.nodeId);
            QCOMPARE(value.status, UA_STATUSCODE_GOOD);
            QVERIFY(value.isString);
            QCOMPARE(value.text, QString());
        }
        QVERIFY(capturedContains("Failed to add OPC UA variable node for tag"));
        QVERIFY(capturedContains("BadNodeIdExists"));
    }

    void clientWriteTravelsAlongLink()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);

        QCOMPARE(client.writeString(kTemperature, "42.5"), UA_STATUSCODE_GOOD);
        QTRY_COMPARE(peer()->writes(), QList<Write>{Write("sink", "42.5")});
        QCOMPARE(plantTag("Temperature").value, "42.5");
        QCOMPARE(client.read(kTemperature).text, "42.5");
    }

#ifdef Q_OS_LINUX
    // The stack's event loop is found by the port its server listens on, which lets the
    // connection serve a request as it arrives; a plain listener has no such loop.
    void eventLoopDescriptorOfRunningServer()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        const int descriptor = OpcUaEventLoopDescriptor::find(port);
        QVERIFY(descriptor >= 0);
        QVERIFY(!OpcUaEventLoopDescriptor::isListeningOn(descriptor, port));

        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        QVERIFY(OpcUaEventLoopDescriptor::isListeningOn(int(plain.socketDescriptor()), plain.serverPort()));
        QVERIFY(!OpcUaEventLoopDescriptor::isListeningOn(int(plain.socketDescriptor()), port));
        QCOMPARE(OpcUaEventLoopDescriptor::find(plain.serverPort()), -1);

        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(client.writeString(kTemperature, "7"), UA_STATUSCODE_GOOD);
        QTRY_COMPARE(peer()->writes(), QList<Write>{Write("sink", "7")});
    }
#endif

#ifdef Q_OS_LINUX
    // A port probe connects and closes without a word. Served while errno holds EAGAIN (as
    // the worker thread's event loop leaves it), the stack must still see the close and
    // close its socket, instead of keeping it readable forever and the thread spinning.
    void bareConnectIsClosed()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        ProtocolIf *plant = manager->Protocol("Plant").get();
        int left = -1;
        QMetaObject::invokeMethod(
            plant,
            [&] {
                // All on the connection's thread, so that no other iteration runs between.
                if (!bareConnect(port))
                    return;
                QThread::msleep(50); // the close reaches the server's socket
                for (int i = 0; i < 4; ++i) {
                    errno = EAGAIN;
                    QMetaObject::invokeMethod(plant, "IterateServer", Qt::DirectConnection);
                }
                left = closeWaitSockets(port);
            },
            Qt::BlockingQueuedConnection);
        QCOMPARE(left, 0);

        // And the server goes on serving.
        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(client.read(kTemperature).status, UA_STATUSCODE_GOOD);
    }
#endif

    // A hostile client on one connection: node-opcua opening 100 sessions with a timeout of
    // an hour, or an open62541 channel creating 100 sessions it never activates. The
    // connection gets its share of sessions, others still connect, and the sessions go
    // once the connection is gone (or, never activated, once their grace ran out).
    void sessionHogLeavesRoomForOthers_data()
    {
        QTest::addColumn<bool>("activated");
        QTest::newRow("activated, then the connection drops") << true;
        QTest::newRow("never activated") << false;
    }
    void sessionHogLeavesRoomForOthers()
    {
        QFETCH(bool, activated);
        QCOMPARE(startPlant(plantData()), "Connected");
        const int share = OpcUaSessionGuard::defaultLimits().sessionsPerConnection;
        QProcess node_hog;
        OpcUaTestClient raw_hog;
        QTemporaryDir pki;
        if (activated) {
            QJsonObject result;
            runNodeHog(node_hog, pki, {"100"}, result);
            if (result.isEmpty())
                return; // skipped or failed
            QVERIFY2(result.value("held").toInt(-1) == share, QJsonDocument(result).toJson());
            // Refused when it is created.
            const QString refused = result.value("refused").toString();
            QVERIFY2(refused.contains("BadTooManySessions"), qPrintable(refused));
        } else {
            double granted = 0;
            // Beyond its connection's share each is answered with BadTooManySessions; those
            // left without activation make room again once their grace ran out.
            const int created = raw_hog.createSessionsOnly(url, 100, 3600000, &granted);
            QVERIFY2(created >= share && created < 100, qPrintable(QString::number(created)));
            // The hour asked for is cut to the server's bound of a few minutes.
            QVERIFY(granted > 0 && granted <= OpcUaSessionGuard::defaultLimits().maxSessionTimeoutMs);
        }

        // While the hog holds what it got, another client connects.
        OpcUaTestClient other;
        QCOMPARE(other.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(other.read(kTemperature).status, UA_STATUSCODE_GOOD);
        QVERIFY(other.currentSessionCount() <= share + 1);

        if (activated) {
            node_hog.kill(); // drops the connection with every session open
            QVERIFY(node_hog.waitForFinished(10000));
        }
        // The hog's sessions go; only the other client's is left.
        QTRY_COMPARE_WITH_TIMEOUT(other.currentSessionCount(), 1, 15000);
        OpcUaTestClient after;
        QCOMPARE(after.connect(url), UA_STATUSCODE_GOOD);
    }

    // Hostile peers with many connections, with the grace periods the program has: one peer
    // (127.0.0.2 on loopback) holding 12 connections of 10 sessions each, and 150 clients
    // from two peers that each create a session and die without closing it. Neither locks
    // out another client (from 127.0.0.1): it gets a session within a few seconds while the
    // peer holds its connections, or soon after the clients died.
    void manyConnectionsLeaveRoomForOthers_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("dies");
        QTest::addColumn<bool>("givesWay");
        QTest::newRow("12 connections x 10 sessions, held") << 12 << 10 << "127.0.0.2" << false << false;
        // Each address up to its share would fill the server: the two give way to a third.
        QTest::newRow("two peers x 6 connections x 10 sessions, held")
            << 12 << 10 << "127.0.0.2,127.0.0.3" << false << true;
        QTest::newRow("150 clients that die") << 150 << 1 << "127.0.0.2,127.0.0.3" << true << false;
    }
    void manyConnectionsLeaveRoomForOthers()
    {
        QFETCH(int, connections);
        QFETCH(int, sessions);
        QFETCH(QString, from);
        QFETCH(bool, dies);
        QFETCH(bool, givesWay);
        QElapsedTimer run;
        run.start();
        const OpcUaSessionGuard::Limits limits;
        QJsonObject result;
        hogWithProgramLimits({QString::number(sessions), QString::number(connections), from}, result);
        if (result.isEmpty())
            return; // skipped or failed
        // Each peer address gets its share, no more.
        const int peers = int(from.count(',')) + 1;
        const int held = result.value("held").toInt(-1);
        QVERIFY2(held > 0 && held <= peers * limits.sessionsPerAddress, QJsonDocument(result).toJson());
        if (dies) {
            hog->kill(); // every connection drops with its session open
            QVERIFY(hog->waitForFinished(10000));
        }

        OpcUaTestClient other;
        QElapsedTimer clock;
        clock.start();
        UA_StatusCode status = other.connect(url);
        while (status != UA_STATUSCODE_GOOD && clock.elapsed() < 30000) {
            other.disconnect();
            QTest::qWait(100);
            status = other.connect(url);
        }
        QVERIFY2(status == UA_STATUSCODE_GOOD, UA_StatusCode_name(status));
        QCOMPARE(other.read(kTemperature).status, UA_STATUSCODE_GOOD);
        if (!dies)
            QVERIFY(other.currentSessionCount() <= peers * limits.sessionsPerAddress + 1);
        // A session that gives way leaves a notice naming its address, at most one a second
        // for each address however many go at once.
        const QString gave_way =
            QStringLiteral("INFO Plant (OPC_UA_SERVER): OPC UA session closed to make room for another address address=");
        const auto linesOf = [](const QString &text) {
            QMutexLocker lock(&capturedMutex);
            return captured.filter(text);
        };
        if (givesWay) {
            QTRY_VERIFY(!linesOf(gave_way).isEmpty());
            const QStringList lines = linesOf("OPC UA session closed to make room");
            for (const QString &line : lines)
                QVERIFY2(line.startsWith(gave_way + "127.0.0.2 ") || line.startsWith(gave_way + "127.0.0.3 "),
                         qPrintable(line));
            QVERIFY2(lines.size() <= 2 * (run.elapsed() / 1000 + 1), qPrintable(lines.join(u'\n')));
        } else if (!dies) {
            QCOMPARE(linesOf("OPC UA session closed to make room"), QStringList());
        }
    }

    // A gateway (one address) opening one session more than an address's share: that one is
    // answered with BadTooManySessions, and the refusal is logged once, naming the address
    // and the share.
    void sessionBeyondAddressShareIsRefused()
    {
        const int share = OpcUaSessionGuard::Limits().sessionsPerAddress;
        // 17 connections x 3 sessions: the 51st is the last one asked for.
        QCOMPARE(share + 1, 17 * 3);
        QJsonObject result;
        hogWithProgramLimits({"3", "17", "127.0.0.2"}, result);
        if (result.isEmpty())
            return; // skipped or failed
        QVERIFY2(result.value("held").toInt(-1) == share, QJsonDocument(result).toJson());
        QVERIFY2(result.value("refused").toString().contains("BadTooManySessions"), QJsonDocument(result).toJson());
        const QString line = QStringLiteral("OPC UA session refused address=127.0.0.2 held=%1 share=%1 scope=address").arg(share);
        QTRY_VERIFY(capturedContains(line));
        QMutexLocker lock(&capturedMutex);
        QCOMPARE(captured.filter("OPC UA session refused").size(), 1);
    }

    void routedValueIsServedWithoutEcho()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);

        peer()->simulateValue("source", "17");
        QTRY_COMPARE(client.read(kPressure).text, "17");
        // Serving a routed value announces nothing; the tag holds what its variable holds, so
        // that a client's later write is compared with that.
        QCOMPARE(plantTag("Pressure").value, QString("17"));

        // A client write afterwards travels; the routed value never came back.
        QCOMPARE(client.writeString(kPressure, "18"), UA_STATUSCODE_GOOD);
        QTRY_VERIFY(peer()->writes().contains(Write("mirror", "18")));
        QCOMPARE(peer()->writes(), QList<Write>{Write("mirror", "18")});
    }

    void routedValueToNewTagCreatesItsVariable()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
        QVERIFY(client.read("ns=2;s=Level").status != UA_STATUSCODE_GOOD);

        peer()->simulateValue("fresh", "3");
        QTRY_COMPARE(client.read("ns=2;s=Level").text, "3");
        QCOMPARE(browseNames(client.browse(kRoot)), QStringList({"Level", "Pressure", "Temperature"}));
    }

    // A value for a tag without a variable (its node id is another tag's) tries to make that
    // tag's variable alone: the other tags, one that cannot have a variable either among them,
    // are not looked at again for every value.
    void valueForTagWithoutVariableLooksAtThatTagAlone()
    {
        ProtocolData data = plantData();
        data.SetTag(tag("Twin", kPressure));
        data.SetTag(tag("Triplet", kPressure));
        QCOMPARE(startPlant(data), "Connected");
        ProtocolIf *plant = manager->Protocol("Plant").get();
        for (const QString value : {"1", "2", "3"})
            QVERIFY(TestSupport::await(plant->Publish("Twin", value, "Peer::source")));
        QTRY_COMPARE(qobject_cast<ProtocolBase *>(plant)->droppedValueCount(), 3);
        QMutexLocker lock(&capturedMutex);
        const QStringList failed = captured.filter("Failed to add OPC UA variable node for tag");
        QCOMPARE(failed.filter("tag=Triplet ").size(), 1);
        QCOMPARE(failed.filter("tag=Twin ").size(), 4);
    }

    void writesThatDoNotFitAreRefused()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);

        const UA_Int32 number = 7;
        OpcUaVariant not_text;
        UA_Variant_setScalarCopy(not_text.get(), &number, &UA_TYPES[UA_TYPES_INT32]);
        QCOMPARE(client.writeVariant(kTemperature, *not_text), UA_STATUSCODE_BADTYPEMISMATCH);
        // Logged and counted, not lost without a trace.
        QTRY_VERIFY(capturedContains("OPC UA write refused"));
        QVERIFY(capturedContains("OPC UA write refused [2155085824] status=BadTypeMismatch address=127.0.0.1"));
        auto *plant = qobject_cast<ProtocolBase *>(manager->Protocol("Plant").get());
        QVERIFY(plant);
        QTRY_COMPARE(plant->droppedValueCount(), 1);
        // Counted in a notice: the refusal is the one error.
        QTRY_VERIFY(capturedContains("INFO Plant (OPC_UA_SERVER): Values dropped [VALUES_DROPPED] dropped=1 refused=1 "));
        {
            QMutexLocker lock(&capturedMutex);
            QCOMPARE(captured.filter(QRegularExpression("^ERROR Plant ")),
                     QStringList{"ERROR Plant (OPC_UA_SERVER): OPC UA write refused [2155085824] status=BadTypeMismatch "
                                 "address=127.0.0.1"});
        }

        // Larger than a request may be: refused before it reaches the tag.
        QVERIFY(client.writeString(kTemperature, QByteArray(5 * 1024 * 1024, 'x')) != UA_STATUSCODE_GOOD);

        // A large value that fits arrives whole, over a fresh session if the refusal
        // closed the channel.
        OpcUaTestClient second;
        QCOMPARE(second.connect(url), UA_STATUSCODE_GOOD);
        const QByteArray large(1024 * 1024, 'y');
        QCOMPARE(second.writeString(kTemperature, large), UA_STATUSCODE_GOOD);
        QTRY_COMPARE(peer()->writes().size(), 1);
        QCOMPARE(peer()->writes().at(0), Write("sink", QString::fromLatin1(large)));
        QCOMPARE(second.read(kTemperature).text.size(), large.size());
    }

    void applyAddsAndRemovesTags()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        {
            OpcUaTestClient client;
            QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
            QCOMPARE(browseNames(client.browse(kRoot)), QStringList({"Pressure", "Temperature"}));
        }

        ProtocolData changed = plantData();
        changed.RemoveTag("Pressure");
        changed.SetTag(tag("Humidity"));
        changed.status = ConnectionState::Connected;
        changed.modified = true;
        statuses->clear();
        QString name = "Plant";
        manager->UpdateProtocol(name, changed, false);
        QTRY_VERIFY(statusSeen("Disconnected") && statusSeen("Connected"));

        OpcUaTestClient client;
        QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(browseNames(client.browse(kRoot)), QStringList({"Humidity", "Temperature"}));
        QCOMPARE(client.read("ns=2;s=Humidity").status, UA_STATUSCODE_GOOD);
        QVERIFY(client.read(kPressure).status != UA_STATUSCODE_GOOD);
    }

    void restartOnSamePort()
    {
        QCOMPARE(startPlant(plantData()), "Connected");
        OpcUaTestClient before;
        QCOMPARE(before.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(before.read(kTemperature).status, UA_STATUSCODE_GOOD);

        statuses->clear();
        manager->Protocol("Plant")->Disconnect();
        QTRY_VERIFY(statusSeen("Disconnected"));
        OpcUaTestClient refused;
        QVERIFY(refused.connect(url) != UA_STATUSCODE_GOOD);

        statuses->clear();
        manager->Protocol("Plant")->Connect();
        QTRY_VERIFY(statusSeen("Connected"));
        OpcUaTestClient after;
        QCOMPARE(after.connect(url), UA_STATUSCODE_GOOD);
        QCOMPARE(after.read(kTemperature).status, UA_STATUSCODE_GOOD);
    }

    void portInUseGivesError_data()
    {
        QTest::addColumn<bool>("heldByOtherServer");
        QTest::newRow("plain listener") << false;
        // The stack's listen sockets share their port; a second server must still fail.
        QTest::newRow("another OPC UA server") << true;
    }
    void portInUseGivesError()
    {
        QFETCH(bool, heldByOtherServer);
        QTcpServer blocker;
        ProtocolData first = plantData();
        first.name = "First";
        if (heldByOtherServer) {
            manager->CreateProtocol(first.name, first.type, first);
            manager->Protocol(first.name)->Connect();
            QTRY_VERIFY(!statuses->isEmpty());
            QCOMPARE(statuses->first().at(1).toString(), "Connected");
        } else {
            QVERIFY(blocker.listen(QHostAddress::LocalHost, port));
        }
        QCOMPARE(startPlant(plantData()), "Error");
        QVERIFY(capturedContains("Failed to start open62541 server"));
        QCOMPARE(manager->Protocol("Plant")->GetProperties().result().status, ConnectionState::ConnectionError);
        if (heldByOtherServer) {
            // Every client still reaches the first server.
            OpcUaTestClient client;
            QCOMPARE(client.connect(url), UA_STATUSCODE_GOOD);
            QCOMPARE(browseNames(client.browse(kObjects)).contains("First"), true);
            QCOMPARE(browseNames(client.browse(kObjects)).contains("Plant"), false);
        }
    }

    void independentNodeClient()
    {
        const QString node = TestSupport::findProgram("node");
        const QString folder = TestSupport::sourceDir() + "/tests/opcua/node_client";
        if (node.isEmpty())
            QF_SKIP_PEER(QStringLiteral("node is not installed (scripts/install-deps.sh installs nodejs)"));
        if (!QFileInfo::exists(folder + "/node_modules/node-opcua-client"))
            QF_SKIP_PEER(QStringLiteral("node-opcua-client is not installed in tests/opcua/node_client (run scripts/install-deps.sh)"));

        QCOMPARE(startPlant(plantData()), "Connected");
        QTemporaryDir pki;
        QVERIFY(pki.isValid());
        QProcess process;
        process.setWorkingDirectory(folder);
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(node, {"client.js", url, kTemperature, QString::fromUtf8("from n\xc3\xb6" "de"), pki.path()});
        // The event loop keeps running while node works, so its write is routed meanwhile.
        QVERIFY2(finished.wait(120000), "node-opcua client did not finish");
        const QByteArray output = process.readAllStandardOutput();
        QVERIFY2(process.exitCode() == 0, output + process.readAllStandardError());

        const QJsonObject seen = QJsonDocument::fromJson(output.trimmed().split('\n').last()).object();
        QVERIFY2(seen.value("objects").toArray().contains(QJsonValue("Plant")), output);
        const QJsonObject before = seen.value("before").toObject();
        QCOMPARE(before.value("status").toString(), "Good");
        QCOMPARE(before.value("dataType").toString(), "String");
        QCOMPARE(before.value("value").toString(), QString());
        QCOMPARE(seen.value("write").toString(), "Good");
        QCOMPARE(seen.value("after").toObject().value("value").toString(), QString::fromUtf8("from n\xc3\xb6" "de"));
        QTRY_COMPARE(peer()->writes(), QList<Write>{Write("sink", QString::fromUtf8("from n\xc3\xb6" "de"))});
    }
};

QTEST_GUILESS_MAIN(TestOpcUaServer)
#include "tst_opcua_server.moc"

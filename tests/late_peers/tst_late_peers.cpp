// Connections whose peer comes back only after the reconnection series has run out, against
// real peers on loopback.
//  - latePeerIsReachedAgain: three peers late by the lengths a plant meets (a broker away
//    60 s, an OPC UA server up 60 s after its client, a Modbus TCP server away 30 s), at the
//    production pace: up again within the steady pace of the peer's return, the values
//    buffered meanwhile written in order, nothing tried once the user or the program stopped
//    it. Each row runs as a CTest entry of its own.
//  - everyTypeIsReachedAgain: one row per connection type, each failing the way its driver
//    fails (a loss report, a status of its own, an error line only), at a fast pace; a
//    failure status comes with its cause in place for the user.
//  - silentPeerEndsTheAttempt: one row per client type against a listener that takes the
//    connection and never answers: the attempt, or the first request, fails within its own
//    time-out with its line and the status its driver gives a failure.
//  - valuesFlowThroughAReconnection: one row per type whose values wait in the disconnected
//    buffer for a peer that went away (the program's own Modbus TCP server for the servers,
//    which wait only for their port at the start), with values flowing at 50 a second
//    through the loss and the return: the peer gets every value once, in order, but those
//    lost with it at the cut, which are counted (a byte stream's peer's are not: the system
//    took them), and those a REST tag's queue lets give way (counted); no value is dropped as
//    overtaken by an older one replayed from the buffer or by the peer's value at the return,
//    also when the peer (a database) goes away while a commit waits for its answer; a tag
//    linked back to the source never hands it one of its own values again, one linked
//    onward hands on what it announces once each and in order (a database: every row), and
//    a database's rows carry the time each value reached the connection.
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

#include "DriverTestKit.h"
#include "MqttClient.h"
#include "OpcUaClient.h"
#include "HttpTestServer.h"
#include "LoopbackUaServer.h"
#include "ModbusTestKit.h"
#include "MosquittoBroker.h"
#include "MqttTestPeer.h"
#include "NodeUaServer.h"
#include "PostgresServer.h"
#include "MariaDbServer.h"
#include "ProtocolManager.h"
#include "SerialPortPair.h"
#include "SqlNaming.h"
#include "TestProtocol.h"
#include "TestSupport.h"

namespace {

const QString kMaxReached = QStringLiteral("Max reconnect attempts reached");

TagData tag(const QString &name, const QVariantMap &options)
{
    TagData t;
    t.name = name;
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        t.customData.insert(it.key(), it.value());
    return t;
}

// A peer the test takes away and brings back.
class Peer
{
public:
    virtual ~Peer() = default;
    // Why the row cannot run on this machine, or empty.
    virtual QString missing() { return QString(); }
    // The connection's settings and tags for this peer.
    virtual QVariantMap settings() = 0;
    virtual QList<TagData> tags() { return {}; }
    virtual bool bringBack() = 0;
    virtual void takeAway() = 0;
    // The values of tag "v" that reached the peer, in order (peers of the long rows).
    virtual QStringList received() { return {}; }
    // A database that makes its commits wait from now on (false: it cannot), and whether a
    // commit waits now; takeAway() then leaves it with the commit waiting.
    virtual bool holdCommits() { return false; }
    virtual bool commitHeld() { return false; }
    // When each value of tag "v" arrived by the peer's record (a database's rows: value,
    // UTC ms since the epoch); empty where the peer keeps no such time.
    virtual QHash<QString, qint64> arrivals() { return {}; }
};

class BrokerPeer : public Peer
{
public:
    QVariantMap settings() override
    {
        return {{"Ip", "127.0.0.1"}, {"Port", broker.port()}, {"id", "late-peer-client"}};
    }
    QList<TagData> tags() override { return {tag("v", {{"Variable", kTopic}})}; }
    bool bringBack() override
    {
        if (!broker.start())
            return false;
        // A subscriber that sees what the connection publishes from now on.
        watcher = std::make_unique<MqttTestPeer>(broker.port(), "late-peer-watcher");
        return watcher->subscribe(kTopic) && broker.waitForSubscriptions("late-peer-watcher", 1);
    }
    void takeAway() override
    {
        earlier = received();
        watcher.reset();
        broker.kill();
    }
    QStringList received() override
    {
        QStringList values = earlier;
        if (watcher) {
            for (const QByteArray &payload : watcher->received())
                values << QString::fromUtf8(payload);
        }
        return values;
    }

private:
    static constexpr const char *kTopic = "late/v";
    MosquittoBroker broker{TestSupport::freeTcpPort()};
    std::unique_ptr<MqttTestPeer> watcher;
    // What the watchers of the broker's earlier runs received.
    QStringList earlier;
};

class NodeServerPeer : public Peer
{
public:
    QString missing() override { return NodeUaServer::missingPrerequisite(); }
    QVariantMap settings() override { return {{"Ip", server.url()}}; }
    QList<TagData> tags() override { return {tag("v", {{"Variable", "ns=1;s=Count"}})}; }
    bool bringBack() override { return server.start(); }
    void takeAway() override { server.kill(); }
    QStringList received() override
    {
        QStringList values;
        for (const QJsonObject &write : server.writes()) {
            if (write.value("node").toString() == "ns=1;s=Count")
                values << write.value("value").toVariant().toString();
        }
        return values;
    }

private:
    // A host name that never resolves: the client must keep to the configured address.
    NodeUaServer server{TestSupport::freeTcpPort(), QStringLiteral("qf-nowhere.invalid")};
};

class PymodbusPeer : public Peer
{
public:
    QVariantMap settings() override
    {
        return {{"Ip", "127.0.0.1"}, {"Port", QString::number(server.port())}, {"PollingTime", 100},
                {"Timeout", 1000}, {"Retries", 0}};
    }
    QList<TagData> tags() override { return {tag("v", {{"RegisterType", 4}, {"Address", 5}, {"Id", 1}})}; }
    bool bringBack() override { return server.start({"--print-writes"}); }
    void takeAway() override
    {
        // Killed first, so that everything it printed before it died is read.
        if (QProcess *process = server.process()) {
            process->kill();
            process->waitForFinished(10000);
            printed += process->readAllStandardOutput();
        }
        server.stop();
    }
    QStringList received() override
    {
        if (server.process())
            printed += server.process()->readAllStandardOutput();
        QStringList values;
        for (const QByteArray &line : printed.split('\n')) {
            if (line.startsWith("WRITE 1 5 "))
                values << QString::fromLatin1(line.mid(10));
        }
        return values;
    }

private:
    ModbusTestKit::PymodbusServer server{TestSupport::freeTcpPort()};
    QByteArray printed;
};

// The values of tag "v" in what a byte-stream peer was sent: {"v":"12"} objects.
QStringList streamValues(const QByteArray &bytes)
{
    static const QRegularExpression object(QStringLiteral("\\{\"v\":\"([^\"]*)\"\\}"));
    QStringList values;
    for (auto it = object.globalMatch(QString::fromUtf8(bytes)); it.hasNext();)
        values << it.next().captured(1);
    return values;
}

// Something else listens on the port a server of the program wants, or a raw TCP peer
// listens where the connection goes, keeping what each connection sends.
class ListenerPeer : public Peer
{
public:
    // holds: the listener keeps the port from a server (taken away = listening).
    ListenerPeer(bool holds, QVariantMap extra, QList<TagData> tags = {})
        : holds_(holds), extra_(std::move(extra)), tags_(std::move(tags))
    {
    }
    QVariantMap settings() override
    {
        QVariantMap all = extra_;
        all.insert({{"Ip", "127.0.0.1"}, {"Port", port_}});
        return all;
    }
    QList<TagData> tags() override { return tags_; }
    bool bringBack() override { return holds_ ? (listener_.close(), true) : listen(); }
    void takeAway() override
    {
        if (holds_) {
            QVERIFY(listen());
            return;
        }
        // What the connection sent before the cut is kept; what it sends after is not read.
        readAll();
        if (socket_)
            socket_->abort();
        socket_.reset();
        listener_.close();
    }
    QStringList received() override
    {
        readAll();
        return streamValues(bytes_);
    }

private:
    bool listen() { return listener_.listen(QHostAddress::LocalHost, port_); }
    void readAll()
    {
        while (listener_.hasPendingConnections()) {
            socket_.reset(listener_.nextPendingConnection());
            socket_->setParent(nullptr);
        }
        if (socket_)
            bytes_ += socket_->readAll();
    }

    bool holds_;
    QVariantMap extra_;
    QList<TagData> tags_;
    quint16 port_ = TestSupport::freeTcpPort();
    QTcpServer listener_;
    std::unique_ptr<QTcpSocket> socket_;
    QByteArray bytes_;
};

class UaServerPeer : public Peer
{
public:
    QVariantMap settings() override { return {{"Ip", server.url()}}; }
    bool bringBack() override { return server.start(); }
    void takeAway() override { server.stop(); }

private:
    LoopbackUaServer server{TestSupport::freeTcpPort()};
};

// A web service with a bearer login; with tags, one whose token lasts two seconds (so that
// the connection refreshes it every second, and loses the service within a second of its
// going), keeping the values written to tag "v" (path "v", POST).
class LoginPeer : public Peer
{
public:
    explicit LoginPeer(bool keeps = false) : keeps_(keeps)
    {
        http.handler = [keeps](const HttpTestRequest &request) {
            if (keeps && request.target.endsWith("/v"))
                return HttpTestResponse::json(R"({"value":"stored"})");
            return HttpTestResponse::json(keeps ? R"({"session":{"accessToken":"tok","accessTokenExpiresIn":2}})"
                                                : R"({"session":{"accessToken":"tok","accessTokenExpiresIn":3600}})");
        };
    }
    QList<TagData> tags() override
    {
        return keeps_ ? QList<TagData>{tag("v", {{"Variable", "v"}, {"Method", "POST"}})} : QList<TagData>();
    }
    QStringList received() override
    {
        QStringList values;
        for (const HttpTestRequest &request : http.requestsTo("/api/v"))
            values << request.json().value("v").toString();
        return values;
    }
    QVariantMap settings() override
    {
        return {{"Ip", QStringLiteral("http://127.0.0.1:%1/api").arg(port)},
                {"AuthType", "Bearer Token"},
                {"User", "operator@plant.example"},
                {"Pass", "login-pw"},
                {"Timeout", 5000}};
    }
    bool bringBack() override { return http.listen(port); }
    void takeAway() override { http.close(); }

private:
    bool keeps_;
    quint16 port = TestSupport::freeTcpPort();
    HttpTestServer http;
};

// A serial device (a pty pair) that appears and vanishes; the connection opens the first end,
// the device reads the second (raw, without flushing what came before it looked).
class PtyPeer : public Peer
{
public:
    explicit PtyPeer(QList<TagData> tags = {}) : tags_(std::move(tags)) {}
    ~PtyPeer() override { closeDevice(); }
    QString missing() override
    {
        return TestSupport::findProgram("socat").isEmpty() ? QStringLiteral("socat is needed for the pty pair")
                                                            : QString();
    }
    QVariantMap settings() override
    {
        return {{"Port", link(0)}, {"BaudRate", 115200}, {"DataBits", 8}, {"Parity", 0}, {"StopBits", 1}};
    }
    QList<TagData> tags() override { return tags_; }
    bool bringBack() override
    {
        if (!pair.create(link(0), link(1)))
            return false;
        device = ::open(QFile::encodeName(link(1)).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        termios mode{};
        if (device < 0 || ::tcgetattr(device, &mode) != 0)
            return false;
        ::cfmakeraw(&mode);
        return ::tcsetattr(device, TCSANOW, &mode) == 0;
    }
    void takeAway() override
    {
        readAll();
        closeDevice();
        pair.remove();
    }
    QStringList received() override
    {
        readAll();
        return streamValues(bytes);
    }

private:
    static QString link(int end)
    {
        return QDir(SerialPortPair::runtimeFolder())
            .filePath(QStringLiteral("tst-late-%1-%2").arg(QCoreApplication::applicationPid()).arg(end));
    }
    void readAll()
    {
        char chunk[4096];
        for (ssize_t n = 0; device >= 0 && (n = ::read(device, chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, n);
    }
    void closeDevice()
    {
        if (device >= 0)
            ::close(device);
        device = -1;
    }
    QList<TagData> tags_;
    SerialPortPair pair;
    int device = -1;
    QByteArray bytes;
};

// A database server of the test; what the connection stored of tag "v", in order. One that
// hangs is stopped where it stands (SIGSTOP) when taken away, and goes on when brought back.
class SqlPeer : public Peer
{
public:
    SqlPeer(std::unique_ptr<SqlTestServer> server, QList<TagData> tags, bool hangs = false)
        : server_(std::move(server)), tags_(std::move(tags)), hangs_(hangs)
    {
    }
    ~SqlPeer() override { server_->resume(); }
    QString missing() override
    {
        // Made once, so that its port is known before the connection is.
        if (!started) {
            error = server_->startForTests();
            started = true;
            server_->stop();
        }
        return error;
    }
    QVariantMap settings() override { return server_->connectionSettings(); }
    QList<TagData> tags() override { return tags_; }
    bool bringBack() override
    {
        if (hangs_ && server_->running())
            return server_->resume();
        return server_->start().isEmpty();
    }
    void takeAway() override
    {
        if (hangs_) {
            QVERIFY(server_->pause());
            return;
        }
        // A hold that outlives the server would hold every commit after its return.
        if (holding && postgres())
            server_->query(QStringLiteral("ALTER SYSTEM RESET synchronous_standby_names"));
        holding = false;
        server_->stop();
    }
    QStringList received() override
    {
        QStringList values;
        for (const QVariantList &row : rows(QStringLiteral("value")))
            values << row.value(0).toString();
        return values;
    }
    QHash<QString, qint64> arrivals() override
    {
        QHash<QString, qint64> stamps;
        for (const QVariantList &row : rows(QStringLiteral("value, timestamp_utc"))) {
            stamps.insert(row.value(0).toString(),
                          QDateTime::fromString(row.value(1).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch());
        }
        return stamps;
    }
    // PostgreSQL waits for a synchronous standby that never comes, MariaDB for a replica's
    // semi-synchronous answer: both after the commit is made on the server.
    bool holdCommits() override
    {
        const QStringList hold = postgres()
            ? QStringList{"ALTER SYSTEM SET synchronous_standby_names = 'nobody'", "SELECT pg_reload_conf()"}
            : QStringList{"SET GLOBAL rpl_semi_sync_master_timeout = 600000",
                          "SET GLOBAL rpl_semi_sync_master_enabled = ON"};
        QString failed;
        for (const QString &sql : hold)
            server_->query(sql, &failed);
        holding = failed.isEmpty();
        return holding;
    }
    bool commitHeld() override
    {
        return !server_
                    ->query(postgres() ? "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
                                       : "SELECT id FROM information_schema.processlist WHERE state LIKE '%semi-sync%'")
                    .isEmpty();
    }

private:
    bool postgres() const { return server_->productName() == QLatin1String("PostgreSQL"); }
    QList<QVariantList> rows(const QString &columns)
    {
        if (!server_->running())
            return {};
        QString table = server_->quoted(SqlNaming::tagLogTableName(QStringLiteral("v")));
        if (postgres())
            table.prepend(QStringLiteral("public."));
        QString failed;
        return server_->query(QStringLiteral("SELECT %1 FROM %2").arg(columns, table), &failed);
    }

    std::unique_ptr<SqlTestServer> server_;
    QList<TagData> tags_;
    bool hangs_;
    bool started = false;
    bool holding = false;
    QString error;
};

// Another running copy of the program holds a Modbus RTU server's name, and with it the
// port its masters use: the server cannot start until that copy lets go.
class OtherCopyPeer : public Peer
{
public:
    explicit OtherCopyPeer(QString name) : name_(std::move(name)) {}
    QString missing() override
    {
        return TestSupport::findProgram("socat").isEmpty() ? QStringLiteral("socat is needed for the virtual ports")
                                                            : QString();
    }
    QVariantMap settings() override
    {
        QVariantMap all = ModbusTestKit::serverTables();
        all.insert({{"BaudRate", 115200}, {"DataBits", 8}, {"Parity", 0}, {"StopBits", 1}});
        return all;
    }
    bool bringBack() override
    {
        copy.reset();
        return true;
    }
    void takeAway() override
    {
        copy = std::make_unique<ProtocolManager>();
        copy->CreateProtocol(name_, 4, ModbusTestKit::connection(name_, settings(), {}));
    }

private:
    QString name_;
    std::unique_ptr<ProtocolManager> copy;
};

std::unique_ptr<Peer> makePeer(const QString &kind, const QString &connection_name)
{
    if (kind == "other copy")
        return std::make_unique<OtherCopyPeer>(connection_name);
    if (kind == "mosquitto")
        return std::make_unique<BrokerPeer>();
    if (kind == "node-opcua")
        return std::make_unique<NodeServerPeer>();
    if (kind == "pymodbus")
        return std::make_unique<PymodbusPeer>();
    if (kind == "open62541")
        return std::make_unique<UaServerPeer>();
    if (kind == "port held")
        return std::make_unique<ListenerPeer>(true, ModbusTestKit::serverTables());
    if (kind == "listener")
        return std::make_unique<ListenerPeer>(false, QVariantMap());
    if (kind == "login")
        return std::make_unique<LoginPeer>();
    if (kind == "pty")
        return std::make_unique<PtyPeer>();
    if (kind == "postgres")
        return std::make_unique<SqlPeer>(std::make_unique<PostgresServer>(), QList<TagData>());
    // Peers that keep what tag "v" was sent.
    const QList<TagData> v{tag("v", {{"Variable", "v"}})};
    if (kind == "storing service")
        return std::make_unique<LoginPeer>(true);
    if (kind == "port held, announcing")
        return std::make_unique<ListenerPeer>(true, ModbusTestKit::serverTables(),
                                              QList<TagData>{tag("v", {{"RegisterType", 4}, {"Address", 0}})});
    if (kind == "reading listener")
        return std::make_unique<ListenerPeer>(false, QVariantMap(), v);
    if (kind == "reading pty")
        return std::make_unique<PtyPeer>(v);
    if (kind == "storing postgres")
        return std::make_unique<SqlPeer>(std::make_unique<PostgresServer>(), QList<TagData>{tag("v", {})});
    if (kind == "storing mariadb")
        return std::make_unique<SqlPeer>(std::make_unique<MariaDbServer>(), QList<TagData>{tag("v", {})});
    if (kind == "storing postgres, hung")
        return std::make_unique<SqlPeer>(std::make_unique<PostgresServer>(), QList<TagData>{tag("v", {})}, true);
    if (kind == "storing mariadb, hung")
        return std::make_unique<SqlPeer>(std::make_unique<MariaDbServer>(), QList<TagData>{tag("v", {})}, true);
    // A binary log, for the semi-synchronous wait that holds a commit, which the test user
    // may switch on.
    if (kind == "storing mariadb, commits held")
        return std::make_unique<SqlPeer>(
            std::make_unique<MariaDbServer>(QStringList{"--log-bin", "--server-id=1"},
                                            QStringList{"GRANT SUPER ON *.* TO '" + MariaDbServer::kUser + "'@'127.0.0.1'"}),
            QList<TagData>{tag("v", {})});
    return nullptr;
}

QStringList numbers(int from, int to)
{
    QStringList values;
    for (int n = from; n <= to; ++n)
        values << QString::number(n);
    return values;
}

} // namespace

class TestLatePeers : public QObject
{
    Q_OBJECT
    std::unique_ptr<ProtocolManager> manager;
    std::unique_ptr<QSignalSpy> statuses;
    QString name;

    ProtocolBase *connection() const { return static_cast<ProtocolBase *>(manager->Protocol(name).get()); }

    // Creates the connection, with timing and the network taken as online (an "Iot"
    // connection would otherwise wait for the machine's network backend).
    ProtocolBase *create(const QString &type, const QVariantMap &settings, const QList<TagData> &tags,
                         const ReconnectTiming &timing)
    {
        ProtocolData data;
        data.name = name;
        data.type = ProtocolIf::ProtocolTypeFromString(type);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            data.SetCustomValue(it.key(), it.value());
        for (const TagData &t : tags)
            data.SetTag(t);
        manager->CreateProtocol(name, data.type, data);
        ProtocolBase *object = connection();
        if (!object)
            return nullptr;
        QMetaObject::invokeMethod(
            object,
            [object, timing] {
                object->setReconnectTiming(timing);
                object->setNetworkOnlineCheck([] { return true; });
            },
            Qt::BlockingQueuedConnection);
        return object;
    }

    // A connected connection named `test_name` with a tag "v", linked to tag "v" of each
    // connection named in `linked`, that keeps what it is written.
    TestProtocol *createTestConnection(const QString &test_name, const QStringList &linked = {})
    {
        ProtocolData data;
        data.name = test_name;
        data.type = TestProtocol::kType;
        TagData v;
        v.name = "v";
        for (const QString &destination : linked) {
            const LinkData link = TestSupport::linkTo(destination, "v");
            v.links.insert(link.linkName, link);
        }
        data.SetTag(v);
        manager->CreateProtocol(data.name, data.type, data);
        auto *created = qobject_cast<TestProtocol *>(manager->Protocol(data.name).get());
        if (created)
            TestSupport::await(created->Connect());
        return created;
    }
    // A connected source of values whose tag "v" is linked to tag "v" of the connection.
    TestProtocol *createSource() { return createTestConnection(name + "/source", {name}); }

    // Statuses of the connection, "(user)" appended to those the user asked for.
    QStringList statusList() const
    {
        QStringList list;
        for (const QList<QVariant> &args : std::as_const(*statuses)) {
            if (args.at(0).toString() == name)
                list << args.at(1).toString() + (args.at(2).toBool() ? QStringLiteral("(user)") : QString());
        }
        return list;
    }

    bool trying() const
    {
        bool result = false;
        ProtocolBase *object = connection();
        QMetaObject::invokeMethod(
            object, [object, &result] { result = object->reconnectSchedule().trying(); },
            Qt::BlockingQueuedConnection);
        return result;
    }

    // Whether status was announced after the first `from` statuses of the connection.
    bool announcedSince(qsizetype from, const QString &status) const { return statusList().mid(from).contains(status); }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        TestProtocol::registerType();
    }

    void init()
    {
        name = DriverTestKit::connectionName();
        manager = std::make_unique<ProtocolManager>();
        statuses = std::make_unique<QSignalSpy>(manager.get(), &ProtocolManager::ProtocolStatusChanged);
    }

    void cleanup()
    {
        statuses.reset();
        manager.reset();
    }

    void latePeerIsReachedAgain_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("peerKind");
        QTest::addColumn<int>("awayMs");
        // The peer is up when the connection starts and goes away; or it is up only later.
        QTest::addColumn<bool>("upFirst");
        // "user": the user's disconnect; "program": the stop of every connection at exit.
        QTest::addColumn<QString>("stop");
        QTest::newRow("broker away 60 s") << "MQTT" << "mosquitto" << 60000 << true << "user";
        QTest::newRow("OPC UA server up 60 s after the client")
            << "OPC_UA_CLIENT" << "node-opcua" << 60000 << false << "program";
        QTest::newRow("Modbus TCP server away 30 s") << "MODBUS_TCP_CLIENT" << "pymodbus" << 30000 << true << "user";
    }
    // Values routed from a source while the peer is away, and after it is back until the
    // connection finds it, wait in the buffer; then values routed live follow them.
    void latePeerIsReachedAgain()
    {
        QFETCH(QString, type);
        QFETCH(QString, peerKind);
        QFETCH(int, awayMs);
        QFETCH(bool, upFirst);
        QFETCH(QString, stop);
        const std::unique_ptr<Peer> peer = makePeer(peerKind, name);
        if (const QString missing = peer->missing(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        const ReconnectTiming production;

        QVariantMap settings = peer->settings();
        settings.insert({{"BufferWhileDisconnected", true}, {"BufferWhileDisconnectedSize", 500}});
        QVERIFY(create(type, settings, peer->tags(), production));
        TestProtocol *values = createSource();
        QVERIFY(values);
        const auto route = [values](const QStringList &list) {
            for (const QString &value : list)
                TestSupport::await(values->simulateValue("v", value));
        };

        QElapsedTimer away;
        if (upFirst) {
            if (!peer->bringBack())
                QF_SKIP_PEER(peerKind + " did not start");
            connection()->Connect();
            QTRY_COMPARE_WITH_TIMEOUT(statusList(), QStringList{"Connected"}, 30000);
            peer->takeAway();
            away.start();
            QTRY_VERIFY_WITH_TIMEOUT(announcedSince(1, "Disconnected"), 30000);
            // The series runs out long before the peer is back: what follows is the steady pace.
            QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::countLogged(name, kMaxReached), 1, 40000);
        } else {
            connection()->Connect();
            away.start();
            QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name, "Failed to fetch endpoints") >= 1, 30000);
        }
        route(numbers(1, 200));
        QTest::qWait(int(qMax<qint64>(0, awayMs - away.elapsed()))); // the outage itself
        QVERIFY(peer->bringBack());
        QElapsedTimer back;
        back.start();
        route(numbers(201, 280));
        const int connects = upFirst ? 2 : 1;
        const auto up = [&] { return statusList().count("Connected") == connects; };
        QTRY_VERIFY_WITH_TIMEOUT(up(), production.steadyMs + 30000);
        const qint64 took = back.elapsed();
        qInfo().noquote() << "connected again" << took << "ms after the peer's return";
        // The attempt itself (a secure channel and a session for OPC UA) may take seconds on
        // a busy machine.
        QVERIFY2(took <= production.steadyMs + 10000, qPrintable(QString::number(took)));
        QTRY_COMPARE_WITH_TIMEOUT(peer->received(), numbers(1, 280), 30000);
        route(numbers(281, 290));
        QTRY_VERIFY_WITH_TIMEOUT(peer->received().endsWith("290"), 30000);
        // Live values follow the buffer; one overtaken by a newer value may be left out.
        const QStringList all = peer->received();
        QCOMPARE(all.mid(0, 280), numbers(1, 280));
        for (qsizetype i = 1; i < all.size(); ++i)
            QVERIFY2(all.at(i).toInt() > all.at(i - 1).toInt(), qPrintable(all.mid(i - 1, 2).join(u' ')));

        // Lost again, then stopped: nothing is tried any more.
        const qsizetype when_up = statusList().size();
        peer->takeAway();
        QTRY_VERIFY_WITH_TIMEOUT(announcedSince(when_up, "Disconnected"), 30000);
        QVERIFY(trying());
        if (stop == "user")
            TestSupport::await(connection()->Disconnect());
        else
            manager->StopAllProtocols(2000);
        QVERIFY(!trying());
        QVERIFY(!statusList().endsWith("Connected"));
    }

    void valuesFlowThroughAReconnection_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("peerKind");
        // What the connection may lose: "at the cut", what the peer had not received when it
        // went, counted; "at the cut, uncounted", the same, which a byte stream cannot count
        // (the system took it); "counted", also values that give way in the driver's own queue
        // (a REST tag keeps 100 waiting values, the newest), each counted.
        QTest::addColumn<QString>("losses");
        // A server of the program, which cannot lose its peer once it serves: its port is held
        // from the start, and what reaches its table is what it announces.
        QTest::addColumn<bool>("server");
        // The peer (a database) goes away while a commit waits for its answer.
        QTest::addColumn<bool>("commitHeld");
        // What the tag linked onward from the connection's tag receives: "every" value the
        // peer took (a database's rows), or a part of them "in order" (a peer that reports
        // later readings, or nothing, of what it was written).
        QTest::addColumn<QString>("onward");
        const QString cut = "at the cut";
        const QString every = "every";
        const QString in_order = "in order";
        QTest::newRow("SQL database, PostgreSQL") << "SQL_DATABASE" << "storing postgres" << cut << false << false << every;
        QTest::newRow("SQL database, MariaDB") << "SQL_DATABASE" << "storing mariadb" << cut << false << false << every;
        QTest::newRow("SQL database, PostgreSQL, a commit held at the loss")
            << "SQL_DATABASE" << "storing postgres" << cut << false << true << every;
        QTest::newRow("SQL database, MariaDB, a commit held at the loss")
            << "SQL_DATABASE" << "storing mariadb, commits held" << cut << false << true << every;
        // Noticed by the silence bound (15 s), values routed meanwhile waiting in the inbox.
        QTest::newRow("SQL database, PostgreSQL, server hung")
            << "SQL_DATABASE" << "storing postgres, hung" << cut << false << false << every;
        QTest::newRow("SQL database, MariaDB, server hung")
            << "SQL_DATABASE" << "storing mariadb, hung" << cut << false << false << every;
        QTest::newRow("Modbus TCP client") << "MODBUS_TCP_CLIENT" << "pymodbus" << cut << false << false << in_order;
        QTest::newRow("OPC UA client") << "OPC_UA_CLIENT" << "node-opcua" << cut << false << false << in_order;
        QTest::newRow("MQTT") << "MQTT" << "mosquitto" << cut << false << false << in_order;
        QTest::newRow("serial") << "SERIAL" << "reading pty" << "at the cut, uncounted" << false << false << in_order;
        QTest::newRow("raw TCP socket")
            << "SOCKET_TCP_IP" << "reading listener" << "at the cut, uncounted" << false << false << in_order;
        // Lost when its token's refresh and the login after it fail.
        QTest::newRow("REST API client") << "REST_API_CLIENT" << "storing service" << "counted" << false << false
                                         << in_order;
        QTest::newRow("Modbus TCP server, its port held at the start")
            << "MODBUS_TCP_SERVER" << "port held, announcing" << cut << true << false << in_order;
    }
    // Values flow from a source at 50 a second while the destination's peer goes away and
    // comes back (a server: while it cannot start). Those routed while it is away wait in the
    // buffer; those routed while the buffer is replayed (no faster than the peer's queue of 4
    // takes them) wait behind it. The destination's tag is linked back to the source (both
    // ways) and onward to a third connection: the source is never handed one of its own
    // values back, the onward tag gets what the destination announces once each, in order.
    // A database stamps each row with the time its value reached the connection.
    // For figures by hand: QF_FLOW_PER_SECOND, QF_OUTAGE_VALUES (routed while the peer is
    // away) and QF_PEER_QUEUE (0: the connection's own limit) change the arrangement.
    void valuesFlowThroughAReconnection()
    {
        QFETCH(QString, type);
        QFETCH(QString, peerKind);
        QFETCH(QString, losses);
        QFETCH(bool, server);
        QFETCH(bool, commitHeld);
        QFETCH(QString, onward);
        const auto knob = [](const char *name, int fallback) {
            return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
        };
        const int per_second = qMax(1, knob("QF_FLOW_PER_SECOND", 50));
        const int outage_values = knob("QF_OUTAGE_VALUES", 100);
        const int peer_queue = knob("QF_PEER_QUEUE", 4);
        const std::unique_ptr<Peer> peer = makePeer(peerKind, name);
        if (const QString missing = peer->missing(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        QVariantMap settings = peer->settings();
        settings.insert({{"BufferWhileDisconnected", true}, {"BufferWhileDisconnectedSize", 2000}});
        // Tried again every second while the peer is away: time enough for an attempt to
        // end before the next one replaces it (an OPC UA session takes a few exchanges).
        ReconnectTiming timing;
        timing.firstMs = 10;
        timing.offlineMs = 100;
        timing.baseMs = 1000;
        timing.stepMs = 0;
        timing.maxMs = 1000;
        timing.maxAttempts = 100000;
        timing.steadyMs = 1000;
        QList<TagData> tags = peer->tags();
        for (TagData &linked : tags) {
            if (linked.name != "v")
                continue;
            for (const LinkData &link : {TestSupport::linkTo(name + "/source", "v"), TestSupport::linkTo(name + "/onward", "v")})
                linked.links.insert(link.linkName, link);
        }
        ProtocolBase *destination = create(type, settings, tags, timing);
        QVERIFY(destination);
        // An "Iot" connection tries again only once the peer's watcher is back too.
        auto online = std::make_shared<std::atomic<bool>>(true);
        QMetaObject::invokeMethod(
            destination,
            [destination, online, peer_queue] {
                FlowLimits limits;
                if (peer_queue > 0)
                    limits.peerQueueValues = peer_queue;
                destination->setFlowLimits(limits);
                destination->setNetworkOnlineCheck([online] { return online->load(); });
            },
            Qt::BlockingQueuedConnection);
        TestProtocol *next = createTestConnection(name + "/onward");
        QVERIFY(next);
        TestProtocol *values = createSource();
        QVERIFY(values);
        QStringList announced;
        connect(destination, &ProtocolIf::ValueChanged, this,
                [&announced](const QString &, const QString &tag_name, const QString &value) {
                    if (tag_name == "v")
                        announced << value;
                },
                Qt::QueuedConnection);
        const auto received = [&] { return server ? announced : peer->received(); };

        // Value n (at n - 1): when the source was asked to take it, and by when it had taken
        // it, and routed it (the first tick that found it so; 0: not yet).
        int routed = 0;
        std::vector<QFuture<void>> taking;
        std::vector<qint64> askedAt;
        std::vector<qint64> routedBy;
        size_t seen = 0;
        const auto noteRouted = [&] {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            for (; seen < taking.size() && taking[seen].isFinished(); ++seen)
                routedBy[seen] = now;
        };
        QTimer flow;
        flow.setInterval(1000 / per_second);
        connect(&flow, &QTimer::timeout, this, [&] {
            noteRouted();
            askedAt.push_back(QDateTime::currentMSecsSinceEpoch());
            routedBy.push_back(0);
            taking.push_back(values->simulateValue("v", QString::number(++routed)));
        });
        // Values the peer had not received when it went, until the loss is announced, may be
        // lost with it; a server's nothing.
        int cut_from = 1;
        int cut_to = 0;
        if (server) {
            peer->takeAway();
            connection()->Connect();
            flow.start();
        } else {
            if (!peer->bringBack())
                QF_SKIP_PEER(peerKind + " did not start");
            connection()->Connect();
            QTRY_COMPARE_WITH_TIMEOUT(statusList(), QStringList{"Connected"}, 30000);
            flow.start();
            QTRY_VERIFY_WITH_TIMEOUT(received().size() >= 25, 30000);
            if (commitHeld) {
                // Values wait behind the held commit for half a second before the server goes.
                QVERIFY(peer->holdCommits());
                QTRY_VERIFY_WITH_TIMEOUT(peer->commitHeld(), 30000);
                const int held_at = routed;
                QTRY_VERIFY_WITH_TIMEOUT(routed >= held_at + per_second / 2, 30000);
            }
            cut_from = int(received().size()) + 1;
            online->store(false);
            peer->takeAway();
            QTRY_VERIFY_WITH_TIMEOUT(announcedSince(1, "Disconnected"), 60000);
            cut_to = routed;
        }
        // An outage of some 100 values.
        QTRY_VERIFY_WITH_TIMEOUT(routed >= cut_to + outage_values, 30000 + outage_values * 1000 / per_second);
        QVERIFY(peer->bringBack());
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(statusList().count("Connected"), server ? 1 : 2, 60000);
        const int back = routed;
        QTRY_VERIFY_WITH_TIMEOUT(routed >= back + per_second, 30000);
        flow.stop();
        QTRY_VERIFY_WITH_TIMEOUT((noteRouted(), seen == taking.size()), 30000);
        // The last value reaches the peer (a value dropped on the way may leave it on an
        // older one).
        const QString last = QString::number(routed);
        const bool ended_on_last = QTest::qWaitFor([&] { return received().endsWith(last); }, 60000);
        const QStringList arrived = received();
        const auto onward_values = [next] {
            QStringList list;
            for (const auto &[tag_name, value] : next->writes()) {
                bool number = false;
                value.toInt(&number);
                if (tag_name == "v" && number)
                    list << value;
            }
            return list;
        };
        // Passed on once stored: the last rows may still be on their way there.
        if (onward == "every" && !QTest::qWaitFor([&] { return onward_values().size() >= arrived.size(); }, 30000))
            qInfo("the onward tag did not catch up with the peer");
        const QStringList passed_on = onward_values();
        const QHash<QString, qint64> stamps = peer->arrivals();
        manager->StopAllProtocols(2000);
        QVERIFY(DriverTestKit::waitForLogMarker(name));

        // Once each, in order, and nothing missing outside the cut.
        QStringList missing;
        qsizetype at = 0;
        for (int n = 1; n <= routed; ++n) {
            if (at < arrived.size() && arrived.at(at) == QString::number(n))
                ++at;
            else
                missing << QString::number(n);
        }
        // The source's own values written back to it.
        QStringList handed_back;
        for (const auto &[tag_name, value] : values->writes()) {
            bool number = false;
            const int n = value.toInt(&number);
            if (tag_name == "v" && number && n >= 1 && n <= routed)
                handed_back << value;
        }
        // Onward: once each and in order; "every": just what the peer took.
        qsizetype out_of_order = 0;
        for (qsizetype i = 1; i < passed_on.size(); ++i)
            out_of_order += passed_on.at(i).toInt() <= passed_on.at(i - 1).toInt() ? 1 : 0;
        QStringList not_passed_on;
        for (const QString &value : arrived) {
            if (!passed_on.contains(value))
                not_passed_on << value;
        }
        // Stamped when it reached the connection: after the source was asked to take it, and
        // before the test saw that the source had routed it.
        QStringList stamped_late;
        for (auto it = stamps.cbegin(); it != stamps.cend(); ++it) {
            const int n = it.key().toInt();
            if (n < 1 || n > routed)
                continue;
            if (it.value() < askedAt[size_t(n - 1)] || (routedBy[size_t(n - 1)] != 0 && it.value() > routedBy[size_t(n - 1)]))
                stamped_late << QStringLiteral("%1 (%2 ms)").arg(it.key()).arg(it.value() - askedAt[size_t(n - 1)]);
        }
        const qint64 overtaken = DriverTestKit::droppedLogged(name, "overtaken");
        const qint64 dropped = DriverTestKit::droppedLogged(name);
        const qint64 at_most = DriverTestKit::droppedLogged(name, "unconfirmed_at_most");
        qInfo().noquote() << QStringLiteral("routed %1, arrived %2, missing %3 (cut %4-%5), counted %6 (at most %7), "
                                            "overtaken %8; onward %9 (missed %10, out of order %11); handed back "
                                            "%12; stamped late %13 of %14")
                                 .arg(routed)
                                 .arg(arrived.size())
                                 .arg(missing.size())
                                 .arg(cut_from)
                                 .arg(cut_to)
                                 .arg(dropped - at_most)
                                 .arg(at_most)
                                 .arg(overtaken)
                                 .arg(passed_on.size())
                                 .arg(not_passed_on.size())
                                 .arg(out_of_order)
                                 .arg(handed_back.size())
                                 .arg(stamped_late.size())
                                 .arg(stamps.size());
        QVERIFY2(ended_on_last, qPrintable(QStringLiteral("the peer ended on %1").arg(arrived.value(arrived.size() - 1))));
        QVERIFY2(at == arrived.size(), qPrintable(QStringLiteral("not in order or twice: %1").arg(arrived.join(u' '))));
        QCOMPARE(overtaken, qint64(0));
        for (const QString &value : std::as_const(missing)) {
            QVERIFY2(losses == "counted" || (value.toInt() >= cut_from && value.toInt() <= cut_to),
                     qPrintable(QStringLiteral("%1 missing: %2").arg(value, missing.join(u' '))));
        }
        if (losses != "at the cut, uncounted") {
            QVERIFY2(dropped - at_most <= missing.size() && missing.size() <= dropped,
                     qPrintable(missing.join(u' ')));
        }
        QVERIFY2(handed_back.isEmpty(), qPrintable(handed_back.join(u' ')));
        QVERIFY2(out_of_order == 0, qPrintable(passed_on.join(u' ')));
        if (onward == "every")
            QVERIFY2(not_passed_on.isEmpty(), qPrintable(not_passed_on.join(u' ')));
        QVERIFY2(stamped_late.isEmpty(), qPrintable(stamped_late.join(u' ')));
    }

    void everyTypeIsReachedAgain_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("peerKind");
        QTest::addColumn<bool>("upFirst");
        // What the attempts log before the peer is back, and how often at least.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("failures");
        // Each failure status and the cause the user is told with it (the window's box, the
        // headless notice), as a pattern; empty where the failure announces no status.
        QTest::addColumn<QString>("told");
        // A loss report after the peer went: the series, then the steady pace.
        QTest::newRow("Modbus TCP client, server gone")
            << "MODBUS_TCP_CLIENT" << "pymodbus" << true << kMaxReached << 1
            << "Disconnected: Modbus TCP client error: TCP socket error \\(.+\\)\\.";
        QTest::newRow("MQTT, broker gone") << "MQTT" << "mosquitto" << true << kMaxReached << 1
                                           << "Disconnected: MQTT disconnect callback error: .+";
        QTest::newRow("raw TCP socket, peer gone")
            << "SOCKET_TCP_IP" << "listener" << true << kMaxReached << 1 << "Disconnected: Socket error: .+";
        QTest::newRow("serial, device gone")
            << "SERIAL" << "pty" << true << kMaxReached << 1 << "Disconnected: Serial port error: .+";
        QTest::newRow("OPC UA client, server gone")
            << "OPC_UA_CLIENT" << "open62541" << true << kMaxReached << 1
            << "Disconnected: OPC UA connection error: .+";
        // A first connect that reports a loss: the series, then the steady pace. Qt's TCP
        // client reports the socket's end before its error.
        QTest::newRow("Modbus TCP client, server down at start")
            << "MODBUS_TCP_CLIENT" << "listener" << false << kMaxReached << 1
            << "Disconnected: Modbus TCP client error: TCP socket error \\(Connection refused\\)\\.";
        QTest::newRow("Modbus RTU client, device missing at start")
            << "MODBUS_RTU_CLIENT" << "pty" << false << kMaxReached << 1 << "Disconnected: Modbus RTU client error: .+";
        QTest::newRow("REST API client, login service down at start")
            << "REST_API_CLIENT" << "login" << false << kMaxReached << 1 << "Disconnected: REST API .+";
        // A first connect that fails with a status of the driver's own, or an error line
        // only: the steady pace.
        QTest::newRow("Modbus TCP server, port held at start")
            << "MODBUS_TCP_SERVER" << "port held" << false << "Modbus TCP server error" << 2
            << "Disconnected: The bound address is already in use";
        QTest::newRow("Modbus RTU server, name held by another copy at start")
            << "MODBUS_RTU_SERVER" << "other copy" << false << "Failed to connect Modbus RTU server" << 2
            << "Error: .+ is in use by another running copy of the program";
        QTest::newRow("OPC UA server, port held at start")
            << "OPC_UA_SERVER" << "port held" << false << "Failed to start open62541 server" << 2
            << "Error: Failed to start open62541 server: .+";
        QTest::newRow("OPC UA client, server down at start")
            << "OPC_UA_CLIENT" << "open62541" << false << "Failed to fetch endpoints" << 2 << "";
        QTest::newRow("serial, device missing at start")
            << "SERIAL" << "pty" << false << "Failed to open serial port" << 2 << "";
        QTest::newRow("raw TCP socket, peer down at start")
            << "SOCKET_TCP_IP" << "listener" << false << "Socket error" << 2 << "";
        QTest::newRow("SQL database, server down at start")
            << "SQL_DATABASE" << "postgres" << false << "Failed to connect SQL database" << 2
            << "Error: Could not connect to the PostgreSQL database .+";
    }
    void everyTypeIsReachedAgain()
    {
        QFETCH(QString, type);
        QFETCH(QString, peerKind);
        QFETCH(bool, upFirst);
        QFETCH(QString, failure);
        QFETCH(int, failures);
        QFETCH(QString, told);
        const std::unique_ptr<Peer> peer = makePeer(peerKind, name);
        if (const QString missing = peer->missing(); !missing.isEmpty())
            QF_SKIP_PEER(missing);
        // A peer away from the start is away before the connection is made (another copy
        // of the program holds the name first).
        if (!upFirst)
            peer->takeAway();
        QVERIFY(create(type, peer->settings(), peer->tags(), DriverTestKit::shortSeries()));
        // Read as the view model reads the cause: when the status arrives, from the
        // connection's own thread.
        QStringList causes;
        const QMetaObject::Connection reading = connect(manager.get(), &ProtocolManager::ProtocolStatusChanged, this,
                [&](const QString &from, const QString &value, bool user_requested) {
                    if (from != name || value == "Connected" || user_requested)
                        return;
                    const ProtocolData data = TestSupport::await(connection()->GetProperties());
                    const QString stored = data.customData.value("LastConnectionError").toString().trimmed();
                    causes << value + ": " + (value == "Error" && !stored.isEmpty() ? stored : data.lastFailure);
                });
        const auto stopReading = qScopeGuard([reading] { disconnect(reading); });
        if (upFirst) {
            if (!peer->bringBack())
                QF_SKIP_PEER(peerKind + " did not start");
            connection()->Connect();
            QTRY_COMPARE_WITH_TIMEOUT(statusList(), QStringList{"Connected"}, 30000);
            peer->takeAway();
        } else {
            connection()->Connect();
        }
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name, failure) >= failures, 30000);
        if (!told.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(!causes.isEmpty(), 10000);
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(told));
            for (const QString &cause : std::as_const(causes))
                QVERIFY2(pattern.match(cause).hasMatch(), qPrintable(causes.join(u'\n')));
        }
        QVERIFY(peer->bringBack());
        QTRY_COMPARE_WITH_TIMEOUT(statusList().count("Connected"), upFirst ? 2 : 1, 30000);
        QVERIFY(!trying());
        TestSupport::await(connection()->Disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(statusList().endsWith("Disconnected(user)"), 10000);
        QVERIFY(!trying());
    }

    void silentPeerEndsTheAttempt_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("settings"); // "%1" in "Ip" and "Port" stand for the listener's port
        QTest::addColumn<QList<TagData>>("tags");
        QTest::addColumn<QString>("failure"); // the line of the failed attempt, with its code
        QTest::addColumn<int>("boundMs");     // the time-out that ends it
        QTest::addColumn<QStringList>("announced");
        const QVariantMap database{{"Ip", "127.0.0.1"}, {"Port", "%1"}, {"Database", "plant"}, {"User", "operator"},
                                   {"Pass", "pw-4r8Tq"}, {"Timeout", 2000}};
        QVariantMap postgres = database;
        postgres.insert("DbType", "PostgreSQL");
        QVariantMap mariadb = database;
        mariadb.insert("DbType", "MariaDB");
        const QString bad_timeout = QStringLiteral("(code=%1 ").arg(UA_STATUSCODE_BADTIMEOUT);
        QTest::newRow("SQL database, PostgreSQL") << "SQL_DATABASE" << postgres << QList<TagData>()
                                                  << "Failed to connect SQL database (details=dbType=PostgreSQL" << 2000
                                                  << QStringList{"Error"};
        QTest::newRow("SQL database, MariaDB") << "SQL_DATABASE" << mariadb << QList<TagData>()
                                               << "Failed to connect SQL database (details=dbType=MariaDB" << 2000
                                               << QStringList{"Error"};
        // The endpoint request's failure changes no status.
        QTest::newRow("OPC UA client") << "OPC_UA_CLIENT" << QVariantMap{{"Ip", "opc.tcp://127.0.0.1:%1"}}
                                       << QList<TagData>() << "Failed to fetch endpoints " + bad_timeout << 1000
                                       << QStringList();
        // The broker's answer is waited for as long as the keep-alive (5 s at least); before
        // the first connection the client tries again by itself, with no status.
        QTest::newRow("MQTT") << "MQTT" << QVariantMap{{"Ip", "127.0.0.1"}, {"Port", "%1"}}
                              << QList<TagData>{tag("a", {{"Variable", "a"}})}
                              << "MQTT disconnect callback error (code=19 " << 5000 << QStringList();
        // TCP is up: the requests time out.
        QTest::newRow("Modbus TCP client")
            << "MODBUS_TCP_CLIENT"
            << QVariantMap{{"Ip", "127.0.0.1"}, {"Port", "%1"}, {"PollingTime", 100}, {"Timeout", 500}, {"Retries", 0}}
            << QList<TagData>{tag("r", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}})}
            << "Modbus TCP read error (code=5 " << 500 << QStringList{"Connected"};
        QTest::newRow("REST API client, login")
            << "REST_API_CLIENT"
            << QVariantMap{{"Ip", "http://127.0.0.1:%1/api"}, {"AuthType", "Bearer Token"},
                           {"User", "operator@plant.example"}, {"Pass", "login-pw"}, {"Timeout", 1000}}
            << QList<TagData>() << "REST API authentication failed" << 1000 << QStringList{"Disconnected"};
    }
    void silentPeerEndsTheAttempt()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, settings);
        QFETCH(QList<TagData>, tags);
        QFETCH(QString, failure);
        QFETCH(int, boundMs);
        QFETCH(QStringList, announced);
        // Taken by the system, never read by the test: no byte goes back.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (it->toString().contains("%1"))
                *it = it->toString().arg(silent.serverPort());
        }
        // Attempts after the row's time-out, so that none is replaced by the next before it ends.
        ReconnectTiming timing = DriverTestKit::shortSeries();
        timing.steadyMs = boundMs + 10000;
        ProtocolBase *object = create(type, settings, tags, timing);
        QVERIFY(object);
        // The time-outs that are no setting, made as short as the row's.
        QMetaObject::invokeMethod(
            object,
            [object, boundMs] {
                if (auto *ua = qobject_cast<OpcUaClient *>(object))
                    ua->setRequestTimeout(boundMs);
                if (auto *mqtt = qobject_cast<MqttClient *>(object))
                    mqtt->setKeepAliveSeconds(boundMs / 1000);
            },
            Qt::BlockingQueuedConnection);
        object->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        // The ceiling leaves a busy machine its time; a wait that never ends fails it.
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name, failure) >= 1, boundMs + 15000);
        if (announced.isEmpty()) {
            // Whatever the attempt announced was queued before its line reached the disk.
            QCoreApplication::processEvents();
            QCOMPARE(statusList(), QStringList());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(statusList().mid(0, announced.size()), announced, 10000);
        }
        TestSupport::await(connection()->Disconnect());
        QVERIFY(!trying());
    }
};

QTEST_GUILESS_MAIN(TestLatePeers)
#include "tst_late_peers.moc"

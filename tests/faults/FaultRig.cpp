#include "FaultRig.h"

#include <algorithm>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <array>
#include <functional>
#include <limits>

#include "BrokerLog.h"
#include "CuttingProxy.h"
#include "FanOutEnds.h"
#include "HeadlessProgram.h"
#include "HistoryChecker.h"
#include "MariaDbServer.h"
#include "MosquittoBroker.h"
#include "MqttTestPeer.h"
#include "NodeUaServer.h"
#include "PostgresServer.h"
#include "RegisterHistory.h"
#include "RegisterPeer.h"
#include "ServerEnds.h"
#include "TestSupport.h"

namespace {

using Fault = FaultSchedule::Fault;
using Peer = FaultSchedule::Peer;
using Step = FaultSchedule::Step;
using Value = HistoryChecker::Value;
using Entry = HistoryChecker::Entry;

const QString kRegA = QStringLiteral("FaRegA");
const QString kRegB = QStringLiteral("FaRegB");
const QString kStore = QStringLiteral("FaStore");
const QString kUa = QStringLiteral("FaUa");
const QString kMqtt = QStringLiteral("FaMqtt");
const QString kProgramId = QStringLiteral("fa-program");
const QString kObserverId = QStringLiteral("fa-observer");
const QString kOutsideId = QStringLiteral("fa-outside");
const QString kTopic = QStringLiteral("fa/t");
const QString kLabel = QStringLiteral("ns=1;s=Label");
const QString kTable = QStringLiteral("flow");
// OPC UA as a source: a node of the OPC UA server (its initial value at each start is "7"),
// its values set by the rig, routed to a table of their own.
const QString kSourceNode = QStringLiteral("ns=1;s=Count");
const QString kSourceInitial = QStringLiteral("7");
const QString kUaTable = QStringLiteral("uaflow");
constexpr int kSourceBase = 1000;     // texts of the values set: above the initial one
// The program samples a node once a second: a value set every 75 ticks of the flow (1.5 s)
// is held long enough to be taken.
constexpr int kSourceEveryTicks = 75;
// A value set this close before a fault on the source's way may be lost with it.
constexpr int kSourceMarginMs = 2000;
// Texts of the other MQTT client's new values: above every register's.
constexpr int kOutsideBase = 30000;
constexpr int kStartMs = 120000;
constexpr int kSettleMs = 60000;

QJsonObject modbusClient(quint16 port, const QString &tag, const QJsonArray &links, int buffer_size)
{
    return FaultRig::connection("MODBUS_TCP_CLIENT",
                      {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"PollingTime", 20}, {"Timeout", 1000},
                       {"Retries", 0}, {"Type", 1}},
                      tag, {{"Address", 0}, {"Id", 1}, {"RegisterType", 4}}, links, buffer_size);
}

// "Values dropped" counts by connection and reason from the program's event logs.
HistoryChecker::Counts droppedCounts(const QString &logs_dir)
{
    static const QRegularExpression pair(QStringLiteral("\\b(\\w+)=(\\d+)"));
    HistoryChecker::Counts counts;
    for (const QString &name :
         {kRegA, kRegB, kStore, kUa, kMqtt, FanOutEnds::kRest, FanOutEnds::kTcp, ServerEnds::kModbus, ServerEnds::kUa}) {
        const QDir dir(QDir(logs_dir).filePath(QStringLiteral("protocols/phex_") + QString::fromLatin1(name.toUtf8().toHex())));
        for (const QString &file_name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(file_name));
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                continue;
            for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
                const qsizetype at = line.indexOf(QLatin1String("code=VALUES_DROPPED"));
                if (at < 0)
                    continue;
                for (auto it = pair.globalMatch(line.mid(at)); it.hasNext();) {
                    const auto match = it.next();
                    const QString reason = match.captured(1);
                    if (reason != QLatin1String("dropped") && reason != QLatin1String("total"))
                        counts[name][reason] += match.captured(2).toLongLong();
                }
            }
        }
    }
    return counts;
}

} // namespace

QJsonObject FaultRig::link(const QString &protocol, const QString &tag)
{
    return QJsonObject{{"DestinationProtocol", protocol}, {"DestinationTag", tag}, {"ScriptConfig", QJsonObject()}};
}

QJsonObject FaultRig::connection(const QString &type, const QJsonObject &settings, const QString &tag,
                                 const QJsonObject &tag_data, const QJsonArray &links, int buffer_size)
{
    QJsonObject all = settings;
    all.insert("BufferWhileDisconnected", true);
    all.insert("BufferWhileDisconnectedSize", buffer_size);
    return QJsonObject{{"Type", type},
                       {"Id", ""},
                       {"CustomData", all},
                       {"Tags", QJsonArray{QJsonObject{{"Name", tag}, {"CustomData", tag_data}, {"Links", links}}}}};
}

// One run: its peers, proxies, the program and what happened.
class FaultRig::Run
{
public:
    Run(const FaultSchedule &schedule, SqlTestServer &sql, const QString &program)
        : schedule_(schedule), sql_(sql), program_(program)
    {
    }
    ~Run() { endFaults(); }

    Outcome go();

private:
    QString startPeers();
    QJsonObject configuration() const;
    bool programUp();
    void flowTick();
    void guarded(const std::function<void()> &action);
    void beginAndSchedule(const Step &step);
    void begin(const Step &step);
    void endOf(const Step &step);
    void endFaults();
    void killProgram();
    void stopProgram();
    void startProgram();
    void waitForRun();
    void restartRegister(int index);
    // The proxy between the program and the step's peer.
    CuttingProxy *proxyOf(const Step &step) const;
    // Takes the broker away (killed, or stopped as its service would); brokerBack() brings it
    // back.
    void restartBroker(bool kill);
    void brokerBack();
    void publishOutside(FaultSchedule::Outside kind, bool retained);
    void sqlHold(bool on);
    void endSqlSessions();
    QStringList sqlValues(const QString &table = kTable);
    // OPC UA as a source: sets the node's next value, and the end its values reach.
    void setSource();
    void sourceWayFault(bool begins);
    HistoryChecker::End sourceEnd();
    // A raw TCP peer confirms nothing: what the system had handed to the socket when its
    // connection was cut (the peer stopped, the link cut or losing what it sends) may be lost
    // without a count. The moments of the flow around each cut, and marking r1's values taken
    // then at the TCP peer's end.
    void tcpCut(const Step &step, bool begins);
    void markInFlightAtCut(QList<HistoryChecker::End> &ends) const;
    QList<QPair<qint64, qint64>> tcpCuts_;
    QList<QByteArray> nodeLabelWrites();
    QString brokerLog() const { return earlierLogs_ + broker_->log(); }
    bool settled();
    Outcome judge();
    // The content of value number seq of register index (0 r1, 1 r2).
    int textOf(int index, int seq) const;
    // Sets the register's next value.
    void setNext(int index);
    // Whether the program read value number seq of reg and read again after it.
    static bool readPast(RegisterPeer &reg, int seq);
    // r1 and the ends its values reach: the SQL table, the label it passes them on to.
    struct R1Chain
    {
        HistoryChecker::End reg;
        HistoryChecker::End sql;
        HistoryChecker::End onward;
        QList<Value> taken; // what the program took from r1
    };
    R1Chain r1Chain();
    QElapsedTimer settleClock_;
    void note(const QString &line) { trace_ << QStringLiteral("%1 ms: %2").arg(clock_.elapsed()).arg(line); }

    // The MQTT link's values: r2's by text, the other client's in the order published.
    struct MqttLink
    {
        QList<HistoryChecker::End> ends;
        QStringList lastTexts;
        QString mismatch;
    };
    MqttLink mqttLink(bool at_runtime);
    // Whether the program wrote text to register r2 after the register's last value arose.
    bool closingWritten(const QString &text);

    const FaultSchedule &schedule_;
    SqlTestServer &sql_;
    QString program_;
    QElapsedTimer clock_;
    QStringList trace_;

    RegisterPeer r1_;
    RegisterPeer r2_;
    std::unique_ptr<MosquittoBroker> broker_;
    std::unique_ptr<NodeUaServer> node_;
    std::unique_ptr<CuttingProxy> r1Proxy_, r2Proxy_, sqlProxy_, uaProxy_, mqttProxy_;
    std::unique_ptr<MqttTestPeer> observer_;
    std::unique_ptr<MqttTestPeer> outside_;
    std::unique_ptr<HeadlessProgram> headless_;
    std::unique_ptr<FanOutEnds> fanOut_; // when the schedule fans r1's values out
    std::unique_ptr<ServerEnds> serverEnds_; // when it routes them to the program's servers
    QString earlierLogs_;
    QTemporaryDir brokerStore_; // where a broker that persists keeps what it keeps
    // The source node's values in the order they arose: set by the rig, or the node's initial
    // value at each start of the server. Expected: set while the program surely took the
    // node's changes (the first value set after a fault on the way reached the table, and no
    // fault came within kSourceMarginMs).
    struct SourceValue
    {
        QString text;
        qint64 ms = 0;
        bool expected = false;
    };
    QList<SourceValue> source_;
    int sourceTicks_ = 0;
    bool sourceLive_ = false;   // the program takes the node's changes
    qsizetype sourceProbe_ = -1; // the values from this one on: one arriving shows it does again
    bool brokerReady_ = false;
    bool sqlHeld_ = false;
    // When commits were last held, and when that ended (-1: never, or still held).
    qint64 sqlHeldFrom_ = -1;
    qint64 sqlHeldUntil_ = -1;
    bool sqlStopped_ = false;
    bool brokerDown_ = false;
    int r1Last_ = 1;
    int r2Last_ = 1;
    QList<QByteArray> outsideTexts_; // what the other client published, in order
    QList<bool> outsideRetained_;
    QList<int> outsideAtR2_;         // how many of r2's events came before each was published
    qint64 closingOutside_ = -1; // the closing value's place among the other client's
    QList<std::shared_ptr<QTimer>> timers_;
    QList<qint64> outsideMs_;        // when each was published, on the flow's clock
    // The flow's pace as it went: the registers' last values at moments of the flow.
    struct Pace
    {
        qint64 ms = 0;
        int r1 = 0;
        int r2 = 0;
    };
    QList<Pace> pace_;
    // A run of the program killed: where the registers' events stood, the values that came
    // in its last moments (from these on), and when.
    struct Killed
    {
        int r1At = 0;
        int r2At = 0;
        int r1Late = 0;
        int r2Late = 0;
        qint64 ms = 0;
    };
    QList<Killed> killed_;
    bool programDown_ = false;
    int programStarts_ = 1;
    std::array<bool, 2> registerDown_{};
    bool nodeDown_ = false;
    QStringList stopFailures_; // stops of the program in the flow that did not end by themselves
    // The run of the program that took a value: 0 the last, k the k-th killed.
    int runOf(int event_at, bool r1) const;
    int runAt(qint64 ms) const;
    bool busy_ = false; // a step's start or end is under way
    QMap<int, Step> active_; // the lasting fault under way at each peer
    int deferred_ = 0;  // starts and ends waiting for it
};

FaultRig::FaultRig(QString program) : program_(std::move(program)) {}

FaultRig::~FaultRig() = default;

std::shared_ptr<SqlTestServer> FaultRig::sqlServer(bool maria_db, QString *why)
{
    std::shared_ptr<SqlTestServer> &server = maria_db ? mariaDb_ : postgres_;
    if (!server) {
        if (maria_db)
            // A binary log, for the semi-synchronous wait that holds a commit.
            server = std::make_shared<MariaDbServer>(
                QStringList{"--log-bin", "--server-id=1"},
                QStringList{"GRANT SUPER ON *.* TO '" + MariaDbServer::kUser + "'@'127.0.0.1'"});
        else
            server = std::make_shared<PostgresServer>();
        *why = server->startForTests();
        if (!why->isEmpty()) {
            server.reset();
            return nullptr;
        }
    }
    server->resume();
    if (!server->running())
        *why = server->start();
    return why->isEmpty() ? server : nullptr;
}

FaultRig::Outcome FaultRig::run(const FaultSchedule &schedule)
{
    QString why;
    const std::shared_ptr<SqlTestServer> sql = sqlServer(schedule.mariaDb, &why);
    if (!sql) {
        Outcome outcome;
        outcome.notRun = why;
        return outcome;
    }
    Run run(schedule, *sql, program_);
    return run.go();
}

QString FaultRig::Run::startPeers()
{
    if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
        return missing;
    if (TestSupport::findProgram(QStringLiteral("mosquitto")).isEmpty() && !QFile::exists("/usr/sbin/mosquitto"))
        return QStringLiteral("mosquitto is not installed");
    // The SQL server: no hold left from an earlier run, and a new table whose rows keep the
    // order they were stored in.
    sqlHold(false);
    const bool maria = sql_.productName() == QLatin1String("MariaDB");
    for (const QString &name : {kTable, kUaTable}) {
        const QString table = sql_.quoted(name);
        QString error;
        sql_.query("DROP TABLE IF EXISTS " + table, &error);
        sql_.query("CREATE TABLE " + table
                       + " (sender_protocol VARCHAR(255) NOT NULL,sender_tag VARCHAR(255) NOT NULL,timestamp_utc "
                         "VARCHAR(64) NOT NULL,value VARCHAR(2048) NOT NULL,value_type VARCHAR(64) NOT NULL,"
                       + (maria ? QStringLiteral("qf_seq BIGINT AUTO_INCREMENT PRIMARY KEY) CHARACTER SET utf8mb4")
                                : QStringLiteral("qf_seq BIGSERIAL)")),
                   &error);
        if (!error.isEmpty())
            return QStringLiteral("the table could not be made: ") + error;
    }
    if (QString why = r1_.start(TestSupport::freeTcpPort(), r1Last_, textOf(0, r1Last_)); !why.isEmpty())
        return why;
    if (QString why = r2_.start(TestSupport::freeTcpPort(), r2Last_, textOf(1, r2Last_)); !why.isEmpty())
        return why;
    broker_ = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
    if (schedule_.brokerPersists) {
        // Saved at every change, so that a kill loses nothing it kept.
        broker_->keepPersistence(brokerStore_.path());
        broker_->addConfig("autosave_interval 1\nautosave_on_changes true\n");
    }
    if (!broker_->start())
        return QStringLiteral("mosquitto did not start");
    // A port found free may be taken by another process before the server listens on it:
    // the server then ends at once, and another port is tried.
    for (int attempt = 1;; ++attempt) {
        node_ = std::make_unique<NodeUaServer>(TestSupport::freeTcpPort(), QStringLiteral("fault-ua.invalid"));
        if (node_->start()) {
            source_ << SourceValue{kSourceInitial, 0, false};
            break;
        }
        if (attempt == 3)
            return QStringLiteral("the node-opcua server did not start");
    }
    observer_ = std::make_unique<MqttTestPeer>(broker_->port(), kObserverId.toUtf8());
    outside_ = std::make_unique<MqttTestPeer>(broker_->port(), kOutsideId.toUtf8());
    if (!observer_->subscribe(kTopic.toUtf8()) || !broker_->waitForSubscriptions(kObserverId, 1))
        return QStringLiteral("the observer could not subscribe");
    if (!QTest::qWaitFor([this] { return outside_->online(); }, 10000))
        return QStringLiteral("the other MQTT client could not connect");
    brokerReady_ = true;
    r1Proxy_ = std::make_unique<CuttingProxy>(r1_.port());
    r2Proxy_ = std::make_unique<CuttingProxy>(r2_.port());
    sqlProxy_ = std::make_unique<CuttingProxy>(sql_.port());
    uaProxy_ = std::make_unique<CuttingProxy>(quint16(QUrl(node_->url()).port()));
    mqttProxy_ = std::make_unique<CuttingProxy>(broker_->port());
    // A broker of 3.1.1 only: the proxy answers a version-5 CONNECT as such a broker does.
    mqttProxy_->refuseMqtt5(schedule_.brokerKind == FaultSchedule::BrokerKind::Mqtt311Only);
    for (const auto *proxy : {r1Proxy_.get(), r2Proxy_.get(), sqlProxy_.get(), uaProxy_.get(), mqttProxy_.get()}) {
        if (proxy->port() == 0)
            return QStringLiteral("a proxy could not listen");
    }
    if (schedule_.fanOut) {
        fanOut_ = std::make_unique<FanOutEnds>();
        if (QString why = fanOut_->start(); !why.isEmpty())
            return why;
    }
    if (schedule_.serverEnds) {
        serverEnds_ = std::make_unique<ServerEnds>();
        if (QString why = serverEnds_->prepare(); !why.isEmpty())
            return why;
    }
    return QString();
}

QJsonObject FaultRig::Run::configuration() const
{
    QJsonObject sql_settings = QJsonObject::fromVariantMap(sql_.connectionSettings());
    sql_settings.insert("Ip", "127.0.0.1");
    sql_settings.insert("Port", int(sqlProxy_->port()));
    const int buffer = schedule_.bufferSize;
    QJsonArray r1_links{link(kStore, kTable)};
    QJsonObject more;
    if (fanOut_)
        fanOut_->configure(more, r1_links, buffer);
    if (serverEnds_)
        serverEnds_->configure(more, r1_links, buffer);
    QJsonObject config{
        {kRegA, modbusClient(r1Proxy_->port(), "r1", r1_links, buffer)},
        {kStore, connection("SQL_DATABASE", sql_settings, kTable, QJsonObject(),
                            QJsonArray{link(kRegA, "r1"), link(kUa, "label")}, buffer)},
        {kUa, connection("OPC_UA_CLIENT", {{"Ip", QStringLiteral("opc.tcp://127.0.0.1:%1").arg(uaProxy_->port())}},
                         "label", {{"Variable", kLabel}}, QJsonArray(), buffer)},
        {kRegB, modbusClient(r2Proxy_->port(), "r2", QJsonArray{link(kMqtt, "t")}, buffer)},
        {kMqtt, connection("MQTT", {{"Ip", "127.0.0.1"}, {"Port", QString::number(mqttProxy_->port())}, {"id", kProgramId}},
                           "t", {{"Variable", kTopic}}, QJsonArray{link(kRegB, "r2")}, buffer)},
    };
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        config.insert(it.key(), it.value());
    if (schedule_.uaSource) {
        // The source node is a second tag of the OPC UA connection, its table a second tag of
        // the SQL connection.
        const auto withTag = [&](const QString &name, const QJsonObject &tag) {
            QJsonObject connection = config.value(name).toObject();
            QJsonArray tags = connection.value("Tags").toArray();
            tags.append(tag);
            connection.insert("Tags", tags);
            config.insert(name, connection);
        };
        withTag(kUa, QJsonObject{{"Name", "src"}, {"CustomData", QJsonObject{{"Variable", kSourceNode}}},
                                 {"Links", QJsonArray{link(kStore, kUaTable)}}});
        withTag(kStore, QJsonObject{{"Name", kUaTable}, {"CustomData", QJsonObject()}, {"Links", QJsonArray()}});
    }
    return config;
}

bool FaultRig::Run::programUp()
{
    // Every end has the registers' first values.
    return QTest::qWaitFor(
        [this] {
            return sqlValues().contains(QString::number(textOf(0, r1Last_)))
                && nodeLabelWrites().contains(QByteArray::number(textOf(0, r1Last_)))
                && observer_->received().contains(QByteArray::number(textOf(1, r2Last_)));
        },
        kStartMs);
}

void FaultRig::Run::flowTick()
{
    // A device killed holds no new values until it is back.
    if (!registerDown_[0])
        setNext(0);
    if (!registerDown_[1])
        setNext(1);
    pace_.append(Pace{clock_.elapsed(), r1Last_, r2Last_});
    if (schedule_.uaSource && ++sourceTicks_ % kSourceEveryTicks == 0)
        setSource();
}

void FaultRig::Run::setSource()
{
    // Nothing is set while a fault is under way on the source's way (a hung server would take
    // the values all at once, a program away would never see them).
    if (nodeDown_ || programDown_ || active_.contains(int(Peer::OpcUa)) || active_.contains(int(Peer::Program)))
        return;
    // The table is read only while no SQL fault is under way (a hung server would hold the
    // query).
    if (!sourceLive_ && sourceProbe_ >= 0 && !active_.contains(int(Peer::Sql))) {
        const QStringList stored = sqlValues(kUaTable);
        for (qsizetype i = sourceProbe_; i < source_.size() && !sourceLive_; ++i)
            sourceLive_ = source_.at(i).text != kSourceInitial && stored.contains(source_.at(i).text);
    }
    const QString text = QString::number(kSourceBase + int(source_.size()));
    node_->set(kSourceNode, text);
    if (!sourceLive_ && sourceProbe_ < 0)
        sourceProbe_ = source_.size();
    source_ << SourceValue{text, clock_.elapsed(), sourceLive_};
}

void FaultRig::Run::sourceWayFault(bool begins)
{
    if (!begins) {
        // A value set from now on that arrives shows the program takes the node's changes again.
        sourceProbe_ = -1;
        return;
    }
    sourceLive_ = false;
    sourceProbe_ = -1;
    for (SourceValue &value : source_) {
        if (value.ms >= clock_.elapsed() - kSourceMarginMs)
            value.expected = false;
    }
}

HistoryChecker::End FaultRig::Run::sourceEnd()
{
    // The values are those the server's own record shows it applied (a line sent to a server
    // killed before it read it never arose), with its initial value at each start.
    QSet<QString> applied;
    for (const QJsonObject &set : node_->sets()) {
        if (set.value("node").toString() == kSourceNode)
            applied.insert(set.value("value").toString());
    }
    HistoryChecker::End end;
    end.name = QStringLiteral("SQL uaflow");
    end.connections = {kUa, kStore};
    qint64 seq = 0;
    for (const SourceValue &set : std::as_const(source_)) {
        if (set.text != kSourceInitial && !applied.contains(set.text))
            continue;
        Value value;
        value.source = QStringLiteral("ua");
        value.seq = ++seq;
        value.text = set.text;
        end.catalog[value.text] << value;
        if (set.expected)
            end.expected << value;
    }
    end.entries = HistoryChecker::handedTexts(sqlValues(kUaTable));
    return end;
}

int FaultRig::Run::runOf(int event_at, bool r1) const
{
    for (qsizetype k = 0; k < killed_.size(); ++k) {
        if (event_at < (r1 ? killed_.at(k).r1At : killed_.at(k).r2At))
            return int(k) + 1;
    }
    return 0;
}

int FaultRig::Run::runAt(qint64 ms) const
{
    for (qsizetype k = 0; k < killed_.size(); ++k) {
        if (ms < killed_.at(k).ms)
            return int(k) + 1;
    }
    return 0;
}

void FaultRig::Run::sqlHold(bool on)
{
    const bool postgres = sql_.productName() == QLatin1String("PostgreSQL");
    const QStringList statements = postgres
        ? QStringList{on ? "ALTER SYSTEM SET synchronous_standby_names = 'nobody'"
                         : "ALTER SYSTEM RESET synchronous_standby_names",
                      "SELECT pg_reload_conf()"}
        : (on ? QStringList{"SET GLOBAL rpl_semi_sync_master_timeout = 600000",
                            "SET GLOBAL rpl_semi_sync_master_enabled = ON"}
              : QStringList{"SET GLOBAL rpl_semi_sync_master_enabled = OFF"});
    for (const QString &sql : statements)
        sql_.query(sql);
    if (on && !sqlHeld_)
        sqlHeldFrom_ = clock_.elapsed();
    sqlHeldUntil_ = on ? -1 : clock_.elapsed();
    sqlHeld_ = on;
}

void FaultRig::Run::endSqlSessions()
{
    const bool postgres = sql_.productName() == QLatin1String("PostgreSQL");
    const QList<QVariantList> sessions = sql_.query(
        postgres ? "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()"
                 : "SELECT id FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND user = '"
                       + MariaDbServer::kUser + "'");
    for (const QVariantList &row : sessions)
        sql_.query(QString(postgres ? "SELECT pg_terminate_backend(%1)" : "KILL CONNECTION %1").arg(row.value(0).toString()));
    note(QStringLiteral("ended %1 SQL sessions").arg(sessions.size()));
}

QStringList FaultRig::Run::sqlValues(const QString &name)
{
    if (sqlStopped_)
        return {};
    QStringList values;
    const QString table = sql_.quoted(name);
    for (const QVariantList &row : sql_.query("SELECT value FROM " + table + " ORDER BY qf_seq"))
        values << row.value(0).toString();
    return values;
}

QList<QByteArray> FaultRig::Run::nodeLabelWrites()
{
    QList<QByteArray> values;
    for (const QJsonObject &write : node_->writes()) {
        if (write.value("node").toString() == kLabel)
            values << write.value("value").toVariant().toString().toUtf8();
    }
    return values;
}

void FaultRig::Run::restartBroker(bool kill)
{
    // Nothing the observer was sent is lost with the broker: it has it before the broker goes.
    if (!QTest::qWaitFor(
            [this] {
                return BrokerLog::read(brokerLog(), observer_->received(), kTopic, kProgramId, kObserverId)
                    .mismatch.isEmpty();
            },
            2000))
        note(QStringLiteral("the observer had not got all the broker sent when the broker went"));
    brokerReady_ = false;
    brokerDown_ = true;
    mqttProxy_->hold(true);
    if (kill)
        broker_->kill();
    else
        broker_->stop();
    // Its log is read once it has gone (a new start begins a new one).
    earlierLogs_ += broker_->log();
}

void FaultRig::Run::brokerBack()
{
    if (!brokerDown_)
        return;
    brokerDown_ = false;
    if (!broker_->start()) {
        note(QStringLiteral("the broker did not start again"));
        return;
    }
    // The program reaches the broker only once the observer has subscribed again, so that the
    // observer sees every message it publishes.
    const bool back = QTest::qWaitFor([this] { return observer_->online() && outside_->online(); }, 15000)
        && broker_->waitForSubscriptions(kObserverId, 1);
    mqttProxy_->hold(false);
    brokerReady_ = back;
    note(back ? QStringLiteral("broker back") : QStringLiteral("the observer did not come back"));
}

void FaultRig::Run::publishOutside(FaultSchedule::Outside kind, bool retained)
{
    if (!brokerReady_) {
        note(QStringLiteral("broker away: no outside value"));
        return;
    }
    // The program's own publishes of r2, as the observer saw them so far.
    QList<QByteArray> ours;
    for (const QByteArray &text : observer_->received()) {
        bool number = false;
        if (text.toInt(&number) < kOutsideBase && number)
            ours << text;
    }
    QByteArray text;
    switch (kind) {
    case FaultSchedule::Outside::New:
        text = QByteArray::number(kOutsideBase + int(outsideTexts_.size()) + 1);
        break;
    case FaultSchedule::Outside::Waiting: {
        // The newest value the program took from the register: its write is most likely
        // still on its way.
        const QList<int> taken = r2_.taken();
        text = QByteArray::number(taken.isEmpty() ? textOf(1, r2Last_) : taken.constLast());
        break;
    }
    case FaultSchedule::Outside::Confirmed:
        text = ours.isEmpty() ? QByteArray::number(textOf(1, r2Last_)) : ours.constLast();
        break;
    case FaultSchedule::Outside::Old:
        text = ours.size() > 30 ? ours.at(ours.size() - 30) : (ours.isEmpty() ? QByteArray("1") : ours.constFirst());
        break;
    }
    if (!outside_->publish(kTopic.toUtf8(), text, retained)) {
        note(QStringLiteral("the other client could not publish"));
        return;
    }
    outsideAtR2_ << int(r2_.events().size());
    outsideMs_ << clock_.elapsed();
    outsideTexts_ << text;
    outsideRetained_ << retained;
    note(QStringLiteral("other client published %1 (%2%3)")
             .arg(QString::fromUtf8(text), FaultSchedule::outsideName(kind),
                  retained ? QStringLiteral(", retained") : QString()));
}

void FaultRig::Run::guarded(const std::function<void()> &action)
{
    // A step's start or end waits (a peer starting, a query) with events served: another step
    // due meanwhile waits until it is done, not nested inside it.
    if (busy_) {
        ++deferred_;
        QTimer::singleShot(50, [this, action] {
            --deferred_;
            guarded(action);
        });
        return;
    }
    busy_ = true;
    action();
    busy_ = false;
}

void FaultRig::Run::beginAndSchedule(const Step &step)
{
    // A lasting fault still under way at its peer (its end was held up) ends first.
    const int peer = int(step.peer);
    const bool lasts = step.fault == Fault::Stop || step.fault == Fault::Kill || step.fault == Fault::Hang
        || step.fault == Fault::SocketCut || step.fault == Fault::CommitHeld || step.fault == Fault::Slow
        || step.fault == Fault::Lossy || step.fault == Fault::Refuse;
    if (lasts || step.peer == Peer::Sql) {
        if (active_.contains(peer))
            endOf(active_.take(peer));
    }
    begin(step);
    if (!lasts)
        return;
    active_.insert(peer, step);
    auto ends = std::make_shared<QTimer>();
    ends->setSingleShot(true);
    QObject::connect(ends.get(), &QTimer::timeout, [this, step, peer] {
        guarded([this, step, peer] {
            if (active_.contains(peer) && active_.value(peer) == step)
                endOf(active_.take(peer));
        });
    });
    ends->start(step.durationMs);
    timers_.append(ends);
}

void FaultRig::Run::begin(const Step &step)
{
    if (step.peer == Peer::OpcUa || step.peer == Peer::Program)
        sourceWayFault(true);
    tcpCut(step, true);
    note(QStringLiteral("%1 %2").arg(FaultSchedule::peerName(step.peer), FaultSchedule::faultName(step.fault))
         + (step.peer == Peer::Register ? QStringLiteral(" r%1").arg(step.registerIndex + 1) : QString()));
    RegisterPeer &reg = step.registerIndex == 0 ? r1_ : r2_;
    if (step.fault == Fault::Slow || step.fault == Fault::Lossy) {
        CuttingProxy *proxy = proxyOf(step);
        step.fault == Fault::Slow ? proxy->holdSent() : proxy->dropSent();
        return;
    }
    switch (step.peer) {
    case Peer::Register:
        if (step.fault == Fault::Kill) {
            registerDown_[size_t(step.registerIndex)] = true;
            reg.kill();
            // Values sent to it that it had not set yet never arose.
            const QList<RegisterPeer::Event> events = reg.events();
            for (qsizetype i = events.size() - 1; i >= 0; --i) {
                if (events.at(i).kind == RegisterPeer::Event::Kind::Set) {
                    (step.registerIndex == 0 ? r1Last_ : r2Last_) = events.at(i).seq;
                    break;
                }
            }
        } else if (step.fault == Fault::Hang)
            reg.pause();
        else if (step.fault == Fault::SocketCut) {
            CuttingProxy &proxy = step.registerIndex == 0 ? *r1Proxy_ : *r2Proxy_;
            proxy.hold(true);
            proxy.cut();
        } else if (step.fault == Fault::Burst) {
            for (int i = 0; i < step.count && !registerDown_[size_t(step.registerIndex)]; ++i)
                setNext(step.registerIndex);
        }
        break;
    case Peer::Sql:
        switch (step.fault) {
        case Fault::Stop:
            sqlStopped_ = true;
            sql_.stop();
            break;
        case Fault::Kill:
            sqlStopped_ = true;
            sql_.kill();
            break;
        case Fault::Hang:
            sql_.pause();
            break;
        case Fault::QuickRestart:
            sqlStopped_ = true;
            sql_.restart();
            sqlStopped_ = false;
            break;
        case Fault::SocketCut:
            sqlProxy_->hold(true);
            sqlProxy_->cut();
            break;
        case Fault::CommitHeld:
            sqlHold(true);
            break;
        case Fault::CommitHeldAndSessionEnded: {
            sqlHold(true);
            const bool postgres = sql_.productName() == QLatin1String("PostgreSQL");
            const QString waiting = postgres
                ? "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
                : "SELECT id FROM information_schema.processlist WHERE state LIKE '%semi-sync%'";
            const bool held = QTest::qWaitFor([&] { return !sql_.query(waiting).isEmpty(); }, 5000);
            note(held ? QStringLiteral("a commit waits") : QStringLiteral("no commit came to wait"));
            endSqlSessions();
            sqlHold(false);
            break;
        }
        case Fault::SessionEnded: {
            // Right after a commit: once a new row is there.
            const qsizetype stored = sqlValues().size();
            if (!QTest::qWaitFor([&] { return sqlValues().size() > stored; }, 3000))
                note(QStringLiteral("no new row before the SQL sessions were ended"));
            endSqlSessions();
            break;
        }
        default:
            break;
        }
        break;
    case Peer::OpcUa:
        if (step.fault == Fault::Kill) {
            nodeDown_ = true;
            node_->kill();
        } else if (step.fault == Fault::Hang)
            node_->pause();
        else if (step.fault == Fault::SocketCut) {
            uaProxy_->hold(true);
            uaProxy_->cut();
        }
        break;
    case Peer::Broker:
        switch (step.fault) {
        case Fault::Kill:
            restartBroker(true);
            break;
        case Fault::Stop:
            restartBroker(false);
            break;
        case Fault::QuickRestart:
            restartBroker(false);
            brokerBack();
            break;
        case Fault::Hang:
            broker_->pause();
            break;
        case Fault::SocketCut:
            mqttProxy_->hold(true);
            mqttProxy_->cut();
            break;
        case Fault::Burst:
            for (int i = 0; i < step.count; ++i)
                publishOutside(FaultSchedule::Outside::New, false);
            break;
        case Fault::OutsideValue:
            publishOutside(step.outside, step.retained);
            break;
        default:
            break;
        }
        break;
    case Peer::Program:
        if (step.fault == Fault::Kill)
            killProgram();
        else if (step.fault == Fault::Stop)
            stopProgram();
        break;
    case Peer::Rest:
    case Peer::Tcp:
        fanOut_->begin(step);
        break;
    }
}

void FaultRig::Run::killProgram()
{
    // Its last moments are those before the kill, not before the registers told its end.
    const qint64 killed_at = clock_.elapsed();
    headless_->kill();
    programDown_ = true;
    // The registers tell the end of the program's connections after any read it made.
    const int r1_at = int(r1_.events().size());
    const int r2_at = int(r2_.events().size());
    const auto closed_after = [](RegisterPeer &reg, int at) {
        const QList<RegisterPeer::Event> events = reg.events();
        for (qsizetype i = at; i < events.size(); ++i) {
            if (events.at(i).kind == RegisterPeer::Event::Kind::Closed)
                return true;
        }
        return false;
    };
    if (!QTest::qWaitFor([&] { return closed_after(r1_, r1_at) && closed_after(r2_, r2_at); }, 2000))
        note(QStringLiteral("the registers had not told the end of the killed program's connections"));
    Killed killed;
    killed.ms = clock_.elapsed();
    killed.r1At = int(r1_.events().size());
    killed.r2At = int(r2_.events().size());
    // Its last moments: the two seconds before, in which a count may not have been written;
    // when commits were held meanwhile, from a second before the hold began (the SQL
    // connection's thread, waiting on the commit, cannot write its line).
    qint64 late_from = killed_at - 2000;
    if (sqlHeldFrom_ >= 0 && (sqlHeldUntil_ < 0 || sqlHeldUntil_ >= late_from))
        late_from = qMin(late_from, sqlHeldFrom_ - 1000);
    killed.r1Late = r1Last_;
    killed.r2Late = r2Last_;
    for (const Pace &pace : std::as_const(pace_)) {
        if (pace.ms >= late_from) {
            killed.r1Late = pace.r1;
            killed.r2Late = pace.r2;
            break;
        }
    }
    killed_.append(killed);
}

void FaultRig::Run::stopProgram()
{
    waitForRun();
    const HeadlessProgram::Ended ended = headless_->stop();
    programDown_ = true;
    if (!headless_->endedByItself())
        stopFailures_ << QStringLiteral("a stop of the program in the flow did not end by itself (%1 ms%2)")
                             .arg(ended.ms)
                             .arg(ended.killed ? QStringLiteral(", killed") : QString());
}

void FaultRig::Run::waitForRun()
{
    // A stop asked of a program that has not yet reached its run (its handler of the stop
    // not installed) kills it: a stop waits for the run to begin, as a service manager
    // would wait for the start it asked for.
    if (!QTest::qWaitFor([this] { return headless_->output().count("Headless run started") >= programStarts_; }, 20000))
        note(QStringLiteral("the program's run had not begun when it was stopped"));
}

void FaultRig::Run::startProgram()
{
    if (!programDown_)
        return;
    programDown_ = false;
    ++programStarts_;
    note(headless_->start(configuration()) ? QStringLiteral("program started again")
                                           : QStringLiteral("the program did not start again"));
}

CuttingProxy *FaultRig::Run::proxyOf(const Step &step) const
{
    switch (step.peer) {
    case Peer::Register:
        return step.registerIndex == 0 ? r1Proxy_.get() : r2Proxy_.get();
    case Peer::Sql:
        return sqlProxy_.get();
    case Peer::OpcUa:
        return uaProxy_.get();
    case Peer::Broker:
        return mqttProxy_.get();
    case Peer::Rest:
    case Peer::Tcp:
        return fanOut_->proxy(step.peer);
    case Peer::Program:
        break;
    }
    return nullptr;
}

void FaultRig::Run::endOf(const Step &step)
{
    if (step.peer == Peer::OpcUa || step.peer == Peer::Program)
        sourceWayFault(false);
    if (step.fault == Fault::Slow) {
        proxyOf(step)->releaseSent();
        if (step.peer == Peer::Register)
            (step.registerIndex == 0 ? r1_ : r2_).answersMayBeLate();
        note(QStringLiteral("%1 slow ended").arg(FaultSchedule::peerName(step.peer)));
        return;
    }
    if (step.fault == Fault::Lossy) {
        proxyOf(step)->cut();
        tcpCut(step, false);
        note(QStringLiteral("%1 lossy link cut").arg(FaultSchedule::peerName(step.peer)));
        return;
    }
    switch (step.peer) {
    case Peer::Program:
        startProgram();
        break;
    case Peer::Register:
        if (step.fault == Fault::Kill)
            restartRegister(step.registerIndex);
        else if (step.fault == Fault::Hang)
            (step.registerIndex == 0 ? r1_ : r2_).resume();
        else if (step.fault == Fault::SocketCut)
            (step.registerIndex == 0 ? *r1Proxy_ : *r2Proxy_).hold(false);
        break;
    case Peer::Sql:
        if (step.fault == Fault::Stop || step.fault == Fault::Kill) {
            const QString why = sql_.start();
            sqlStopped_ = !why.isEmpty();
            if (sqlStopped_)
                note(QStringLiteral("the SQL server did not start again: ") + why);
        } else if (step.fault == Fault::Hang) {
            sql_.resume();
        } else if (step.fault == Fault::SocketCut) {
            sqlProxy_->hold(false);
        } else if (step.fault == Fault::CommitHeld) {
            sqlHold(false);
        }
        break;
    case Peer::OpcUa:
        if (step.fault == Fault::Kill) {
            nodeDown_ = false;
            if (node_->start())
                source_ << SourceValue{kSourceInitial, clock_.elapsed(), false};
            else
                note(QStringLiteral("the OPC UA server did not start again"));
        } else if (step.fault == Fault::Hang)
            node_->resume();
        else if (step.fault == Fault::SocketCut)
            uaProxy_->hold(false);
        break;
    case Peer::Broker:
        if (step.fault == Fault::Hang)
            broker_->resume();
        else if (step.fault == Fault::SocketCut)
            mqttProxy_->hold(false);
        else if (step.fault == Fault::Kill || step.fault == Fault::Stop)
            brokerBack();
        break;
    case Peer::Rest:
    case Peer::Tcp:
        fanOut_->end(step);
        break;
    }
    note(QStringLiteral("%1 %2 ended").arg(FaultSchedule::peerName(step.peer), FaultSchedule::faultName(step.fault)));
}

void FaultRig::Run::restartRegister(int index)
{
    if (!registerDown_[size_t(index)])
        return;
    registerDown_[size_t(index)] = false;
    if (const QString why = (index == 0 ? r1_ : r2_).restart(); !why.isEmpty())
        note(QStringLiteral("register r%1 did not start again: %2").arg(index + 1).arg(why));
}

void FaultRig::Run::endFaults()
{
    for (const auto &timer : std::as_const(timers_))
        timer->stop();
    // Slow and lossy links under way end as they would.
    for (const Step &step : std::as_const(active_)) {
        if (step.fault == Fault::Slow) {
            proxyOf(step)->releaseSent();
            if (step.peer == Peer::Register)
                (step.registerIndex == 0 ? r1_ : r2_).answersMayBeLate();
        } else if (step.fault == Fault::Lossy) {
            proxyOf(step)->cut();
            tcpCut(step, false);
        }
    }
    restartRegister(0);
    restartRegister(1);
    if (fanOut_)
        fanOut_->endFaults();
    if (node_ && nodeDown_) {
        nodeDown_ = false;
        if (node_->start())
            source_ << SourceValue{kSourceInitial, clock_.elapsed(), false};
    }
    if (headless_)
        startProgram();
    r1_.resume();
    r2_.resume();
    if (node_)
        node_->resume();
    if (broker_) {
        broker_->resume();
        brokerBack();
    }
    sql_.resume();
    if (sqlStopped_) {
        sqlStopped_ = !sql_.start().isEmpty();
    }
    if (sqlHeld_)
        sqlHold(false);
    for (CuttingProxy *proxy : {r1Proxy_.get(), r2Proxy_.get(), sqlProxy_.get(), uaProxy_.get(), mqttProxy_.get()}) {
        if (proxy)
            proxy->hold(false);
    }
}

bool FaultRig::Run::closingWritten(const QString &text)
{
    const QList<RegisterPeer::Event> events = r2_.events();
    for (qsizetype i = events.size() - 1; i >= 0; --i) {
        if (events.at(i).kind == RegisterPeer::Event::Kind::Set)
            return false;
        if (events.at(i).kind == RegisterPeer::Event::Kind::Write && QString::number(events.at(i).value) == text)
            return true;
    }
    return false;
}

FaultRig::Run::MqttLink FaultRig::Run::mqttLink(bool at_runtime)
{
    MqttLink result;
    const BrokerLog order = BrokerLog::read(brokerLog(), observer_->received(), kTopic, kProgramId, kObserverId);
    result.mismatch = order.mismatch;
    const QList<RegisterPeer::Event> events = r2_.events();
    RegisterHistory r2(QStringLiteral("r2"), events);
    // The broker's messages as values: the other client's matched in the order it published;
    // the program's are r2's values read, told apart by their order (texts come back): each
    // publish is the first value read after the one published before it that has its text
    // (a publish of the text published last is the catch-up's repeat). A value's place in the
    // broker's order is that of its first publish.
    QList<Value> outside;
    HistoryChecker::End topic;
    topic.name = QStringLiteral("broker ") + kTopic;
    topic.ownSource = true;
    topic.connections = {kMqtt};
    qsizetype next_outside = 0;
    QSet<qint64> maybe_seen;
    QList<Entry> entries;
    QMap<int, qint64> first_publish; // r2's values by number: the place of their first publish
    int last_published = 0;
    QString last_published_text;
    for (qsizetype i = 0; i < order.messages.size(); ++i) {
        const BrokerLog::Message &message = order.messages.at(i);
        const QString text = QString::fromUtf8(message.text);
        Entry entry;
        if (message.author == kOutsideId) {
            while (next_outside < outsideTexts_.size() && outsideTexts_.at(next_outside) != message.text)
                ++next_outside;
            Value value;
            value.source = QStringLiteral("outside");
            value.seq = next_outside++;
            value.text = text;
            value.rank = i;
            // Sent to it and not followed by a word of its session: it may not have seen it.
            value.unseen = at_runtime ? !message.toProgram : !message.seenByProgram;
            if (message.toProgram && !message.seenByProgram)
                maybe_seen.insert(value.seq);
            if (value.seq == closingOutside_) {
                // It arose after every value of the register; the program took it when it
                // wrote it to the register.
                value.rank = std::numeric_limits<qint64>::max() / 2;
                if (closingWritten(text)) {
                    value.unseen = false;
                    maybe_seen.remove(value.seq);
                }
            }
            outside << value;
            entry.kind = Entry::Kind::Arose;
            entry.value = value;
        } else if (message.author == kProgramId) {
            entry.kind = Entry::Kind::Handed;
            entry.value.text = text; // any value of its text
            if (text != last_published_text) {
                for (const Value &value : r2.read().value(text)) {
                    if (value.seq > last_published) {
                        last_published = int(value.seq);
                        first_publish.insert(last_published, i);
                        break;
                    }
                }
                last_published_text = text;
            }
        } else {
            continue;
        }
        entries << entry;
    }
    const auto ranked = [&](Value value) {
        if (value.source == QLatin1String("r2"))
            value.rank = first_publish.value(int(value.seq), -1);
        return value;
    };
    // What a write of a text may be: r2's values read (the register's own first), then the
    // other client's in the order it published them.
    QHash<QString, QList<Value>> catalog;
    for (auto it = r2.read().cbegin(); it != r2.read().cend(); ++it) {
        for (const Value &value : it.value())
            catalog[it.key()] << ranked(value);
    }
    for (const Value &value : std::as_const(outside))
        catalog[value.text] << value;
    topic.entries = entries;
    topic.catalog = catalog;
    // The value that arose last: of the first publishes of the program's values and the other
    // client's values the program saw, the one placed last (the closing value of the other
    // client arose after every value of the register); and any of the other client's placed
    // after it that the program may have seen.
    QList<QPair<qint64, Value>> candidates;
    for (auto it = first_publish.cbegin(); it != first_publish.cend(); ++it)
        candidates.append({it.value(), ranked(r2.value(it.key()))});
    for (const Value &value : std::as_const(outside)) {
        if (!value.unseen || maybe_seen.contains(value.seq))
            candidates.append({value.rank, value});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (qsizetype i = candidates.size() - 1; i >= 0; --i) {
        const Value &value = candidates.at(i).second;
        result.lastTexts << value.text;
        if (!(value.source == QLatin1String("outside") && maybe_seen.contains(value.seq)))
            break;
    }
    // r2: what arose there and what the program wrote to it.
    HistoryChecker::End reg;
    reg.name = QStringLiteral("register r2");
    reg.ownSource = true;
    // The other client's values come to r2 through the topic's connection, which counts those
    // the broker's order puts before a write of r2's (overtaken there, never routed on).
    reg.connections = {kRegB, kMqtt};
    reg.entries = r2.entries();
    for (Entry &entry : reg.entries) {
        if (entry.kind == Entry::Kind::Arose)
            entry.value = ranked(entry.value);
    }
    reg.catalog = catalog;
    // The other client's values came to r2 as they were published: where r2 then stood.
    const QList<int> &entry_at_event = r2.entryAtEvent();
    for (Value &value : outside) {
        const int at_event = value.seq < outsideAtR2_.size() ? outsideAtR2_.at(value.seq) : -1;
        value.heldAt = at_event >= 0 ? entry_at_event.value(qMin(at_event, int(events.size())), -1) : -1;
    }
    // What must reach each end, from the peers' own records: the register's values the
    // program took (as the register saw them read: an answer cut off may not have arrived),
    // the other client's values it could see (as the broker's log has them).
    for (const RegisterPeer::Taken &read : r2_.takenAt()) {
        Value value = ranked(r2.value(read.seq));
        value.run = runOf(read.at, false);
        value.late = value.run > 0 && read.seq > killed_.at(value.run - 1).r2Late;
        topic.expected << value;
    }
    // A register value the program never published needs no publish when the topic held its
    // text while it was the register's newest (another client published that text then):
    // after the first publish of the register's value before it, before that of any later one.
    for (Value &value : topic.expected) {
        if (value.rank >= 0)
            continue;
        qsizetype from = 0;
        qsizetype to = entries.size();
        for (auto it = first_publish.cbegin(); it != first_publish.cend(); ++it) {
            if (it.key() < value.seq)
                from = qMax(from, it.value() + 1);
            else
                to = qMin(to, it.value());
        }
        for (qsizetype i = from; i < to; ++i) {
            if (entries.at(i).kind == Entry::Kind::Arose && entries.at(i).value.text == value.text) {
                value.heldAt = int(i) + 1;
                break;
            }
        }
    }
    for (Value value : std::as_const(outside)) {
        if (value.unseen)
            continue;
        const qint64 published = value.seq < outsideMs_.size() ? outsideMs_.at(value.seq) : -1;
        value.run = published >= 0 ? runAt(published) : 0;
        value.late = value.run > 0 && published >= killed_.at(value.run - 1).ms - 2000;
        reg.expected << value;
    }
    result.ends = {reg, topic};
    return result;
}

void FaultRig::Run::tcpCut(const Step &step, bool begins)
{
    // From a second before the cut (what the socket and the proxy may still hold) to half a
    // second after it (a write made before the system heard of it); a lossy link from its
    // start to its cut.
    constexpr qint64 kBeforeMs = 1000;
    constexpr qint64 kAfterMs = 500;
    if (step.peer != Peer::Tcp)
        return;
    const qint64 now = clock_.elapsed();
    if (begins && (step.fault == Fault::Stop || step.fault == Fault::SocketCut || step.fault == Fault::Lossy))
        tcpCuts_.append({now - kBeforeMs, now + kAfterMs});
    else if (!begins && step.fault == Fault::Lossy && !tcpCuts_.isEmpty())
        tcpCuts_.last().second = now + kAfterMs;
}

void FaultRig::Run::markInFlightAtCut(QList<HistoryChecker::End> &ends) const
{
    // The r1 values that arose within each span: the flow's pace tells which.
    const auto r1At = [this](qint64 ms) {
        for (const Pace &pace : pace_) {
            if (pace.ms >= ms)
                return pace.r1;
        }
        return r1Last_;
    };
    for (HistoryChecker::End &end : ends) {
        if (end.name != FanOutEnds::kTcpEnd)
            continue;
        for (const auto &[from, to] : std::as_const(tcpCuts_)) {
            const int first = r1At(from);
            const int last = r1At(to);
            for (Value &value : end.expected) {
                if (value.seq >= first && value.seq <= last)
                    value.inFlightAtCut = true;
            }
        }
    }
}

FaultRig::Run::R1Chain FaultRig::Run::r1Chain()
{
    R1Chain chain;
    const RegisterHistory r1(QStringLiteral("r1"), r1_.events());
    chain.reg.name = QStringLiteral("register r1");
    chain.reg.connections = {kRegA};
    chain.reg.entries = r1.entries();
    chain.reg.catalog = r1.read();
    // What must reach the ends: the values the program took from r1, as the register saw them
    // read, never what the program says it took.
    for (const RegisterPeer::Taken &read : r1_.takenAt()) {
        Value value = r1.value(read.seq);
        value.run = runOf(read.at, true);
        value.late = value.run > 0 && read.seq > killed_.at(value.run - 1).r1Late;
        chain.taken << value;
    }
    const auto handedEnd = [&](const QString &name, const QStringList &texts, const QStringList &connections) {
        HistoryChecker::End end;
        end.name = name;
        end.connections = connections;
        end.expected = chain.taken;
        end.catalog = r1.read();
        end.entries = HistoryChecker::handedTexts(texts); // any value of r1 read with each text
        return end;
    };
    QStringList label;
    for (const QByteArray &text : nodeLabelWrites())
        label << QString::fromUtf8(text);
    // A row is stored once: no catch-up stores the last value again. A program started
    // again begins from the register's value as it reads it then, and stores it once more.
    chain.sql = handedEnd(QStringLiteral("SQL flow"), sqlValues(), {kStore});
    chain.sql.catchUp = std::any_of(schedule_.steps.cbegin(), schedule_.steps.cend(), [](const FaultSchedule::Step &step) {
        return step.peer == FaultSchedule::Peer::Program;
    });
    // The label is written what was stored: a value lost before its row is counted there.
    chain.onward = handedEnd(QStringLiteral("OPC UA label"), label, {kStore, kUa});
    chain.onward.upstream = chain.sql.name;
    return chain;
}

int FaultRig::Run::textOf(int index, int seq) const
{
    return FaultSchedule::textOf(schedule_.values.at(size_t(index)), seq);
}

void FaultRig::Run::setNext(int index)
{
    int &last = index == 0 ? r1Last_ : r2Last_;
    ++last;
    (index == 0 ? r1_ : r2_).set(last, textOf(index, last));
}

bool FaultRig::Run::readPast(RegisterPeer &reg, int seq)
{
    // A read of it, and one after it on the same connection.
    const QList<RegisterPeer::Event> events = reg.events();
    bool read = false;
    for (const RegisterPeer::Event &event : events) {
        if (event.kind == RegisterPeer::Event::Kind::Closed)
            read = false;
        else if (event.kind == RegisterPeer::Event::Kind::Read && read)
            return true;
        else if (event.kind == RegisterPeer::Event::Kind::Read && event.seq == seq)
            read = true;
    }
    return false;
}

bool FaultRig::Run::settled()
{
    // Checked a few times a second: it reads every end's history.
    if (settleClock_.isValid() && settleClock_.elapsed() < 250)
        return false;
    settleClock_.start();
    // r1's last value read by the program; the last value it took is what the SQL table and
    // the label hold, as their writes read (texts come back).
    if (r1_.holdsSeq() != r1Last_ || !readPast(r1_, r1Last_))
        return false;
    const R1Chain chain = r1Chain();
    if (chain.taken.isEmpty())
        return false;
    const QString last = chain.taken.constLast().key();
    QList<HistoryChecker::End> ends{chain.sql, chain.onward};
    if (fanOut_)
        ends << fanOut_->ends(chain.reg.catalog, chain.taken, kRegA);
    for (const HistoryChecker::End &end : std::as_const(ends)) {
        if (HistoryChecker::finalValue(end).key() != last)
            return false;
    }
    // A server read now and then shows the last value's text.
    if (serverEnds_) {
        for (const HistoryChecker::End &end : serverEnds_->ends(chain.reg.catalog, chain.taken.constLast(), kRegA)) {
            if (HistoryChecker::finalText(end) != chain.taken.constLast().text)
                return false;
        }
    }
    if (schedule_.uaSource) {
        // The table holds the node's last value.
        const HistoryChecker::End source = sourceEnd();
        Value last;
        for (const QList<Value> &values : source.catalog) {
            for (const Value &value : values) {
                if (value.seq > last.seq)
                    last = value;
            }
        }
        if (HistoryChecker::finalText(source) != last.text)
            return false;
    }
    const MqttLink link = mqttLink(true);
    const QString reg = HistoryChecker::finalText(link.ends.at(0));
    const QString topic = HistoryChecker::finalText(link.ends.at(1));
    return reg == topic && link.lastTexts.contains(reg);
}

FaultRig::Outcome FaultRig::Run::judge()
{
    Outcome outcome;
    const R1Chain chain = r1Chain();
    const HistoryChecker::End &reg = chain.reg;
    const HistoryChecker::End &sql = chain.sql;
    const HistoryChecker::End &onward = chain.onward;
    const MqttLink mqtt = mqttLink(false);
    if (!mqtt.mismatch.isEmpty())
        outcome.notRun = QStringLiteral("the broker's order could not be read: ") + mqtt.mismatch;
    QList<HistoryChecker::End> ends{reg, sql, onward, mqtt.ends.at(0), mqtt.ends.at(1)};
    if (fanOut_)
        ends << fanOut_->ends(reg.catalog, chain.taken, kRegA);
    markInFlightAtCut(ends);
    if (serverEnds_ && !chain.taken.isEmpty())
        ends << serverEnds_->ends(reg.catalog, chain.taken.constLast(), kRegA);
    if (schedule_.uaSource)
        ends << sourceEnd();
    const QList<HistoryChecker::TwoWay> links{{reg.name, sql.name, {QString::number(textOf(0, r1Last_))}},
                                              {mqtt.ends.at(0).name, mqtt.ends.at(1).name, mqtt.lastTexts}};
    const HistoryChecker::Counts counts = droppedCounts(headless_->logsDir());
    const HistoryChecker::Verdict verdict = HistoryChecker::judge(ends, links, counts);
    outcome.failures = verdict.failures;
    for (const QString &line : verdict.notes)
        trace_ << QStringLiteral("counts: ") + line;
    outcome.failures << stopFailures_;
    if (!headless_->endedByItself())
        outcome.failures << QStringLiteral("the program's stop did not end by itself (a signal, or not within 20 s): ")
                                + QString::fromLocal8Bit(headless_->output().right(1500));
    outcome.values = r1Last_ + r2Last_ + int(outsideTexts_.size());
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        QStringList reasons;
        for (auto reason = it->cbegin(); reason != it->cend(); ++reason)
            reasons << QStringLiteral("%1=%2").arg(reason.key()).arg(reason.value());
        trace_ << QStringLiteral("dropped at %1: %2").arg(it.key(), reasons.join(u' '));
    }
    // Each end's history ("+" a value that arose there), whole when a promise was broken.
    for (const HistoryChecker::End &end : ends) {
        QStringList shown;
        for (const Entry &entry : end.entries)
            shown << (entry.kind == Entry::Kind::Arose ? QStringLiteral("+") : QString()) + entry.value.text;
        const qsizetype from = outcome.failures.isEmpty() ? qMax<qsizetype>(0, shown.size() - 60) : 0;
        trace_ << QStringLiteral("%1 (%2 entries, %3 expected): %4")
                      .arg(end.name)
                      .arg(end.entries.size())
                      .arg(end.expected.size())
                      .arg(shown.mid(from).join(u' '));
    }
    outcome.trace = trace_;
    return outcome;
}

FaultRig::Outcome FaultRig::Run::go()
{
    clock_.start();
    trace_ = schedule_.describe();
    Outcome outcome;
    outcome.notRun = startPeers();
    if (!outcome.notRun.isEmpty())
        return outcome;
    headless_ = std::make_unique<HeadlessProgram>(program_);
    if (!headless_->start(configuration())) {
        outcome.notRun = QStringLiteral("the program did not start");
        return outcome;
    }
    if (serverEnds_)
        serverEnds_->startReading();
    if (!programUp()) {
        outcome.failures << QStringLiteral("the program did not reach every peer within %1 s").arg(kStartMs / 1000);
        outcome.trace = trace_;
        outcome.trace << QString::fromLocal8Bit(headless_->output().right(3000));
        return outcome;
    }
    note(QStringLiteral("values flow"));
    clock_.restart();
    QTimer flow;
    QObject::connect(&flow, &QTimer::timeout, [this] { flowTick(); });
    flow.start(1000 / schedule_.perSecond);
    for (const Step &step : schedule_.steps) {
        auto starts = std::make_shared<QTimer>();
        starts->setSingleShot(true);
        QObject::connect(starts.get(), &QTimer::timeout, [this, step] { guarded([this, step] { beginAndSchedule(step); }); });
        starts->start(qMax(0, step.atMs - int(clock_.elapsed())));
        timers_.append(starts);
    }

    if (!QTest::qWaitFor([this] { return clock_.elapsed() >= schedule_.flowMs; }, schedule_.flowMs + 60000))
        note(QStringLiteral("the flow's time had not passed at its bound"));
    flow.stop();
    note(QStringLiteral("the flow ends at r1=%1 r2=%2").arg(r1Last_).arg(r2Last_));
    // Faults still under way run their course.
    int longest = 0;
    for (const Step &step : schedule_.steps)
        longest = qMax(longest, step.atMs + step.durationMs);
    if (!QTest::qWaitFor([&] { return clock_.elapsed() >= longest && !busy_ && deferred_ == 0; }, longest + 120000))
        note(QStringLiteral("faults still under way at their bound"));
    endFaults();
    if (schedule_.closeWithOutside) {
        // Once the program has read the register's last value and the broker has its publish
        // (when it was a change for the program), what the other client publishes arose after
        // every value of the register (a publish of the program landing after it would place
        // the register's value last).
        if (!QTest::qWaitFor([this] { return readPast(r2_, r2Last_); }, kSettleMs))
            note(QStringLiteral("the program did not take the register's last value"));
        const QList<RegisterPeer::Taken> taken = r2_.takenAt();
        if (!taken.isEmpty() && taken.constLast().seq == r2Last_) {
            const QString last = QStringLiteral("r2#%1").arg(r2Last_);
            if (!QTest::qWaitFor([&] { return HistoryChecker::handed(mqttLink(true).ends.at(1), last); }, kSettleMs))
                note(QStringLiteral("the broker had no publish of the register's last value"));
        }
        closingOutside_ = outsideTexts_.size();
        publishOutside(schedule_.closing, false);
        if (schedule_.closeCutMs >= 0 && closingOutside_ < outsideTexts_.size()) {
            // Cut once the program has handed it on (a text it holds already is not written).
            const QString text = QString::fromUtf8(outsideTexts_.at(closingOutside_));
            if (!QTest::qWaitFor([&] { return closingWritten(text); }, 2000))
                note(QStringLiteral("the program had not handed the closing text on before the cut"));
            QTest::qWait(schedule_.closeCutMs);
            mqttProxy_->cut();
            note(QStringLiteral("broker socket cut"));
        }
    }
    note(QStringLiteral("settling"));
    const bool settled_in_time = QTest::qWaitFor([this] { return settled(); }, kSettleMs);
    note(settled_in_time ? QStringLiteral("settled") : QStringLiteral("not settled"));
    waitForRun();
    headless_->stop();
    note(QStringLiteral("program stopped"));
    outcome = judge();
    return outcome;
}

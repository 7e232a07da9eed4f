/*
 * Runs two readers against the program's own Modbus TCP and OPC UA servers and keeps, for each,
 * the changes in the text it read. A QTimer drives the Qt Modbus master one request at a time and
 * reconnects while the link is down. A node child process streams JSON lines that readWatcher()
 * parses. Each Reader treats a connection's leading empty readings as no value, and ends()
 * packages both histories as sampled HistoryChecker ends.
 */
#include "ServerEnds.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QModbusTcpClient>
#include <QVariant>

#include "FaultRig.h"
#include "TestSupport.h"

using Value = HistoryChecker::Value;

const QString ServerEnds::kModbus = QStringLiteral("FaSrvModbus");
const QString ServerEnds::kUa = QStringLiteral("FaSrvUa");

namespace {

const QString kModbusTag = QStringLiteral("m");
const QString kUaTag = QStringLiteral("u");
const QString kNode = QStringLiteral("ns=1;s=FaOut");
constexpr int kUnit = 1;
constexpr int kEveryMs = 20;       // each reader reads this often
constexpr int kReconnectMs = 200;  // a master whose server is away tries again this often

QString watcherFolder()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/opcua/node_client");
}

} // namespace

void ServerEnds::Reader::saw(const QString &text, const QString &empty)
{
    // Example: a new connection reads 0, 0, 41. The zeros only set showsNothing, and then 41 is
    // recorded; a later 0 on the same connection is recorded as a real text.
    if (fresh && text == empty) {
        showsNothing = true;
        return;
    }
    fresh = false;
    showsNothing = false;
    // Repeats collapse: readings 41, 41, 42 give the entries 41 and 42.
    if (texts.isEmpty() || texts.constLast() != text)
        texts << text;
}

QStringList ServerEnds::Reader::shown(const QString &empty) const
{
    // A server the program has handed nothing since it began again shows its empty text.
    if (showsNothing && (texts.isEmpty() || texts.constLast() != empty))
        return texts + QStringList{empty};
    return texts;
}

ServerEnds::ServerEnds()
{
    poll_.setInterval(kEveryMs);
    QObject::connect(&poll_, &QTimer::timeout, [this] { poll(); });
    watcher_.setWorkingDirectory(watcherFolder());
    // Separate channels keep node's stderr out of the JSON lines read from stdout.
    watcher_.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&watcher_, &QProcess::readyReadStandardOutput, &watcher_, [this] { readWatcher(); });
}

ServerEnds::~ServerEnds()
{
    poll_.stop();
    if (master_) {
        // Dropping all of the master's signal connections first keeps the stateChanged handler
        // from running during teardown.
        master_->disconnect();
        master_->disconnectDevice();
    }
    watcher_.kill();
    watcher_.waitForFinished(10000);
}

QString ServerEnds::prepare()
{
    if (!QFileInfo::exists(watcherFolder() + QStringLiteral("/node_modules/node-opcua-client")))
        return QStringLiteral("node-opcua-client is not installed in %1 (run scripts/install-deps.sh, or set "
                              "QF_SOURCE_DIR to the source tree)")
            .arg(watcherFolder() + QStringLiteral("/node_modules"));
    if (!pki_.isValid())
        return QStringLiteral("no folder for the OPC UA reader's certificates");
    modbusPort_ = TestSupport::freeTcpPort();
    uaPort_ = TestSupport::freeTcpPort();
    if (modbusPort_ == 0 || uaPort_ == 0 || modbusPort_ == uaPort_)
        return QStringLiteral("no free ports for the program's servers");
    return QString();
}

void ServerEnds::configure(QJsonObject &config, QJsonArray &r1_links, int buffer_size) const
{
    config.insert(kModbus, FaultRig::connection("MODBUS_TCP_SERVER",
                                                {{"Ip", "127.0.0.1"}, {"Port", QString::number(modbusPort_)},
                                                 {"id", kUnit}, {"Holdings", 10}},
                                                kModbusTag, {{"RegisterType", 4}, {"Address", 0}}, QJsonArray(),
                                                buffer_size));
    config.insert(kUa, FaultRig::connection("OPC_UA_SERVER", {{"Ip", "127.0.0.1"}, {"Port", QString::number(uaPort_)}},
                                            kUaTag, {{"Variable", kNode}}, QJsonArray(), buffer_size));
    // These links are what carry r1's values to both servers.
    r1_links.append(FaultRig::link(kModbus, kModbusTag));
    r1_links.append(FaultRig::link(kUa, kUaTag));
}

void ServerEnds::startReading()
{
    master_ = std::make_unique<QModbusTcpClient>();
    master_->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    master_->setConnectionParameter(QModbusDevice::NetworkPortParameter, int(modbusPort_));
    // With no retries, an unanswered request fails after one second, and its finished handler
    // clears asking_.
    master_->setTimeout(1000);
    master_->setNumberOfRetries(0);
    // A new connection has read nothing of what the server holds now.
    QObject::connect(master_.get(), &QModbusDevice::stateChanged, master_.get(), [this](QModbusDevice::State state) {
        // Any drop, including a failed connect, marks the next readings as a new connection's.
        if (state == QModbusDevice::UnconnectedState)
            modbus_.fresh = true;
    });
    poll_.start();
    // watch.js is given the endpoint, the node id, the certificate folder and the read interval in
    // ms.
    watcher_.start(TestSupport::findProgram(QStringLiteral("node")),
                   {QStringLiteral("watch.js"), QStringLiteral("opc.tcp://127.0.0.1:%1").arg(uaPort_), kNode, pki_.path(),
                    QString::number(kEveryMs)});
}

void ServerEnds::poll()
{
    if (master_->state() == QModbusDevice::UnconnectedState) {
        // tried_ is invalid before the first try, so the first poll connects at once; after that
        // it tries at most every kReconnectMs.
        if (!tried_.isValid() || tried_.elapsed() >= kReconnectMs) {
            tried_.start();
            // A request from the lost connection must not keep holding back reads on the new one.
            asking_ = false;
            master_->connectDevice();
        }
        return;
    }
    // While connecting, or with a request still out, the tick is skipped, so at most one read is
    // in flight.
    if (master_->state() != QModbusDevice::ConnectedState || asking_)
        return;
    QModbusReply *reply = master_->sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, 1), kUnit);
    if (!reply)
        return;
    // A reply that is already finished will not emit finished after the connect, so it is only
    // deleted.
    if (reply->isFinished()) {
        reply->deleteLater();
        return;
    }
    asking_ = true;
    QObject::connect(reply, &QModbusReply::finished, reply, [this, reply] {
        asking_ = false;
        // Only a good one-register answer counts; errors and timeouts record nothing. 0 is this
        // server's empty text.
        if (reply->error() == QModbusDevice::NoError && reply->result().valueCount() == 1)
            modbus_.saw(QString::number(reply->result().value(0)), QStringLiteral("0"));
        reply->deleteLater();
    });
}

void ServerEnds::readWatcher()
{
    pending_ += watcher_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        // node-opcua prints lines of its own: only the reader's objects count.
        const QJsonObject line = QJsonDocument::fromJson(pending_.left(end)).object();
        pending_.remove(0, end + 1);
        // A session line starts a new connection for the reader.
        if (line.contains(QStringLiteral("session")))
            ua_.fresh = true;
        else if (line.contains(QStringLiteral("value")))
            ua_.saw(line.value(QStringLiteral("value")).toString(), QString());
    }
}

QList<HistoryChecker::End> ServerEnds::ends(const QHash<QString, QList<Value>> &catalog, const Value &last,
                                            const QString &source) const
{
    // Each end is sampled: its entries are the texts read, matched to r1's values through catalog,
    // and it must finish on last.
    const auto end = [&](const QString &name, const QString &connection, const QStringList &texts) {
        HistoryChecker::End end;
        end.name = name;
        end.sampled = true;
        end.connections = {source, connection};
        end.expected = {last};
        end.catalog = catalog;
        end.entries = HistoryChecker::handedTexts(texts);
        return end;
    };
    return {end(QStringLiteral("program's Modbus server"), kModbus, modbus_.shown(QStringLiteral("0"))),
            end(QStringLiteral("program's OPC UA server"), kUa, ua_.shown(QString()))};
}

// A destination slower than its source, case by case, at a small scale (the flow limits are
// set small) through real peers on 127.0.0.1: mosquitto brokers, a Modbus server that counts
// up at every read, the pymodbus server, the program's own Modbus server, a TCP peer and a
// pseudo-terminal that never read, an HTTP service that answers slowly, and a node-opcua
// server that answers writes slowly. Per case: no queue of a connection grows past its
// limit, the "Values dropped" lines count exactly the values taken in and not delivered
// (where a count is only an upper bound, "unconfirmed_at_most", the loss lies between the
// exact count and it), what is delivered keeps its order, a stalled broker's topic ends on
// the source's last value, and the stop ends, with no error line of another kind. Values
// with nowhere to go (no variable, no register, no destination) are counted the same way,
// and a held socket source stopped with a line half read takes in nothing more.
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CountingModbusServer.h"
#include "DriverTestKit.h"
#include "HttpTestServer.h"
#include "ModbusTestKit.h"
#include "MosquittoBroker.h"
#include "MqttClient.h"
#include "MqttTestPeer.h"
#include "NodeUaServer.h"
#include "PendingEchoes.h"
#include "ProtocolManager.h"
#include "RestApiClient.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "WorkerThread.h"

namespace {

FlowLimits smallLimits()
{
    FlowLimits limits;
    limits.inboxValues = 30;
    limits.inboxHoldMark = 8;
    limits.scriptRuns = 4;
    limits.peerQueueValues = 4;
    limits.peerQueueBytes = 4096;
    limits.receivedQueueBytes = 64 * 1024;
    return limits;
}

// Values the sources send are numbers padded to this many digits (where the source takes
// text), so that a few hundred of them fill the system's socket buffers.
constexpr int kPaddedDigits = 200;
// The destination topic is long for the same reason.
const QByteArray kOutTopic = "out/" + QByteArray(600, 'x');
// The broker's own limits would drop messages; here only the program's drops are looked at.
const QByteArray kBrokerLimits = "max_queued_messages 0\nmax_inflight_messages 0\nmax_queued_bytes 0\n";
// Values a source sends where they cannot go.
constexpr int kLost = 5;

QByteArray padded(qint64 n, int digits)
{
    return QByteArray::number(n).rightJustified(digits, '0');
}

// The numbers a peer received.
QList<qint64> numbers(const QList<QByteArray> &payloads)
{
    QList<qint64> values;
    for (const QByteArray &payload : payloads)
        values.append(payload.toLongLong());
    return values;
}

// Into arrived, the numbers the subscriber received from the destination client_id, once the
// destination has stopped. A marker sent once the broker has read the destination's
// connection to its end comes after the broker's whole backlog for the subscriber.
void receivedBeforeEnd(const MosquittoBroker &broker, MqttTestPeer &subscriber, const QString &client_id,
                       QList<qint64> &arrived)
{
    QVERIFY2(broker.waitForClientGone(client_id, 60000), qPrintable(broker.log().right(2000)));
    const qint64 marker = std::numeric_limits<qint64>::max();
    subscriber.publish(kOutTopic, QByteArray::number(marker));
    QTRY_VERIFY2_WITH_TIMEOUT(!subscriber.received().isEmpty() && subscriber.received().last().toLongLong() == marker,
                              qPrintable(QStringLiteral("the topic ended on %1")
                                             .arg(QString::fromLatin1(
                                                 subscriber.received().value(subscriber.received().size() - 1)))),
                              60000);
    arrived = numbers(subscriber.received());
    arrived.removeLast();
}

// A socket listening on a free port of 127.0.0.1 (stored in port; left alone on a failure),
// its connections' receive buffer set to receive_buffer bytes unless that is 0.
int listenOnLoopback(int receive_buffer, quint16 *port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) == 0 && ::listen(listener, 1) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        *port = ntohs(address.sin_port);
    return listener;
}

// The values of the JSON objects {"v":"000123"} in what a byte-stream peer received; a
// value cut short by the close is no value.
QList<qint64> streamValues(const QByteArray &text)
{
    static const QRegularExpression value(QStringLiteral("\"(\\d+)\"\\}"));
    QList<qint64> values;
    for (auto it = value.globalMatch(QString::fromLatin1(text)); it.hasNext();)
        values.append(it.next().captured(1).toLongLong());
    return values;
}

// Everything fd gives until its other end is closed (or nothing comes for a long while).
QByteArray readUntilClosed(int fd)
{
    QByteArray text;
    char chunk[65536];
    pollfd readable{fd, POLLIN, 0};
    while (fd >= 0 && ::poll(&readable, 1, 30000) == 1) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, n);
    }
    return text;
}

// A pseudo-terminal whose slave end the program opens as its serial port; nobody reads the
// master end until the test takes what arrived, after the program has stopped.
class UnreadTerminal
{
public:
    UnreadTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && (::grantpt(master_) != 0 || ::unlockpt(master_) != 0)) {
            ::close(master_);
            master_ = -1;
        }
    }
    ~UnreadTerminal()
    {
        if (master_ >= 0)
            ::close(master_);
    }
    QString port() const { return master_ >= 0 ? QString::fromLocal8Bit(::ptsname(master_)) : QString(); }
    QList<qint64> readToEnd() { return streamValues(readUntilClosed(master_)); }

private:
    int master_ = -1;
};

// A listening socket with a small receive buffer whose connection nobody reads until the
// test takes what arrived, after the program has stopped.
class UnreadPeer
{
public:
    UnreadPeer()
    {
        listener_ = listenOnLoopback(4096, &port_);
    }
    ~UnreadPeer()
    {
        if (connection_ >= 0)
            ::close(connection_);
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    // The numbers of the complete lines that arrive until the program closes the connection.
    QList<qint64> readToEnd()
    {
        pollfd pending{listener_, POLLIN, 0};
        if (connection_ < 0 && ::poll(&pending, 1, 10000) == 1)
            connection_ = ::accept(listener_, nullptr, nullptr);
        return streamValues(readUntilClosed(connection_));
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    quint16 port_ = 0;
};

// A TCP peer that reads everything as fast as it comes, on a thread of its own.
class ReadingPeer
{
public:
    ReadingPeer()
    {
        listener_ = listenOnLoopback(0, &port_);
        reader_ = std::thread([this] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            char chunk[65536];
            ssize_t n = 0;
            while (connection >= 0 && (n = ::recv(connection, chunk, sizeof chunk, 0)) > 0) {
                QMutexLocker lock(&mutex_);
                text_.append(chunk, n);
            }
            if (connection >= 0)
                ::close(connection);
            closed_ = true;
        });
    }
    ~ReadingPeer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        reader_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    bool closed() const { return closed_; }
    // The numbers of the complete values received so far.
    QList<qint64> values() const
    {
        QMutexLocker lock(&mutex_);
        return streamValues(text_);
    }

private:
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread reader_;
    mutable QMutex mutex_;
    QByteArray text_;
    std::atomic<bool> closed_{false};
};

// A Modbus server that counts up at every read, served by a thread of its own so that it
// answers as fast as it is asked.
class CountingPeer
{
public:
    // period: the count comes round after it (0: after 65535).
    quint16 start(quint16 period = 0)
    {
        const quint16 port = TestSupport::freeTcpPort();
        server_ = new CountingModbusServer(period);
        server_->moveToThread(&thread_);
        bool listening = false;
        QMetaObject::invokeMethod(
            server_,
            [this, port, &listening] {
                server_->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
                server_->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
                server_->setServerAddress(1);
                server_->setMap(
                    {{QModbusDataUnit::HoldingRegisters, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, 10)}});
                listening = server_->connectDevice();
            },
            Qt::BlockingQueuedConnection);
        return listening ? port : 0;
    }
    ~CountingPeer()
    {
        if (!server_)
            return;
        QMetaObject::invokeMethod(
            server_,
            [this] {
                server_->disconnectDevice();
                delete server_;
            },
            Qt::BlockingQueuedConnection);
    }

private:
    TestSupport::WorkerThread thread_;
    CountingModbusServer *server_ = nullptr;
};

// The largest length each queue of the watched connections had, looked at between the
// events of their threads.
class QueueWatch : public QObject
{
public:
    struct Seen
    {
        std::atomic<qint64> inbox{0};
        std::atomic<qint64> peer{0};
        std::atomic<qint64> scripts{0};
        std::atomic<bool> congested{false};
        std::atomic<bool> asked{false};
    };
    QueueWatch()
    {
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, &QueueWatch::look);
        timer_.start();
    }
    void watch(const QString &name, ProtocolBase *connection)
    {
        seen_.insert(name, {connection, std::make_shared<Seen>()});
    }
    const Seen &seen(const QString &name) const { return *seen_.value(name).second; }
    void stop() { timer_.stop(); }

private:
    void look()
    {
        for (const auto &[connection, seen] : std::as_const(seen_)) {
            if (connection->isCongested())
                seen->congested = true;
            if (seen->asked.exchange(true))
                continue;
            QMetaObject::invokeMethod(
                connection,
                [connection, seen = seen] {
                    const ProtocolBase::QueueLengths now = connection->queueLengths();
                    seen->inbox = qMax(seen->inbox.load(), now.inbox);
                    seen->peer = qMax(seen->peer.load(), now.peer);
                    seen->scripts = qMax(seen->scripts.load(), now.scripts);
                    seen->asked = false;
                },
                Qt::QueuedConnection);
        }
    }
    QTimer timer_;
    QHash<QString, QPair<ProtocolBase *, std::shared_ptr<Seen>>> seen_;
};

// The tag values a connection announced, in order.
class Announced
{
public:
    void record(ProtocolIf *connection)
    {
        QObject::connect(
            connection, &ProtocolIf::ValueChanged, connection,
            [this](const QString &name, const QString &, const QString &value, const std::optional<QString> &) {
                QMutexLocker lock(&mutex_);
                values_[name].append(value.toLongLong());
            },
            Qt::DirectConnection);
    }
    QList<qint64> of(const QString &name) const
    {
        QMutexLocker lock(&mutex_);
        return values_.value(name);
    }

private:
    mutable QMutex mutex_;
    QHash<QString, QList<qint64>> values_;
};

ProtocolData connection(const QString &name, const QVariantMap &settings, const QString &tag_name,
                        const QVariantMap &options, const LinkData &link = LinkData())
{
    ProtocolData data;
    data.name = name;
    data.customData = settings;
    TagData tag;
    tag.name = tag_name;
    tag.customData = options;
    if (!link.linkName.isEmpty())
        tag.links.insert(link.linkName, link);
    data.SetTag(tag);
    return data;
}

// Values a connection logged as dropped in its "Values dropped" lines, and of them those
// only at most lost.
struct Drops
{
    qint64 counted = 0;
    qint64 atMost = 0;
    // Adds a line's figures; false when the line is no "Values dropped" line.
    bool add(const QString &line)
    {
        static const QRegularExpression count(QStringLiteral("details=dropped=(\\d+)"));
        // Every reason counted as an upper bound.
        static const QRegularExpression upper_bound(QStringLiteral(" [a-z_]+_at_most=(\\d+)"));
        if (!line.contains("] Values dropped (code=VALUES_DROPPED"))
            return false;
        counted += count.match(line).captured(1).toLongLong();
        for (QRegularExpressionMatchIterator it = upper_bound.globalMatch(line); it.hasNext();)
            atMost += it.next().captured(1).toLongLong();
        return true;
    }
    // Empty when the values lost lie within what was counted, else what does not add up.
    QString unbalanced(qint64 taken_in, qint64 delivered) const
    {
        const qint64 lost = taken_in - delivered;
        if (counted - atMost <= lost && lost <= counted)
            return QString();
        return QStringLiteral("taken in %1, delivered %2, counted as dropped %3 (of them at most %4)")
            .arg(taken_in)
            .arg(delivered)
            .arg(counted)
            .arg(atMost);
    }
};

// Register values, which start again after 65535 (or after period), as the counts they
// stand for.
QList<qint64> unwrapped(const QList<qint64> &registers, qint64 period = 65536)
{
    QList<qint64> values;
    qint64 base = 0;
    for (const qint64 value : registers) {
        if (!values.isEmpty() && base + value < values.last() - period / 2)
            base += period;
        values.append(base + value);
    }
    return values;
}

bool inOrder(const QList<qint64> &values)
{
    return std::adjacent_find(values.cbegin(), values.cend(), std::greater_equal<qint64>()) == values.cend();
}

// Empty when values are 1, 2, 3, ... without a gap, else where the first gap is.
QString firstGap(const QList<qint64> &values)
{
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (values.at(i) != i + 1)
            return QStringLiteral("value %1 follows %2").arg(values.at(i)).arg(i > 0 ? values.at(i - 1) : 0);
    }
    return QString();
}

} // namespace

// Its test functions run in two CTest entries (tests/routing/CMakeLists.txt): a new function is
// named there too.
class TestSlowDestination : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        TestProtocol::registerType();
    }

    void boundedCountedAndStopped_data()
    {
        QTest::addColumn<QString>("source");      // mqtt, modbus (polled at "PollingTime" 0), socket
        // unread socket, unread serial, modbus server, pymodbus, mqtt, script to server, rest, opcua
        QTest::addColumn<QString>("destination");
        QTest::addColumn<bool>("stalled");        // the destination's peer stops (SIGSTOP) for a while
        QTest::addColumn<bool>("ownThread");      // the source on another thread than its destination
        // An MQTT source's keep-alive in seconds (0: the program's): one held for longer
        // loses its connection to its broker, a notice, and connects again.
        QTest::addColumn<int>("keepAlive");
        QTest::newRow("a: MQTT -> socket whose peer never reads") << "mqtt" << "unread socket" << false << false << 0;
        QTest::newRow("a: MQTT held past its keep-alive -> socket whose peer never reads")
            << "mqtt" << "unread socket" << false << false << 5;
        // The stop waits for the replies of the writes under way, so an answering server
        // leaves no write in doubt.
        QTest::newRow("b: MQTT -> Modbus client, server answering")
            << "mqtt" << "modbus server" << false << true << 0;
        QTest::newRow("b: MQTT -> Modbus client, server stopped") << "mqtt" << "pymodbus" << true << true << 0;
        QTest::newRow("c: Modbus polling -> MQTT, broker stopped") << "modbus" << "mqtt" << true << false << 0;
        QTest::newRow("d: socket flood -> MQTT, broker stopped") << "socket" << "mqtt" << true << false << 0;
        // The broker goes on and works through its backlog, and stands still again when the
        // program is stopped, with a deadline shorter than the destination's wait for the
        // broker: the program's stop does not wait for the destination, and what the log
        // holds when it returns must still count every value not delivered, and no more
        // surely lost than were lost.
        QTest::newRow("d: socket flood -> MQTT, stopped while the broker drains")
            << "socket" << "mqtt draining" << true << false << 0;
        QTest::newRow("e: MQTT -> MQTT, broker stopped") << "mqtt" << "mqtt" << true << false << 0;
        QTest::newRow("f: Modbus polling -> Modbus server through a script")
            << "modbus" << "script to server" << false << false << 0;
        QTest::newRow("g: MQTT -> serial port whose peer never reads") << "mqtt" << "unread serial" << false << false << 0;
        // Values wait for the tag's request under way; the stop finds them waiting.
        QTest::newRow("h: MQTT -> REST service answering slowly") << "mqtt" << "rest" << false << false << 0;
        // Writes wait for the server's answers, longer than a stop waits for them: at the
        // stop, those sent and unanswered are lost at most (the server may have applied
        // them, or still apply them).
        QTest::newRow("i: MQTT -> OPC UA client, server answering slowly") << "mqtt" << "opcua" << false << false << 0;
        // The same for 10 s, with as many writes allowed under way as by default: that many
        // would wait in the server longer than the request time-out. Writes are paced by the
        // server's answers instead, and the source is held: the session stays up, and no
        // write times out or is refused.
        QTest::newRow("j: MQTT -> OPC UA client, server answering slowly for 10 s")
            << "mqtt" << "opcua for 10 s" << false << false << 0;
    }

    void boundedCountedAndStopped()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(bool, stalled);
        QFETCH(bool, ownThread);
        QFETCH(int, keepAlive);
        const bool opcua = destination.startsWith("opcua");
        const bool draining = destination == "mqtt draining";
        const bool long_run = destination.endsWith(" for 10 s");
        FlowLimits limits = smallLimits();
        if (long_run)
            limits.peerQueueValues = FlowLimits().peerQueueValues;
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString dst = DriverTestKit::connectionName() + QStringLiteral("/Dst");
        const QString server = DriverTestKit::connectionName() + QStringLiteral("/Server");
        QStringList names{src, dst};

        // ---- the peers ----
        std::unique_ptr<MosquittoBroker> source_broker;
        std::unique_ptr<MosquittoBroker> destination_broker;
        std::unique_ptr<MqttTestPeer> publisher;
        std::unique_ptr<MqttTestPeer> subscriber;
        std::unique_ptr<ModbusTestKit::PymodbusServer> pymodbus;
        CountingPeer counting;
        QTcpServer socket_peer;
        UnreadPeer unread;
        UnreadTerminal terminal;
        HttpTestServer http;
        std::unique_ptr<NodeUaServer> node;
        QTemporaryDir dir;
        const auto startBroker = [](std::unique_ptr<MosquittoBroker> &broker) {
            broker = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
            broker->addConfig(kBrokerLimits);
            return broker->start();
        };
        // A Modbus register and an OPC UA Int32 node take small numbers only.
        const bool to_modbus = destination == "modbus server" || destination == "pymodbus";
        const int digits = to_modbus || opcua ? 1 : kPaddedDigits;
        // A REST service takes a JSON object.
        const auto payload = [&](qint64 n) {
            return destination == "rest" ? "{\"n\":" + QByteArray::number(n) + "}" : padded(n, digits);
        };

        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        Announced announced;
        LinkData to_dst = TestSupport::linkTo(dst, destination == "script to server" ? "hr" : "v");
        if (destination == "script to server") {
            // The link hands each value to a script, which gives it back.
            const QString script = dir.filePath("pass.sh");
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("printf '%s' \"$2\"\n");
            file.close();
            to_dst.scriptConfig = {{"ScriptCommand", "sh"}, {"ScriptPath", script}, {"ScriptArgs", QVariantList()},
                                   {"ScriptTimeout", 10000}, {"ScriptReturnType", 1}, {"ScriptEnabled", true}};
        }
        const ProtocolType mqtt_type = ProtocolIf::ProtocolTypeFromString("MQTT");
        const ProtocolType client_type = ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_CLIENT");
        const ProtocolType server_type = ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_SERVER");
        const ProtocolType socket_type = ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP");

        // ---- the source ----
        if (source == "mqtt") {
            if (!startBroker(source_broker))
                QF_SKIP_PEER("mosquitto did not start");
            manager.CreateProtocol(src, mqtt_type,
                                   connection(src, {{"Ip", "127.0.0.1"}, {"Port", source_broker->port()}, {"id", src}},
                                              "v", {{"Variable", "in"}}, to_dst));
        } else if (source == "modbus") {
            const quint16 port = counting.start();
            QVERIFY(port);
            manager.CreateProtocol(src, client_type,
                                   connection(src,
                                              {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"PollingTime", 0},
                                               {"Timeout", 5000}, {"Retries", 0}},
                                              "v", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}}, to_dst));
        } else {
            QVERIFY(socket_peer.listen(QHostAddress::LocalHost, 0));
            manager.CreateProtocol(src, socket_type,
                                   connection(src, {{"Ip", "127.0.0.1"}, {"Port", QString::number(socket_peer.serverPort())}},
                                              "v", {{"Variable", "v"}}, to_dst));
        }
        // Connections that fill the source's thread, so that the destination gets another.
        if (ownThread) {
            for (int i = 1; i < 50; ++i) {
                const QString filler = src + QStringLiteral("/idle%1").arg(i);
                manager.CreateProtocol(filler, TestProtocol::kType, connection(filler, {}, "v", {}));
            }
        }

        // ---- the destination ----
        QVariantMap writer_settings{{"Ip", "127.0.0.1"}, {"PollingTime", 600000}, {"Retries", 0},
                                    {"Timeout", stalled ? 300 : 5000}};
        const QVariantMap register0{{"RegisterType", 4}, {"Address", 0}, {"Id", 1}};
        QString delivered_at; // the connection whose announcements are the values delivered
        if (destination == "unread socket") {
            QVERIFY(unread.port());
            manager.CreateProtocol(dst, socket_type,
                                   connection(dst, {{"Ip", "127.0.0.1"}, {"Port", QString::number(unread.port())}}, "v",
                                              {{"Variable", "v"}}));
        } else if (destination == "modbus server" || destination == "script to server") {
            const quint16 port = TestSupport::freeTcpPort();
            QVariantMap server_settings = ModbusTestKit::serverTables();
            server_settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", 1}});
            const QString name = destination == "modbus server" ? server : dst;
            manager.CreateProtocol(name, server_type,
                                   connection(name, server_settings, "hr", {{"RegisterType", 4}, {"Address", 0}}));
            delivered_at = name;
            if (destination == "modbus server") {
                writer_settings.insert("Port", QString::number(port));
                manager.CreateProtocol(dst, client_type, connection(dst, writer_settings, "v", register0));
                names.append(server);
            }
        } else if (destination == "unread serial") {
            QVERIFY(!terminal.port().isEmpty());
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("SERIAL"),
                                   connection(dst,
                                              {{"Port", terminal.port()}, {"BaudRate", 115200}, {"DataBits", 8},
                                               {"Parity", 0}, {"StopBits", 1}},
                                              "v", {{"Variable", "v"}}));
        } else if (destination == "rest") {
            QVERIFY(http.listen());
            http.handler = [](const HttpTestRequest &) {
                HttpTestResponse answer = HttpTestResponse::json(R"({"ok":true})");
                answer.delayMs = 20;
                return answer;
            };
            manager.CreateProtocol(dst, RestApiClient::kType,
                                   connection(dst, {{"Ip", http.baseUrl()}, {"Timeout", 60000}}, "v",
                                              {{"Variable", "in"}, {"Method", "POST"}}));
        } else if (opcua) {
            if (const QString missing = NodeUaServer::missingPrerequisite(); !missing.isEmpty())
                QF_SKIP_PEER(missing);
            node = std::make_unique<NodeUaServer>(TestSupport::freeTcpPort(), QStringLiteral("127.0.0.1"));
            // Four writes under way take longer than the stop's wait for their answers.
            node->setWriteDelay(200);
            QVERIFY(node->start());
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("OPC_UA_CLIENT"),
                                   connection(dst, {{"Ip", node->url()}}, "v", {{"Variable", "ns=1;s=Count"}}));
        } else if (destination == "pymodbus") {
            pymodbus = std::make_unique<ModbusTestKit::PymodbusServer>(TestSupport::freeTcpPort());
            if (!pymodbus->start({"--print-writes", "--print-closes"}))
                QF_SKIP_PEER("the pymodbus server did not start");
            writer_settings.insert("Port", QString::number(pymodbus->port()));
            manager.CreateProtocol(dst, client_type, connection(dst, writer_settings, "v", register0));
        } else {
            if (!startBroker(destination_broker))
                QF_SKIP_PEER("mosquitto did not start");
            manager.CreateProtocol(dst, mqtt_type,
                                   connection(dst, {{"Ip", "127.0.0.1"}, {"Port", destination_broker->port()}, {"id", dst}},
                                              "v", {{"Variable", QString::fromLatin1(kOutTopic)}}));
            subscriber = std::make_unique<MqttTestPeer>(destination_broker->port(), "slow-destination-subscriber");
            QVERIFY(subscriber->subscribe(kOutTopic));
            QVERIFY(destination_broker->waitForSubscriptions("slow-destination-subscriber", 1));
        }

        if (keepAlive > 0) {
            auto *client = qobject_cast<MqttClient *>(manager.Protocol(src).get());
            QVERIFY(client);
            QMetaObject::invokeMethod(client, [client, keepAlive] { client->setKeepAliveSeconds(keepAlive); },
                                      Qt::BlockingQueuedConnection);
        }
        QueueWatch watch;
        for (const QString &name : std::as_const(names)) {
            auto *object = static_cast<ProtocolBase *>(manager.Protocol(name).get());
            QMetaObject::invokeMethod(object, [object, limits] { object->setFlowLimits(limits); },
                                      Qt::BlockingQueuedConnection);
            announced.record(object);
            watch.watch(name, object);
        }
        if (ownThread)
            QVERIFY(manager.Protocol(src)->thread() != manager.Protocol(dst)->thread());
        const auto connected = [&](const QString &name) {
            return std::any_of(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                return args.at(0) == name && args.at(1) == "Connected";
            });
        };
        // Destination first, so that the source's first values find it up.
        for (const QString &name : QStringList{server, dst, src}) {
            if (!names.contains(name))
                continue;
            manager.Protocol(name)->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(connected(name), 15000);
        }
        if (source_broker)
            QVERIFY(source_broker->waitForSubscriptions(src, 1));
        if (destination_broker)
            QVERIFY(destination_broker->waitForSubscriptions(dst, 1));
        const qsizetype statuses_when_up = statuses.size();

        // ---- the flood ----
        std::unique_ptr<QTcpSocket> flood;
        qint64 sent = 0;
        if (source == "mqtt") {
            publisher = std::make_unique<MqttTestPeer>(source_broker->port(), "slow-destination-publisher");
        } else if (source == "socket") {
            QTRY_VERIFY_WITH_TIMEOUT(socket_peer.hasPendingConnections(), 10000);
            flood.reset(socket_peer.nextPendingConnection());
            flood->setParent(nullptr);
        }
        const auto step = [&] {
            if (publisher) {
                // The source's broker keeps what the source has not read yet; a few thousand
                // are enough to keep the source busy.
                if (sent - announced.of(src).size() >= 5000)
                    return;
                for (int i = 0; i < 200; ++i)
                    publisher->publish("in", payload(++sent));
            } else if (flood && flood->bytesToWrite() < 64 * 1024) {
                QByteArray chunk;
                for (int i = 0; i < 200; ++i)
                    chunk += "{\"v\":\"" + padded(++sent, digits) + "\"}\n";
                flood->write(chunk);
            }
        };
        // Runs the source until ready says so (the event loop turning meanwhile).
        const auto floodUntil = [&](const std::function<bool()> &ready) {
            return QTest::qWaitFor(
                [&] {
                    step();
                    return ready();
                },
                60000);
        };
        QByteArray printed; // by the pymodbus server
        const auto delivered = [&]() -> QList<qint64> {
            if (subscriber)
                return numbers(subscriber->received());
            if (!delivered_at.isEmpty())
                return announced.of(delivered_at);
            if (node) {
                QList<qint64> values;
                for (const QJsonObject &write : node->writes())
                    values.append(write.value("value").toInteger());
                return values;
            }
            if (destination == "rest") {
                QList<qint64> values;
                for (const HttpTestRequest &request : std::as_const(http.requests))
                    values.append(request.json().value("n").toInteger());
                return values;
            }
            if (pymodbus) {
                QList<qint64> values;
                printed += pymodbus->process()->readAllStandardOutput();
                for (const QByteArray &line : printed.split('\n')) {
                    if (line.startsWith("WRITE 1 0 "))
                        values.append(line.mid(10).toLongLong());
                }
                return values;
            }
            return {};
        };
        const auto dstDropped = [&] {
            return static_cast<ProtocolBase *>(manager.Protocol(dst).get())->droppedValueCount();
        };

        qint64 dropped_before_stall = 0;
        if (stalled && pymodbus) {
            // A few values pass first, all of them, so that the server stops at a quiet
            // moment: it never hears of the writes that wait for it (it is killed standing).
            QVERIFY(floodUntil([&] { return delivered().size() >= 20; }));
            QTRY_COMPARE_WITH_TIMEOUT(delivered().size() + dstDropped(), qint64(announced.of(src).size()), 30000);
            QCOMPARE(::kill(pid_t(pymodbus->process()->processId()), SIGSTOP), 0);
            dropped_before_stall = dstDropped();
        } else if (stalled) {
            // A stopped broker takes what it has read on when it goes on.
            QVERIFY(destination_broker->pause());
        }
        // Until the destination is congested and its source was made to wait or lost values;
        // a broker stands still for longer than a peer's echo may be late. A REST tag's waiting
        // values give way to newer ones: it is never congested. A destination that takes values
        // has taken one by then, so that the stop cannot come before its peer has seen anything.
        const auto congested = [&] {
            if (!stalled && !destination.startsWith("unread ") && delivered().isEmpty())
                return false;
            return destination == "rest" ? dstDropped() > 0 : bool(watch.seen(dst).congested);
        };
        QElapsedTimer stall;
        stall.start();
        qint64 stall_ms = destination_broker && stalled ? PendingEchoes::kEchoSilenceMs + 1000 : 0;
        if (long_run)
            stall_ms = 10000;
        QVERIFY2(floodUntil([&] { return congested() && announced.of(src).size() >= 200 && stall.elapsed() >= stall_ms; }),
                 qPrintable(QStringLiteral("taken in %1, delivered %2").arg(announced.of(src).size()).arg(delivered().size())));
        if (destination == "pymodbus") {
            // Writes time out while the server stands still. What the first values met counts
            // for nothing here: values dropped since the stop show writes sent to the stopped
            // server (a full inbox waits behind a full queue of writes under way).
            QVERIFY(floodUntil([&] { return dstDropped() >= dropped_before_stall + 2 * limits.peerQueueValues; }));
        } else if (draining) {
            QVERIFY(destination_broker->resume());
            const qsizetype before = delivered().size();
            QVERIFY(floodUntil([&] { return delivered().size() >= before + 100; }));
            // Stopped again with values waiting in the destination, so that the stop has
            // values to count.
            QVERIFY(destination_broker->pause());
            QVERIFY(floodUntil([&] { return manager.Protocol(dst)->isCongested(); }));
        } else if (stalled) {
            QVERIFY(destination_broker->resume());
            if (source != "modbus") {
                // The source's last value, sent while the broker's backlog and its echoes come
                // back, once the source has taken in all before it (so that it arrives alone,
                // and is not dropped for a full inbox): the topic ends on it.
                QTRY_COMPARE_WITH_TIMEOUT(qint64(announced.of(src).size()), sent, 30000);
                const qint64 last = ++sent;
                if (publisher)
                    publisher->publish("in", padded(last, digits));
                else
                    flood->write("{\"v\":\"" + padded(last, digits) + "\"}\n");
                QTRY_VERIFY2_WITH_TIMEOUT(!subscriber->received().isEmpty()
                                              && subscriber->received().last().toLongLong() == last,
                                          qPrintable(QStringLiteral("the topic ended on %1, the source's last value is %2")
                                                         .arg(QString::fromLatin1(subscriber->received().value(
                                                             subscriber->received().size() - 1)))
                                                         .arg(last)),
                                          30000);
            }
            const qsizetype before = delivered().size();
            QVERIFY(floodUntil([&] { return delivered().size() >= before + 100; }));
        }

        if (opcua) {
            // A slow server is no lost one.
            for (qsizetype i = statuses_when_up; i < statuses.size(); ++i)
                QVERIFY2(statuses.at(i).at(0) != dst, qPrintable(statuses.at(i).at(1).toString()));
        }
        if (keepAlive > 0) {
            // Held on: the broker's answer to the keep-alive stays unread, the connection
            // to it ends, and the source connects again.
            const auto connects = [&] {
                return std::count_if(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                    return args.at(0) == src && args.at(1) == "Connected";
                });
            };
            QVERIFY(floodUntil([&] { return connects() >= 2; }));
            QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(src, "[LEVEL=INFO] [INFO] MQTT disconnect callback error "
                                                                     "(code=19 details=Keep-alive timed out")
                                         > 0,
                                     15000);
        }

        // ---- the stop, with the source still busy ----
        step();
        QElapsedTimer stopping;
        stopping.start();
        // The source's stop ends within this deadline; the destination's, waiting for its
        // broker, does not.
        manager.StopAllProtocols(draining ? 200 : 20000);
        // StopAllProtocols returns early only once every connection's stop has ended.
        QVERIFY2(stopping.elapsed() < 2000, qPrintable(QStringLiteral("the stop took %1 ms").arg(stopping.elapsed())));
        // The program's log ends here: what comes later is not counted.
        const QString end_marker = QStringLiteral("end of test marker");
        for (const QString &name : std::as_const(names))
            LogManager::instance().logError(name, QStringLiteral("TEST"), end_marker);
        if (draining)
            QVERIFY(destination_broker->resume());
        watch.stop();
        publisher.reset();
        // The stop gave up every script run, the one under way too: none is left to deliver.
        for (const QString &name : std::as_const(names)) {
            auto *object = static_cast<ProtocolBase *>(manager.Protocol(name).get());
            const auto scriptsRun = [object] {
                qint64 scripts = 0;
                QMetaObject::invokeMethod(object, [object, &scripts] { scripts = object->queueLengths().scripts; },
                                          Qt::BlockingQueuedConnection);
                return scripts == 0;
            };
            QTRY_VERIFY_WITH_TIMEOUT(scriptsRun(), 15000);
        }

        // What the peers received by now.
        QList<qint64> arrived;
        if (subscriber) {
            receivedBeforeEnd(*destination_broker, *subscriber, dst, arrived);
            if (QTest::currentTestFailed())
                return;
        } else if (destination == "unread socket") {
            arrived = unread.readToEnd();
        } else if (destination == "unread serial") {
            arrived = terminal.readToEnd();
        } else if (node) {
            // Every write the server applied so far (a write still waiting in it counts as
            // lost at most).
            QVERIFY(node->sync());
            arrived = delivered();
        } else if (pymodbus) {
            // Let go on once the program has ended the connection: it applies the writes that
            // waited in it, those whose answer the program gave up on included, until it sees
            // the connection's end.
            QCOMPARE(::kill(pid_t(pymodbus->process()->processId()), SIGCONT), 0);
            const auto ended = [&] {
                arrived = delivered();
                return printed.contains("CLOSED\n");
            };
            QTRY_VERIFY_WITH_TIMEOUT(ended(), 30000);
            pymodbus->stop();
        } else {
            arrived = delivered();
        }
        const qint64 taken_in = announced.of(src).size();

        // ---- the checks ----
        for (const QString &name : std::as_const(names)) {
            const QueueWatch::Seen &seen = watch.seen(name);
            QVERIFY2(seen.inbox <= limits.inboxValues, qPrintable(name));
            QVERIFY2(seen.scripts <= limits.scriptRuns, qPrintable(name));
            // A byte stream's queue is in bytes: the last value written may end past the limit.
            // A REST tag holds its own waiting values besides the request under way.
            qint64 peer_limit = limits.peerQueueValues;
            if (name == dst && destination.startsWith("unread "))
                peer_limit = limits.peerQueueBytes + kPaddedDigits + 16;
            else if (name == dst && destination == "rest")
                peer_limit = RestApiClient::kMaxWaitingValues + 1;
            QVERIFY2(seen.peer <= peer_limit, qPrintable(QStringLiteral("%1: %2").arg(name).arg(seen.peer.load())));
        }
        QVERIFY2(inOrder(arrived), "the values delivered lost their order");
        // A byte stream's lines are all taken in, up to the stop.
        if (source == "socket") {
            const QString gap = firstGap(announced.of(src));
            QVERIFY2(gap.isEmpty(), qPrintable(gap));
        }
        // A peer that never reads may get nothing at all.
        QVERIFY(!arrived.isEmpty() || destination.startsWith("unread "));
        QVERIFY(arrived.size() <= taken_in);

        Drops drops;
        Drops source_drops; // of values the source never took in (read, not yet taken at the stop)
        for (const QString &name : std::as_const(names)) {
            QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::countLogged(name, end_marker), 1, 15000);
            for (const QString &line : DriverTestKit::loggedLines(name)) {
                if (line.contains(end_marker))
                    break;
                if ((name == src ? source_drops : drops).add(line)) {
                    // Toward a slow server no value is lost to a dropped session, a refusal or a
                    // time-out: what the writes under way cannot take waits, or the inbox drops
                    // it, and the stop gives up the rest.
                    static const QRegularExpression lost(QStringLiteral(" (not_connected|peer_refused|timed_out)="));
                    QVERIFY2(!opcua || !line.contains(lost), qPrintable(line));
                    continue;
                }
                // A pause of reading is no error.
                if (!line.contains("end of test marker") && line.contains("[ERROR]")
                    && !(destination == "pymodbus" && line.contains("imeout")))
                    QFAIL(qPrintable(name + ": " + line));
            }
        }
        const QString unbalanced = drops.unbalanced(taken_in, arrived.size());
        QVERIFY2(unbalanced.isEmpty(), qPrintable(unbalanced));
        // The writes the stalled server was sent and did not answer are lost at most.
        if (pymodbus)
            QVERIFY(drops.atMost > 0);
    }

    // A destination whose thread is still busy when the program's stop reaches its deadline
    // (held here on purpose, until the stop has returned): when the stop returns, the log
    // already holds the destination's one "Values dropped" line, counting as stopped the
    // values that wait in its inbox and, as lost at most, those its peer has not confirmed;
    // once the thread goes on and the destination's own stop runs, nothing more is counted,
    // and the values taken in are delivered or counted.
    void stopCutShortCountsWhatWaits_data()
    {
        // mqtt, modbus server (the program's own), socket (to a peer that reads), modbus
        // client (to a server that takes the connection and never answers)
        QTest::addColumn<QString>("destination");
        // The peer confirms none of the first values (a broker stopped with SIGSTOP before
        // them): at the stop they are on their way, lost at most.
        QTest::addColumn<bool>("silentPeer");
        QTest::newRow("MQTT") << "mqtt" << false;
        QTest::newRow("MQTT, broker stopped with publishes unconfirmed") << "mqtt" << true;
        QTest::newRow("Modbus TCP server") << "modbus server" << false;
        QTest::newRow("TCP socket") << "socket" << false;
        QTest::newRow("Modbus TCP client, writes unanswered") << "modbus client" << true;
    }

    void stopCutShortCountsWhatWaits()
    {
        QFETCH(QString, destination);
        QFETCH(bool, silentPeer);
        // Delivered before the thread is held (on their way, unconfirmed, to a silent peer),
        // and routed while it is held.
        constexpr int kBefore = 3;
        constexpr int kWaiting = 7;
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString dst = DriverTestKit::connectionName() + QStringLiteral("/Dst");
        const bool mqtt = destination == "mqtt";

        std::unique_ptr<MosquittoBroker> broker;
        std::unique_ptr<MqttTestPeer> subscriber;
        ReadingPeer reader;
        QTcpServer silent_server;
        // Outlive the manager: the held thread waits on them, and records what it delivers
        // once it goes on.
        QSemaphore held;
        QSemaphore letGo;
        Announced announced;
        ProtocolManager manager;
        // However the test ends, the held thread goes on, so that the manager can stop it.
        const auto release = qScopeGuard([&letGo] { letGo.release(); });
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto seen = [&](const QString &name, const QString &status) {
            return std::any_of(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                return args.at(0) == name && args.at(1) == status;
            });
        };

        // The source, and connections that fill its thread, so that the destination gets
        // another one: the source routes while the destination's thread is held.
        manager.CreateProtocol(src, TestProtocol::kType, connection(src, {}, "v", {}, TestSupport::linkTo(dst, "v")));
        for (int i = 1; i < 50; ++i) {
            const QString filler = src + QStringLiteral("/idle%1").arg(i);
            manager.CreateProtocol(filler, TestProtocol::kType, connection(filler, {}, "v", {}));
        }
        if (mqtt) {
            broker = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
            broker->addConfig(kBrokerLimits);
            if (!broker->start())
                QF_SKIP_PEER("mosquitto did not start");
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("MQTT"),
                                   connection(dst, {{"Ip", "127.0.0.1"}, {"Port", broker->port()}, {"id", dst}}, "v",
                                              {{"Variable", QString::fromLatin1(kOutTopic)}}));
            subscriber = std::make_unique<MqttTestPeer>(broker->port(), "stop-cut-short-subscriber");
            QVERIFY(subscriber->subscribe(kOutTopic));
            QVERIFY(broker->waitForSubscriptions("stop-cut-short-subscriber", 1));
        } else if (destination == "modbus server") {
            QVariantMap settings = ModbusTestKit::serverTables();
            settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(TestSupport::freeTcpPort())}, {"id", 1}});
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_SERVER"),
                                   connection(dst, settings, "v", {{"RegisterType", 4}, {"Address", 0}}));
        } else if (destination == "modbus client") {
            QVERIFY(silent_server.listen(QHostAddress::LocalHost, 0));
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_CLIENT"),
                                   connection(dst,
                                              {{"Ip", "127.0.0.1"}, {"Port", QString::number(silent_server.serverPort())},
                                               {"PollingTime", 600000}, {"Retries", 0}, {"Timeout", 60000}},
                                              "v", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}}));
        } else {
            QVERIFY(reader.port());
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP"),
                                   connection(dst, {{"Ip", "127.0.0.1"}, {"Port", QString::number(reader.port())}}, "v",
                                              {{"Variable", "v"}}));
        }
        auto *source = static_cast<TestProtocol *>(manager.Protocol(src).get());
        auto *target = static_cast<ProtocolBase *>(manager.Protocol(dst).get());
        QVERIFY(source->thread() != target->thread());
        announced.record(target);
        for (const QString &name : {dst, src}) {
            manager.Protocol(name)->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(seen(name, "Connected"), 15000);
        }
        if (broker)
            QVERIFY(broker->waitForSubscriptions(dst, 1));
        const auto delivered = [&]() -> QList<qint64> {
            if (subscriber)
                return numbers(subscriber->received());
            if (destination == "modbus server")
                return announced.of(dst);
            if (destination == "modbus client")
                return {};
            return reader.values();
        };
        const auto inbox = [target] {
            qint64 waiting = 0;
            QMetaObject::invokeMethod(target, [target, &waiting] { waiting = target->queueLengths().inbox; },
                                      Qt::BlockingQueuedConnection);
            return waiting;
        };

        qint64 routed = 0;
        if (silentPeer && broker)
            QVERIFY(broker->pause());
        for (int i = 0; i < kBefore; ++i)
            TestSupport::await(source->simulateValue("v", QString::number(++routed)));
        if (silentPeer)
            QTRY_COMPARE_WITH_TIMEOUT(inbox(), qint64(0), 15000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(delivered().size(), qsizetype(kBefore), 15000);

        // The destination's thread is held; the values routed meanwhile wait in its inbox
        // (routing is done when the source's call has returned).
        QMetaObject::invokeMethod(
            target,
            [&held, &letGo] {
                held.release();
                letGo.acquire();
            },
            Qt::QueuedConnection);
        QVERIFY(held.tryAcquire(1, 15000));
        for (int i = 0; i < kWaiting; ++i)
            TestSupport::await(source->simulateValue("v", QString::number(++routed)));

        // The deadline passes while the thread is held, however long it is.
        manager.StopAllProtocols(100);
        QVERIFY(DriverTestKit::waitForLogMarker(dst));
        const auto dropLines = [&] {
            QStringList lines = DriverTestKit::loggedLines(dst);
            lines.removeIf([](const QString &line) { return !line.contains("] Values dropped (code=VALUES_DROPPED"); });
            return lines;
        };
        const QStringList at_return = dropLines();
        QVERIFY2(at_return.size() == 1,
                 qPrintable(QStringLiteral("when the stop returned the log held %1 drop lines of the destination: %2")
                                .arg(at_return.size())
                                .arg(at_return.join(u'\n'))));
        QCOMPARE(DriverTestKit::droppedLogged(dst, "stopped"), qint64(kWaiting));
        // Every value a silent peer was sent is lost at most.
        if (silentPeer)
            QCOMPARE(DriverTestKit::droppedLogged(dst, "unconfirmed_at_most"), qint64(kBefore));

        // The thread goes on: the destination's own stop runs and settles, and the peer gets
        // what it was sent.
        letGo.release();
        QTRY_VERIFY_WITH_TIMEOUT(seen(dst, "Disconnected"), 15000);
        QList<qint64> arrived;
        if (subscriber) {
            if (silentPeer)
                QVERIFY(broker->resume());
            receivedBeforeEnd(*broker, *subscriber, dst, arrived);
            if (QTest::currentTestFailed())
                return;
        } else if (destination == "socket") {
            QTRY_VERIFY_WITH_TIMEOUT(reader.closed(), 15000);
            arrived = reader.values();
        } else {
            arrived = delivered();
        }
        QVERIFY(DriverTestKit::waitForLogMarker(dst));
        QCOMPARE(dropLines(), at_return);
        // Nothing routed while the thread was held is delivered; what a silent peer was sent
        // may be lost, and was counted as lost at most.
        const QList<qint64> before{1, 2, 3};
        if (silentPeer)
            QVERIFY2(inOrder(arrived) && std::all_of(arrived.cbegin(), arrived.cend(),
                                                     [&](qint64 value) { return before.contains(value); }),
                     qPrintable(QStringLiteral("%1 values arrived, the last %2")
                                    .arg(arrived.size())
                                    .arg(arrived.value(arrived.size() - 1))));
        else
            QCOMPARE(arrived, before);
        Drops drops;
        for (const QString &line : std::as_const(at_return))
            drops.add(line);
        const QString unbalanced = drops.unbalanced(routed, arrived.size());
        QVERIFY2(unbalanced.isEmpty(), qPrintable(unbalanced));
    }

    // Values with nowhere to go, each case a real destination: every one is counted, with its
    // reason, as many as were lost and no more; a tag whose write went nowhere keeps the
    // value it had, and the failure is told once a second, not once a value.
    void valuesWithNowhereToGoAreCounted_data()
    {
        // opcua: the program's OPC UA server, where the tag's variable could not be made (a
        // tag before it took its node); modbus: the program's Modbus server, the tag's
        // address outside the table; edited: a connection that is down, whose buffer of 3 is
        // full when its settings are edited; removed: the destination connection was removed.
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("byReason"); // of the values lost, those counted for reason
        QTest::newRow("write to a missing OPC UA node") << "opcua" << "no_target" << kLost;
        QTest::newRow("write to a Modbus address outside the table") << "modbus" << "no_target" << kLost;
        QTest::newRow("settings edited with a full buffer") << "edited" << "reconfigured" << 3;
        QTest::newRow("link to a removed connection") << "removed" << "no_destination" << kLost;
    }

    void valuesWithNowhereToGoAreCounted()
    {
        QFETCH(QString, destination);
        QFETCH(QString, reason);
        QFETCH(int, byReason);
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString dst = DriverTestKit::connectionName() + QStringLiteral("/Dst");
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto connected = [&](const QString &name) {
            return std::any_of(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                return args.at(0) == name && args.at(1) == "Connected";
            });
        };
        manager.CreateProtocol(src, TestProtocol::kType, connection(src, {}, "v", {}, TestSupport::linkTo(dst, "t")));
        if (destination == "opcua") {
            ProtocolData data = connection(dst, {{"Ip", "127.0.0.1"}, {"Port", TestSupport::freeTcpPort()}}, "t",
                                           {{"Variable", "shared"}});
            TagData first;
            first.name = "a";
            first.customData.insert("Variable", "shared");
            data.SetTag(first);
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("OPC_UA_SERVER"), data);
        } else if (destination == "modbus") {
            QVariantMap settings = ModbusTestKit::serverTables();
            settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(TestSupport::freeTcpPort())}, {"id", 1}});
            manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_SERVER"),
                                   connection(dst, settings, "t", {{"RegisterType", 4}, {"Address", 500}}));
        } else {
            // Never connected.
            manager.CreateProtocol(dst, TestProtocol::kType,
                                   connection(dst, {{"BufferWhileDisconnected", true}, {"BufferWhileDisconnectedSize", 3}},
                                              "t", {}));
        }
        auto *source = static_cast<TestProtocol *>(manager.Protocol(src).get());
        auto *target = static_cast<ProtocolBase *>(manager.Protocol(dst).get());
        if (destination == "opcua" || destination == "modbus") {
            target->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(connected(dst), 15000);
        } else if (destination == "removed") {
            manager.RemoveProtocol(dst);
            target = nullptr;
        }
        const auto dropped = [&] {
            return source->droppedValueCount() + (target ? target->droppedValueCount() : 0);
        };
        manager.Protocol(src)->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(connected(src), 15000);

        QElapsedTimer clock;
        clock.start();
        for (int i = 1; i <= kLost; ++i)
            TestSupport::await(source->simulateValue("v", QString::number(i)));
        if (destination == "edited") {
            // Two pushed out of the buffer: the last value is in it.
            QTRY_COMPARE(dropped(), qint64(kLost - 3));
            ProtocolData edited = ModbusTestKit::properties(manager, dst);
            edited.SetCustomValue("Note", "edited");
            edited.modified = true;
            QString name = dst;
            manager.UpdateProtocol(name, edited, false);
        }
        QTRY_COMPARE_WITH_TIMEOUT(dropped(), qint64(kLost), 15000);
        const qint64 handled_ms = clock.elapsed();

        const auto logged = [&](const QString &what) {
            return DriverTestKit::droppedLogged(src, what) + DriverTestKit::droppedLogged(dst, what);
        };
        QTRY_COMPARE_WITH_TIMEOUT(logged("dropped"), qint64(kLost), 15000);
        QVERIFY(DriverTestKit::waitForLogMarker(src));
        QVERIFY(DriverTestKit::waitForLogMarker(dst));
        QCOMPARE(logged("dropped"), qint64(kLost));
        QCOMPARE(logged(reason), qint64(byReason));
        if (destination == "opcua") {
            // Told at most once a second, not once a value.
            const int told = DriverTestKit::countLogged(dst, "[ERROR] Write failed: OPC UA server node was not created");
            QVERIFY2(told >= 1 && told <= handled_ms / 1000 + 1,
                     qPrintable(QStringLiteral("%1 lines in %2 ms").arg(told).arg(handled_ms)));
        }
        if (destination != "removed")
            QCOMPARE(ModbusTestKit::value(manager, dst, "t"), QString());
        if (destination == "edited")
            QVERIFY(static_cast<TestProtocol *>(target)->writes().isEmpty());
        manager.StopAllProtocols(20000);
    }

    // A socket source held by a destination whose peer never reads, stopped on its own while
    // the flood goes on and a line is half read, then the destination: the stop takes in
    // nothing more (what the source's socket holds unread is not read after it) and counts
    // the complete lines its socket held, the values taken in follow each other without a
    // gap, the source logs no other error, and the destination delivers or counts every
    // value taken in.
    void heldSocketSourceStoppedMidLine()
    {
        const FlowLimits limits = smallLimits();
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString dst = DriverTestKit::connectionName() + QStringLiteral("/Dst");
        QTcpServer source_peer;
        QVERIFY(source_peer.listen(QHostAddress::LocalHost, 0));
        UnreadPeer unread;
        QVERIFY(unread.port());
        const ProtocolType socket_type = ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP");
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        manager.CreateProtocol(src, socket_type,
                               connection(src, {{"Ip", "127.0.0.1"}, {"Port", QString::number(source_peer.serverPort())}},
                                          "v", {{"Variable", "v"}}, TestSupport::linkTo(dst, "v")));
        manager.CreateProtocol(dst, socket_type,
                               connection(dst, {{"Ip", "127.0.0.1"}, {"Port", QString::number(unread.port())}}, "v",
                                          {{"Variable", "v"}}));
        Announced announced;
        auto *source = static_cast<ProtocolBase *>(manager.Protocol(src).get());
        for (const QString &name : {src, dst}) {
            auto *object = static_cast<ProtocolBase *>(manager.Protocol(name).get());
            QMetaObject::invokeMethod(object, [object, limits] { object->setFlowLimits(limits); },
                                      Qt::BlockingQueuedConnection);
            announced.record(object);
        }
        for (const QString &name : {dst, src}) {
            manager.Protocol(name)->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(statuses.cbegin(), statuses.cend(),
                                                 [&](const QList<QVariant> &args) {
                                                     return args.at(0) == name && args.at(1) == "Connected";
                                                 }),
                                     15000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(source_peer.hasPendingConnections(), 10000);
        std::unique_ptr<QTcpSocket> flood(source_peer.nextPendingConnection());
        flood->setParent(nullptr);

        // Bytes the source's socket holds unread, and how many it takes before it leaves the
        // rest to the system.
        const auto unreadAtSource = [source] {
            std::pair<qint64, qint64> unread;
            QMetaObject::invokeMethod(
                source,
                [source, &unread] {
                    const auto *socket = source->findChild<QTcpSocket *>();
                    unread = {socket->bytesAvailable(), socket->readBufferSize()};
                },
                Qt::BlockingQueuedConnection);
            return unread;
        };
        // Lines of an odd length, written until the source holds its reading: its socket then
        // holds a full read buffer unread, and the last line it read is cut.
        const auto floodLine = [](qint64 n) { return "{\"v\":\"" + padded(n, kPaddedDigits + 1) + "\"}\n"; };
        const qint64 line_bytes = floodLine(0).size();
        qint64 sent = 0;
        const bool held = QTest::qWaitFor(
            [&] {
                if (flood->bytesToWrite() < 256 * 1024) {
                    QByteArray chunk;
                    for (int i = 0; i < 200; ++i)
                        chunk += floodLine(++sent);
                    flood->write(chunk);
                }
                const auto [unread, buffer] = unreadAtSource();
                return unread >= buffer && manager.Protocol(dst)->isCongested();
            },
            60000);
        QVERIFY2(held, qPrintable(QStringLiteral("sent %1, taken in %2").arg(sent).arg(announced.of(src).size())));

        // The line ends in what it holds: the rest of the cut line's, and one per whole line.
        // Measured and stopped in one step of the source's thread, which reads nothing in
        // between (on a busy machine its hold may have let go since the wait saw it).
        qint64 unread_lines = 0;
        QFuture<void> source_stopped;
        QMetaObject::invokeMethod(
            source,
            [source, line_bytes, &unread_lines, &source_stopped] {
                unread_lines = source->findChild<QTcpSocket *>()->bytesAvailable() / line_bytes;
                source_stopped = source->Stop();
            },
            Qt::BlockingQueuedConnection);
        source_stopped.waitForFinished();
        const qsizetype taken_at_stop = announced.of(src).size();
        QCOMPARE(unreadAtSource().first, 0);
        // The destination's stop lets go of what it holds: the source would read on now.
        manager.StopAllProtocols(20000);
        const QList<qint64> arrived = unread.readToEnd();
        QVERIFY(DriverTestKit::waitForLogMarker(src));
        QVERIFY(DriverTestKit::waitForLogMarker(dst));

        const QList<qint64> taken_in = announced.of(src);
        QCOMPARE(taken_in.size(), taken_at_stop);
        const QString gap = firstGap(taken_in);
        QVERIFY2(gap.isEmpty(), qPrintable(gap));
        Drops source_drops;
        for (const QString &logged : DriverTestKit::loggedLines(src)) {
            if (source_drops.add(logged))
                QVERIFY2(logged.contains(QRegularExpression("dropped=(\\d+) stopped=\\1 total=")), qPrintable(logged));
            else if (!logged.contains("end of test marker") && logged.contains("[ERROR]"))
                QFAIL(qPrintable(logged));
        }
        QVERIFY2(source_drops.counted == unread_lines || source_drops.counted == unread_lines + 1,
                 qPrintable(QStringLiteral("%1 counted, %2 whole lines held").arg(source_drops.counted).arg(unread_lines)));
        Drops drops;
        for (const QString &line : DriverTestKit::loggedLines(dst)) {
            if (!drops.add(line) && !line.contains("end of test marker") && line.contains("[ERROR]"))
                QFAIL(qPrintable(line));
        }
        QVERIFY(inOrder(arrived));
        QCOMPARE(drops.atMost, 0);
        QCOMPARE(drops.counted, taken_in.size() - arrived.size());
    }

    // A source linked to a destination whose broker stands still and to a TCP peer that reads
    // everything: the healthy peer keeps receiving while the broker stands still, and gets
    // every value the source took in but those still waiting at the stop; the stalled
    // destination drops beyond its limit and counts; the stop ends within two seconds.
    void stalledDestinationHoldsUpNoHealthyOne()
    {
        FlowLimits limits = smallLimits();
        // Larger than what the source reads in one go, and a healthy socket's send buffer, so
        // that only the stalled one drops.
        limits.inboxValues = 4000;
        limits.peerQueueBytes = FlowLimits().peerQueueBytes;
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString stalled = DriverTestKit::connectionName() + QStringLiteral("/Stalled");
        const QString healthy = DriverTestKit::connectionName() + QStringLiteral("/Healthy");
        MosquittoBroker broker(TestSupport::freeTcpPort());
        broker.addConfig(kBrokerLimits);
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        MqttTestPeer subscriber(broker.port(), "beside-healthy-subscriber");
        QVERIFY(subscriber.subscribe(kOutTopic));
        QTcpServer source_peer;
        ReadingPeer healthy_peer;
        QVERIFY(source_peer.listen(QHostAddress::LocalHost, 0));
        QVERIFY(healthy_peer.port());
        const ProtocolType socket_type = ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP");

        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        ProtocolData source_data = connection(src, {{"Ip", "127.0.0.1"}, {"Port", QString::number(source_peer.serverPort())}},
                                              "v", {{"Variable", "v"}}, TestSupport::linkTo(stalled, "v"));
        const LinkData to_healthy = TestSupport::linkTo(healthy, "v");
        source_data.TagAt("v").links.insert(to_healthy.linkName, to_healthy);
        manager.CreateProtocol(src, socket_type, source_data);
        manager.CreateProtocol(stalled, ProtocolIf::ProtocolTypeFromString("MQTT"),
                               connection(stalled, {{"Ip", "127.0.0.1"}, {"Port", broker.port()}, {"id", stalled}}, "v",
                                          {{"Variable", QString::fromLatin1(kOutTopic)}}));
        manager.CreateProtocol(healthy, socket_type,
                               connection(healthy, {{"Ip", "127.0.0.1"}, {"Port", QString::number(healthy_peer.port())}},
                                          "v", {{"Variable", "v"}}));
        Announced announced;
        QueueWatch watch;
        const QStringList names{src, stalled, healthy};
        for (const QString &name : names) {
            auto *object = static_cast<ProtocolBase *>(manager.Protocol(name).get());
            QMetaObject::invokeMethod(object, [object, limits] { object->setFlowLimits(limits); },
                                      Qt::BlockingQueuedConnection);
            announced.record(object);
            watch.watch(name, object);
        }
        for (const QString &name : {stalled, healthy, src}) {
            manager.Protocol(name)->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(statuses.cbegin(), statuses.cend(),
                                                 [&](const QList<QVariant> &args) {
                                                     return args.at(0) == name && args.at(1) == "Connected";
                                                 }),
                                     15000);
        }
        QVERIFY(broker.waitForSubscriptions(stalled, 1));
        QTRY_VERIFY_WITH_TIMEOUT(source_peer.hasPendingConnections(), 10000);
        std::unique_ptr<QTcpSocket> flood(source_peer.nextPendingConnection());
        flood->setParent(nullptr);
        const auto healthyValues = [&] { return healthy_peer.values(); };
        qint64 sent = 0;
        const auto floodUntil = [&](const std::function<bool()> &ready) {
            return QTest::qWaitFor(
                [&] {
                    if (flood->bytesToWrite() < 64 * 1024) {
                        QByteArray chunk;
                        for (int i = 0; i < 200; ++i)
                            chunk += "{\"v\":\"" + padded(++sent, kPaddedDigits) + "\"}\n";
                        flood->write(chunk);
                    }
                    return ready();
                },
                60000);
        };

        QVERIFY(broker.pause());
        QVERIFY(floodUntil([&] { return watch.seen(stalled).congested.load(); }));
        const qsizetype at_congestion = healthyValues().size();
        QVERIFY2(floodUntil([&] { return healthyValues().size() >= at_congestion + 2000; }),
                 qPrintable(QStringLiteral("the healthy peer got %1 values after the stalled one was congested")
                                .arg(healthyValues().size() - at_congestion)));
        QVERIFY(broker.resume());

        QElapsedTimer stopping;
        stopping.start();
        manager.StopAllProtocols(20000);
        QVERIFY2(stopping.elapsed() < 2000, qPrintable(QString::number(stopping.elapsed())));
        watch.stop();
        QList<qint64> arrived;
        receivedBeforeEnd(broker, subscriber, stalled, arrived);
        if (QTest::currentTestFailed())
            return;
        const qint64 taken_in = announced.of(src).size();
        // The healthy peer reads on until the program has closed its connection.
        QTRY_VERIFY_WITH_TIMEOUT(healthy_peer.closed(), 15000);
        const QList<qint64> healthy_values = healthyValues();
        QVERIFY(inOrder(healthy_values));
        QVERIFY(inOrder(arrived));
        for (const QString &name : names)
            QVERIFY2(watch.seen(name).inbox <= limits.inboxValues, qPrintable(name));

        QHash<QString, Drops> drops;
        for (const QString &name : {stalled, healthy}) {
            QVERIFY(DriverTestKit::waitForLogMarker(name));
            for (const QString &line : DriverTestKit::loggedLines(name)) {
                // The healthy one lets go only what still waits at the stop.
                if (drops[name].add(line))
                    QVERIFY2(name == stalled || line.contains(QRegularExpression("dropped=(\\d+) stopped=\\1 total=")),
                             qPrintable(line));
            }
        }
        QCOMPARE(healthy_values.size() + drops[healthy].counted, taken_in);
        const QString unbalanced = drops[stalled].unbalanced(taken_in, arrived.size());
        QVERIFY2(unbalanced.isEmpty(), qPrintable(unbalanced));
    }

    // Flood c at a user's flow limits: a Modbus client polled flat out, linked to an MQTT
    // destination whose broker stands still and then goes on, round after round. Held until
    // the destination is congested, for more values than that flood took in: the topic gets
    // the values in the order they were read, and every value taken in and not delivered is
    // counted, exactly; none is overtaken, as each is newer than the one before. With a
    // register that comes round sooner than the writes the destination keeps in mind for
    // their echoes, the broker's backlog of echoes repeats the texts of the newest writes
    // long before their own echoes come: the order and the count hold all the same. Held
    // past the keep-alive, so that each round the connection is lost with publishes on their
    // way: the order holds all the same, and the loss lies within the count and what it
    // counts as lost at most.
    void stalledBrokerRoundsKeepOrderAndCount_data()
    {
        QTest::addColumn<bool>("pastKeepAlive");
        QTest::addColumn<qint64>("takenIn"); // values at least, over all rounds
        QTest::addColumn<int>("rounds");     // at least
        QTest::addColumn<int>("period");     // the register comes round after it (0: 65535)
        QTest::newRow("held until congested") << false << qint64(100000) << 1 << 0;
        QTest::newRow("held until congested, values that come round")
            << false << qint64(0) << 3 << int(PendingEchoes::kMaxPerTag / 2);
        QTest::newRow("held past the keep-alive") << true << qint64(0) << 2 << 0;
    }
    void stalledBrokerRoundsKeepOrderAndCount()
    {
        QFETCH(bool, pastKeepAlive);
        QFETCH(qint64, takenIn);
        QFETCH(int, rounds);
        QFETCH(int, period);
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString dst = DriverTestKit::connectionName() + QStringLiteral("/Dst");
        MosquittoBroker broker(TestSupport::freeTcpPort());
        broker.addConfig(kBrokerLimits);
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        MqttTestPeer subscriber(broker.port(), "stalled-rounds-subscriber");
        QVERIFY(subscriber.subscribe(kOutTopic));
        QVERIFY(broker.waitForSubscriptions("stalled-rounds-subscriber", 1));
        CountingPeer counting;
        const quint16 modbus_port = counting.start(quint16(period));
        QVERIFY(modbus_port);

        // Declared before the manager: the connections it records outlive a failed check.
        Announced announced;
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        manager.CreateProtocol(src, ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_CLIENT"),
                               connection(src,
                                          {{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)},
                                           {"PollingTime", 0}, {"Timeout", 5000}, {"Retries", 0}},
                                          "v", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}},
                                          TestSupport::linkTo(dst, "v")));
        manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("MQTT"),
                               connection(dst, {{"Ip", "127.0.0.1"}, {"Port", broker.port()}, {"id", dst}}, "v",
                                          {{"Variable", QString::fromLatin1(kOutTopic)}}));
        announced.record(manager.Protocol(src).get());
        auto *destination = static_cast<MqttClient *>(manager.Protocol(dst).get());
        // Held until congested, the broker must not miss a keep-alive however long that takes.
        if (pastKeepAlive)
            QMetaObject::invokeMethod(destination, [destination] { destination->setKeepAliveSeconds(5); },
                                      Qt::BlockingQueuedConnection);
        for (const QString &name : {dst, src}) {
            manager.Protocol(name)->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(statuses.cbegin(), statuses.cend(),
                                                 [&](const QList<QVariant> &args) {
                                                     return args.at(0) == name && args.at(1) == "Connected";
                                                 }),
                                     15000);
        }
        QVERIFY(broker.waitForSubscriptions(dst, 1));

        for (int round = 0; round < rounds || announced.of(src).size() < takenIn; ++round) {
            const qsizetype seen = statuses.size();
            QVERIFY(broker.pause());
            // The keep-alive passes without an answer: the client gives the connection up,
            // congested or not (a busy machine polls slower). Congestion may take a while on a
            // busy machine: the broker's receive buffer, grown by the system while the broker
            // read fast, takes some 100,000 publishes or more first.
            if (pastKeepAlive)
                QTRY_VERIFY_WITH_TIMEOUT(statuses.size() > seen, 60000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(destination->isCongested(), 180000);
            QVERIFY(broker.resume());
            // The broker's backlog, and values read since, reach the topic.
            const qsizetype before = subscriber.received().size();
            QTRY_VERIFY_WITH_TIMEOUT(subscriber.received().size() >= before + 2000, 60000);
        }

        manager.StopAllProtocols(20000);
        QList<qint64> arrived;
        receivedBeforeEnd(broker, subscriber, dst, arrived);
        if (QTest::currentTestFailed())
            return;
        arrived = period ? unwrapped(arrived, period) : unwrapped(arrived);
        Drops drops;
        QVERIFY(DriverTestKit::waitForLogMarker(dst));
        // In one session only the stop lets values go: those waiting, the publishes on their
        // way that the broker had not yet proven handled and the messages the stop left
        // unhandled (each of these two counted as lost at most).
        static const QRegularExpression stop_only(QStringLiteral(
            "details=dropped=\\d+( stopped=\\d+)?( unconfirmed_at_most=\\d+)?( doubtful_at_most=\\d+)? total="));
        for (const QString &line : DriverTestKit::loggedLines(dst)) {
            if (drops.add(line) && !pastKeepAlive)
                QVERIFY2(line.contains(stop_only), qPrintable(line));
        }
        // A lost connection's publishes still on their way come before the next connection's:
        // the broker ends a connection when another of the same client id comes.
        const auto disorder = std::adjacent_find(arrived.cbegin(), arrived.cend(), std::greater_equal<qint64>());
        // The message is built whether the check holds or not: only a real pair is read.
        const QString disorder_text = disorder == arrived.cend()
            ? QString()
            : QStringLiteral("%1 published after %2").arg(*(disorder + 1)).arg(*disorder);
        QVERIFY2(disorder == arrived.cend(), qPrintable(disorder_text));
        // Those reach the broker or not.
        const QString unbalanced = drops.unbalanced(announced.of(src).size(), arrived.size());
        QVERIFY2(unbalanced.isEmpty(), qPrintable(unbalanced));
    }

    // A Modbus client destination that buffers while its server is away, with more values
    // waiting than its buffer keeps: when the server comes, the buffer is replayed no faster
    // than the client's queue of writes takes it, the values routed meanwhile follow it in
    // order, every value is written or counted, and the stop ends within two seconds.
    void bufferReplayKeepsTheWriteLimit()
    {
        const FlowLimits limits = smallLimits();
        const int buffer_size = 2000;
        const QString src = DriverTestKit::connectionName() + QStringLiteral("/Src");
        const QString dst = DriverTestKit::connectionName() + QStringLiteral("/Dst");
        const QString server = DriverTestKit::connectionName() + QStringLiteral("/Server");
        QTcpServer source_peer;
        QVERIFY(source_peer.listen(QHostAddress::LocalHost, 0));
        const quint16 modbus_port = TestSupport::freeTcpPort();
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto connected = [&](const QString &name) {
            return std::any_of(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                return args.at(0) == name && args.at(1) == "Connected";
            });
        };
        manager.CreateProtocol(src, ProtocolIf::ProtocolTypeFromString("SOCKET_TCP_IP"),
                               connection(src, {{"Ip", "127.0.0.1"}, {"Port", QString::number(source_peer.serverPort())}},
                                          "v", {{"Variable", "v"}}, TestSupport::linkTo(dst, "v")));
        manager.CreateProtocol(dst, ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_CLIENT"),
                               connection(dst,
                                          {{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)},
                                           {"PollingTime", 600000}, {"Retries", 0}, {"Timeout", 5000},
                                           {"BufferWhileDisconnected", true}, {"BufferWhileDisconnectedSize", buffer_size}},
                                          "v", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}}));
        QVariantMap server_settings = ModbusTestKit::serverTables();
        server_settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)}, {"id", 1}});
        manager.CreateProtocol(server, ProtocolIf::ProtocolTypeFromString("MODBUS_TCP_SERVER"),
                               connection(server, server_settings, "hr", {{"RegisterType", 4}, {"Address", 0}}));
        Announced announced;
        QueueWatch watch;
        const QStringList names{src, dst, server};
        for (const QString &name : names) {
            auto *object = static_cast<ProtocolBase *>(manager.Protocol(name).get());
            QMetaObject::invokeMethod(
                object,
                [object, limits] {
                    object->setFlowLimits(limits);
                    // The server may take a moment to come.
                    ReconnectTiming timing;
                    timing.maxAttempts = 1000;
                    timing.maxMs = 200;
                    object->setReconnectTiming(timing);
                },
                Qt::BlockingQueuedConnection);
            announced.record(object);
            watch.watch(name, object);
        }
        // The client tries and fails: its server is not there yet.
        manager.Protocol(dst)->Connect();
        manager.Protocol(src)->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(connected(src), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(source_peer.hasPendingConnections(), 10000);
        std::unique_ptr<QTcpSocket> flood(source_peer.nextPendingConnection());
        flood->setParent(nullptr);
        auto *destination = static_cast<ProtocolBase *>(manager.Protocol(dst).get());
        const auto inboxEmpty = [destination] {
            qint64 inbox = -1;
            QMetaObject::invokeMethod(destination, [destination, &inbox] { inbox = destination->queueLengths().inbox; },
                                      Qt::BlockingQueuedConnection);
            return inbox == 0;
        };
        qint64 sent = 0;
        const auto send = [&](int count) {
            QByteArray chunk;
            for (int i = 0; i < count; ++i)
                chunk += "{\"v\":\"" + QByteArray::number(++sent) + "\"}\n";
            flood->write(chunk);
        };
        // More than the buffer keeps, in bursts the inbox takes.
        const int burst_size = limits.inboxValues / 2;
        while (sent < buffer_size + 500) {
            send(burst_size);
            QTRY_VERIFY_WITH_TIMEOUT(announced.of(src).size() == sent, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(inboxEmpty(), 30000);
        }
        QVERIFY(!connected(dst));
        manager.Protocol(server)->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(connected(server), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(connected(dst), 15000);
        // Newer values while the buffer is replayed: they come after it.
        for (int burst = 0; burst < 5; ++burst) {
            send(burst_size);
            QTRY_VERIFY_WITH_TIMEOUT(announced.of(src).size() == sent, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(inboxEmpty(), 60000);
        }
        const qint64 last = sent;
        QTRY_VERIFY_WITH_TIMEOUT(!announced.of(server).isEmpty() && announced.of(server).last() == last, 60000);

        QElapsedTimer stopping;
        stopping.start();
        manager.StopAllProtocols(20000);
        QVERIFY2(stopping.elapsed() < 2000, qPrintable(QString::number(stopping.elapsed())));
        watch.stop();
        for (const QString &name : names) {
            QVERIFY2(watch.seen(name).inbox <= limits.inboxValues, qPrintable(name));
            QVERIFY2(watch.seen(name).peer <= limits.peerQueueValues,
                     qPrintable(QStringLiteral("%1: %2").arg(name).arg(watch.seen(name).peer.load())));
        }
        const QList<qint64> arrived = announced.of(server);
        QVERIFY(inOrder(arrived));
        const qint64 taken_in = announced.of(src).size();
        Drops drops;
        for (const QString &name : names) {
            QVERIFY(DriverTestKit::waitForLogMarker(name));
            for (const QString &line : DriverTestKit::loggedLines(name))
                drops.add(line);
        }
        QCOMPARE(drops.atMost, 0);
        QCOMPARE(drops.counted, taken_in - arrived.size());
        // The buffer kept its newest values.
        QVERIFY(arrived.size() >= buffer_size);
    }
};

QTEST_MAIN(TestSlowDestination)
#include "tst_slow_destination.moc"

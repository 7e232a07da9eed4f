// A destination slower than its source, case by case: the program (its headless run) gets
// values flat out and must keep its memory bounded, log every value it drops with exact
// numbers, deliver what it delivers in order, and end within two seconds of SIGTERM.
//
//   bench_backpressure [--case a|b|c|d|e|f|g|all] [--seconds S] [--values N] [--program PATH]
//
// Cases (peers run by this benchmark on 127.0.0.1):
//   a  MQTT flood -> raw TCP socket whose peer never reads
//   b  MQTT flood -> Modbus TCP client writing to a Modbus server (a second copy of the
//      program) that answers; then the same with that server SIGSTOPped. The source sits on
//      a worker thread of its own (50 idle connections fill the first one)
//   c  Modbus polling at "PollingTime" 0 -> MQTT whose broker is SIGSTOPped
//   d  raw TCP flood of N values (default 5,000,000) -> MQTT whose broker is SIGSTOPped
//   e  MQTT flood -> MQTT whose broker is SIGSTOPped
//   f  Modbus polling -> the program's own Modbus server through a link script
//   g  raw TCP flood -> Modbus TCP client whose writes are all refused: one tag's values do
//      not fit a 16-bit register, the other's register is not in the server (the program's
//      own Modbus server answers each write with an exception)
// A stopped broker is continued for the last seconds so that what it holds is delivered.
//
// Printed per case: RSS growth (peak minus idle), values the program took in (its event
// log), values delivered, the drops its "Values dropped" lines count against taken in minus
// delivered, how many such lines there were and the shortest time between two of one
// connection (at most one a second; the line of the stop may come sooner), whether the
// delivered values kept their order, the time from SIGTERM to exit, and the load average
// before and after; for case g also the other ERROR lines and the most of them in one
// second. Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QFile>
#include <QJsonArray>
#include <QModbusTcpServer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

#include "CountingModbusServer.h"
#include "HeadlessProgram.h"
#include "BenchBroker.h"
#include "ProcessFigures.h"

namespace {

// The broker's own limits would drop messages for a slow client; here only the program's
// drops are to be seen.
const QByteArray kBrokerConfig = "log_dest none\nmax_queued_messages 0\nmax_inflight_messages 0\nmax_queued_bytes 0\n";

QByteArray remainingLength(qint64 length)
{
    QByteArray bytes;
    do {
        quint8 byte = length % 128;
        length /= 128;
        if (length > 0)
            byte |= 0x80;
        bytes.append(char(byte));
    } while (length > 0);
    return bytes;
}

QByteArray mqttString(const QByteArray &text)
{
    return QByteArray(1, char(text.size() >> 8)) + char(text.size() & 0xFF) + text;
}

// A plain MQTT 3.1.1 client on a socket of the benchmark's thread: QoS 0 publishes as
// fast as the socket takes them, or a subscriber that counts the numeric payloads and
// checks they arrive in order.
class RawMqtt
{
public:
    RawMqtt(quint16 port, const QByteArray &id)
    {
        Bench::connectWithRetry(socket, port, 10000);
        const QByteArray body = mqttString("MQTT") + char(4) + char(2) + char(0) + char(60) + mqttString(id);
        socket.write(QByteArray(1, char(0x10)) + remainingLength(body.size()) + body);
        socket.waitForReadyRead(5000);
        socket.read(4); // CONNACK
    }
    void subscribe(const QByteArray &topic)
    {
        const QByteArray body = QByteArray("\x00\x01", 2) + mqttString(topic) + char(0);
        socket.write(QByteArray(1, char(0x82)) + remainingLength(body.size()) + body);
        socket.waitForReadyRead(5000);
        socket.read(5); // SUBACK
    }
    // Publishes the next numbers while the socket holds less than a megabyte; with a
    // modulus, the numbers wrap (a 16-bit register takes them).
    void publishSome(const QByteArray &topic, qint64 modulus = 0)
    {
        QByteArray chunk;
        while (socket.bytesToWrite() + chunk.size() < (1 << 20) && chunk.size() < (256 << 10)) {
            ++sent;
            const QByteArray body = mqttString(topic) + QByteArray::number(modulus ? sent % modulus : sent);
            chunk += char(0x30) + remainingLength(body.size()) + body;
        }
        socket.write(chunk);
        socket.flush();
    }
    // Takes what arrived.
    void receive()
    {
        buffer += socket.readAll();
        qsizetype at = 0;
        while (true) {
            if (buffer.size() - at < 2)
                break;
            qint64 length = 0;
            qint64 multiplier = 1;
            int header = 1;
            bool complete = false;
            for (; header <= 4 && at + header < buffer.size(); ++header) {
                const auto byte = quint8(buffer.at(at + header));
                length += (byte & 0x7F) * multiplier;
                multiplier *= 128;
                if ((byte & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete || buffer.size() - at < header + 1 + length)
                break;
            if ((quint8(buffer.at(at)) >> 4) == 3) {
                const char *body = buffer.constData() + at + header + 1;
                const int topic = (quint8(body[0]) << 8) | quint8(body[1]);
                const qint64 value = QByteArray(body + 2 + topic, length - 2 - topic).toLongLong();
                note(value);
            }
            at += header + 1 + length;
        }
        buffer.remove(0, at);
    }
    void note(qint64 value)
    {
        // A 16-bit source wraps from 65535 to 0: that is no step back.
        if (delivered > 0 && value <= last && !(last >= 65000 && value < 1000)) {
            ++outOfOrder;
            if (disorders.size() < 3) {
                disorders.append(QString());
                disorderTail = 3;
                for (const qint64 before : std::as_const(recent))
                    disorders.last() += QString::number(before) + u' ';
            }
        }
        if (disorderTail > 0) {
            --disorderTail;
            disorders.last() += (disorderTail == 2 ? QStringLiteral("[%1] ") : QStringLiteral("%1 ")).arg(value);
        }
        recent.append(value);
        if (recent.size() > 3)
            recent.removeFirst();
        last = value;
        ++delivered;
    }

    QTcpSocket socket;
    QByteArray buffer;
    qint64 sent = 0;
    qint64 delivered = 0;
    qint64 last = 0;
    qint64 outOfOrder = 0;
    // The first steps back, each with the values around it (the one out of order in brackets).
    QStringList disorders;
    QList<qint64> recent;
    int disorderTail = 0;
};

QJsonObject tag(const QString &name, const QJsonObject &options, const QJsonArray &links = QJsonArray())
{
    return QJsonObject{{"Name", name}, {"CustomData", options}, {"Links", links}};
}

QJsonObject connection(const QString &type, const QJsonObject &settings, const QJsonArray &tags,
                       const QString &id = QString())
{
    return QJsonObject{{"Type", type}, {"Id", id}, {"CustomData", settings}, {"Tags", tags}};
}

QJsonArray linkTo(const QString &destination, const QString &tag_name, const QJsonObject &script = QJsonObject())
{
    return QJsonArray{QJsonObject{{"DestinationProtocol", destination}, {"DestinationTag", tag_name},
                                  {"ScriptConfig", script}}};
}

QJsonObject mqtt(quint16 port, const QString &topic, const QJsonArray &links = QJsonArray())
{
    return connection("MQTT", {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}},
                      {tag("v", {{"Variable", topic}}, links)});
}

QJsonObject modbusClient(quint16 port, int polling_ms, int timeout_ms, const QJsonArray &links = QJsonArray())
{
    return connection("MODBUS_TCP_CLIENT",
                      {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"PollingTime", polling_ms},
                       {"Timeout", timeout_ms}, {"Retries", 0}},
                      {tag("v", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}}, links)});
}

QJsonObject modbusServer(quint16 port)
{
    return connection("MODBUS_TCP_SERVER", {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"Holdings", 10}},
                      {tag("v", {{"RegisterType", 4}, {"Address", 0}})}, "1");
}

struct LogFigures
{
    qint64 values = 0;      // tag values logged for the connection asked for
    qint64 valuesLate = 0;  // of them, those logged at or after the moment asked for
    qint64 dropped = 0;     // sum of "dropped=" of every "Values dropped" line
    qint64 timedOut = 0;    // of them, the sum of "timed_out="
    qint64 atMost = 0;      // of them, the sum of "unconfirmed_at_most=" (lost at most)
    qint64 outOfOrder = 0;  // logged values not above the one before (mod 65536 when wrap)
    QStringList dropLines;
    qint64 dropLineCount = 0;
    // Shortest time between two "Values dropped" lines of one connection, the line its stop
    // writes left out (-1: never two).
    qint64 shortestDropGapMs = -1;
};

LogFigures readLogs(const QString &logs_dir, const QString &connection_name, bool wraps = false,
                   const QDateTime &late_from = QDateTime())
{
    LogFigures figures;
    static const QRegularExpression dropped(QStringLiteral("dropped=(\\d+)"));
    static const QRegularExpression timed_out(QStringLiteral("timed_out=(\\d+)"));
    static const QRegularExpression at_most(QStringLiteral("unconfirmed_at_most=(\\d+)"));
    static const QRegularExpression value(QStringLiteral("\\] value=(-?\\d+)"));
    const QByteArray marker = "[protocol name " + connection_name.toUtf8() + "]";
    qint64 last = -1;
    QHash<QByteArray, QList<QDateTime>> dropLineTimes;
    Bench::forEachDailyLogLine(logs_dir, [&](const QByteArray &line) {
        if (line.contains("VALUES_DROPPED")) {
            const QString text = QString::fromUtf8(line).trimmed();
            figures.dropped += dropped.match(text).captured(1).toLongLong();
            figures.timedOut += timed_out.match(text).captured(1).toLongLong();
            figures.atMost += at_most.match(text).captured(1).toLongLong();
            ++figures.dropLineCount;
            const QDateTime at = QDateTime::fromString(QString::fromLatin1(line.mid(1, 23)),
                                                       QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            dropLineTimes[line.mid(25, line.indexOf(']', 25) - 25)].append(at);
            if (figures.dropLines.size() < 3)
                figures.dropLines.append(text.section(u']', 4));
        } else if (!connection_name.isEmpty() && line.contains(marker) && line.contains("] value=")) {
            const qint64 v = value.match(QString::fromUtf8(line)).captured(1).toLongLong();
            if (last >= 0) {
                const bool in_order = wraps ? ((v - last + 65536) % 65536) != 0 && ((v - last + 65536) % 65536) < 32768
                                            : v > last;
                if (!in_order)
                    ++figures.outOfOrder;
            }
            last = v;
            ++figures.values;
            if (late_from.isValid()
                && QDateTime::fromString(QString::fromLatin1(line.mid(1, 23)),
                                         QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                       >= late_from)
                ++figures.valuesLate;
        }
    });
    for (QList<QDateTime> &times : dropLineTimes) {
        std::sort(times.begin(), times.end());
        for (qsizetype i = 1; i + 1 < times.size(); ++i) {
            const qint64 gap = times.at(i - 1).msecsTo(times.at(i));
            if (figures.shortestDropGapMs < 0 || gap < figures.shortestDropGapMs)
                figures.shortestDropGapMs = gap;
        }
    }
    return figures;
}

// Everything one case needs: the program, the peers, the flood and the samples.
struct Run
{
    HeadlessProgram program;
    qint64 idleKb = 0;
    qint64 peakKb = 0;
    double exitSeconds = 0;

    bool start(const QJsonObject &config, const char *name)
    {
        if (!program.start(config)) {
            std::printf("case %s: the program did not start\n", name);
            return false;
        }
        Bench::spin(2000);
        idleKb = peakKb = ProcessFigures::sample(program.pid()).rssKb;
        return true;
    }
    void sample() { peakKb = qMax(peakKb, ProcessFigures::sample(program.pid()).rssKb); }
    // Runs step (the flood) for ms, sampling the memory.
    void flood(int ms, const std::function<void()> &step)
    {
        QElapsedTimer clock;
        clock.start();
        QElapsedTimer sampled;
        sampled.start();
        while (clock.elapsed() < ms) {
            step();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            if (sampled.elapsed() >= 200) {
                sample();
                sampled.restart();
            }
        }
    }
    void stop()
    {
        sample();
        QElapsedTimer clock;
        clock.start();
        program.stop();
        exitSeconds = clock.nsecsElapsed() / 1e9;
        if (qEnvironmentVariableIsSet("BENCH_SHOW_OUTPUT"))
            std::printf("%s\n", program.output().right(4000).constData());
    }
    void print(const char *title, qint64 taken_in, qint64 delivered, qint64 delivered_out_of_order,
               const LogFigures &logs)
    {
        std::printf("%s\n", title);
        std::printf("  %-40s %+.0f MB (idle %.0f MB, peak %.0f MB)\n", "RSS growth", (peakKb - idleKb) / 1024.0,
                    idleKb / 1024.0, peakKb / 1024.0);
        std::printf("  %-40s %lld\n", "values taken in (event log)", static_cast<long long>(taken_in));
        std::printf("  %-40s %lld\n", "values delivered", static_cast<long long>(delivered));
        std::printf("  %-40s %lld logged (of them lost at most: %lld), %lld = taken in - delivered\n", "values dropped",
                    static_cast<long long>(logs.dropped), static_cast<long long>(logs.atMost),
                    static_cast<long long>(taken_in - delivered));
        std::printf("  %-40s %lld, shortest gap between two of one connection (its stop's left out) %s\n", "\"Values dropped\" lines",
                    static_cast<long long>(logs.dropLineCount),
                    logs.shortestDropGapMs < 0 ? "-" : qPrintable(QStringLiteral("%1 ms").arg(logs.shortestDropGapMs)));
        for (const QString &line : logs.dropLines)
            std::printf("    %s\n", qPrintable(line));
        std::printf("  %-40s %s\n", "delivered in order",
                    delivered_out_of_order == 0 ? "yes" : qPrintable(QStringLiteral("NO (%1 out of order)")
                                                                         .arg(delivered_out_of_order)));
        std::printf("  %-40s %.2f s\n", "exit after SIGTERM", exitSeconds);
        std::printf("  %-40s %s\n", "load average now", qPrintable(ProcessFigures::loadAverage()));
        std::fflush(stdout);
    }
};

// Connections that only fill the first worker thread (they refuse to start: no address).
void addIdleConnections(QJsonObject &config)
{
    for (int i = 0; i < 50; ++i) {
        config.insert(QStringLiteral("A%1").arg(i, 2, 10, QChar('0')),
                      connection("SOCKET_TCP_IP", {{"Ip", ""}, {"Port", "1"}}, {tag("v", {{"Variable", "v"}})}));
    }
}

// A listening socket whose connections are accepted by the system and left alone: nothing
// reads them (a QTcpSocket would read into its unbounded buffer at every turn of the event
// loop) until the benchmark takes them over.
class UnreadServer : public QTcpServer
{
public:
    ~UnreadServer() override
    {
        for (const qintptr descriptor : std::as_const(unread))
            ::close(int(descriptor));
    }
    // The first connection as a socket, from now on read by whoever takes it.
    std::unique_ptr<QTcpSocket> takeFirst()
    {
        if (unread.isEmpty())
            return nullptr;
        auto socket = std::make_unique<QTcpSocket>();
        socket->setSocketDescriptor(unread.takeFirst());
        return socket;
    }

protected:
    void incomingConnection(qintptr descriptor) override { unread.append(descriptor); }

private:
    QList<qintptr> unread;
};

void caseA(int seconds)
{
    BenchBroker broker(kBrokerConfig);
    UnreadServer sink;
    sink.listen(QHostAddress::LocalHost, 0);
    Run run;
    QJsonObject config{{"Src", mqtt(broker.port, "in", linkTo("Sink", "v"))},
                       {"Sink", connection("SOCKET_TCP_IP", {{"Ip", "127.0.0.1"}, {"Port", QString::number(sink.serverPort())}},
                                           {tag("v", {{"Variable", "v"}})})}};
    if (!run.start(config, "a"))
        return;
    RawMqtt publisher(broker.port, "flood-a");
    run.flood(seconds * 1000, [&] { publisher.publishSome("in"); });
    run.stop();
    // The peer read nothing while the program ran. What the program had handed to the
    // system (its socket's send buffer and the peer's receive buffer, a few megabytes) still
    // reaches the peer after the program's exit: it is read now and counts as delivered.
    // Every other value taken in must be in a "Values dropped" line.
    qint64 delivered = 0;
    qint64 out_of_order = 0;
    qint64 last = -1;
    if (std::unique_ptr<QTcpSocket> peer = sink.takeFirst()) {
        QByteArray pending;
        while (peer->bytesAvailable() > 0 || peer->waitForReadyRead(1000)) {
            pending += peer->readAll();
            qsizetype at = 0;
            for (qsizetype end = pending.indexOf('}', at); end >= 0; end = pending.indexOf('}', at)) {
                const QByteArray item = pending.mid(at, end - at);
                // {"v":"123"}
                QByteArray text = item.mid(item.indexOf(':') + 1);
                text.replace('"', QByteArray());
                const qint64 v = text.toLongLong();
                if (last >= 0 && v <= last)
                    ++out_of_order;
                last = v;
                ++delivered;
                at = end + 1;
            }
            pending.remove(0, at);
        }
    }
    const LogFigures logs = readLogs(run.program.logsDir(), "Src");
    std::printf("(a) %lld published\n", static_cast<long long>(publisher.sent));
    run.print("(a) MQTT flood -> raw TCP socket whose peer never reads (delivered: read after the program's exit)",
              logs.values, delivered, out_of_order, logs);
}

void caseB(int seconds, bool stopped)
{
    BenchBroker broker(kBrokerConfig);
    const quint16 server_port = Bench::freePort();
    HeadlessProgram server;
    server.start(QJsonObject{{"Server", modbusServer(server_port)}});
    Bench::spin(1500);
    Run run;
    QJsonObject config{{"ZSrc", mqtt(broker.port, "in", linkTo("ZWriter", "v"))},
                       {"ZWriter", modbusClient(server_port, 1000, 1000)}};
    addIdleConnections(config);
    if (!run.start(config, "b"))
        return;
    RawMqtt publisher(broker.port, "flood-b");
    if (stopped)
        ::kill(pid_t(server.pid()), SIGSTOP);
    run.flood(seconds * 1000, [&] { publisher.publishSome("in", 65536); });
    // The server, stopped, logs nothing until it goes on: what it logs from then on are the
    // writes sent while it was stopped. The client counts those it gave up on (timed out, or
    // given up at its stop) as lost at most ("unconfirmed_at_most"): the server still has
    // them and applies them once it goes on. So values delivered after SIGCONT are shown
    // apart, and the count of sure losses (dropped less those lost at most) is set against
    // the values that were really lost: it must not be larger.
    QDateTime continued;
    if (stopped) {
        continued = QDateTime::currentDateTime().addMSecs(-1);
        ::kill(pid_t(server.pid()), SIGCONT);
    }
    run.stop();
    Bench::spin(500);
    server.stop();
    const LogFigures logs = readLogs(run.program.logsDir(), "ZSrc", true);
    const LogFigures delivered = readLogs(server.logsDir(), "Server", true, continued);
    std::printf("(b) %lld published\n", static_cast<long long>(publisher.sent));
    if (stopped) {
        std::printf("(b) delivered after SIGCONT: %lld; counted as lost for sure %lld (timed_out %lld), "
                    "lost (taken in - delivered) %lld, counted as lost at most %lld\n",
                    static_cast<long long>(delivered.valuesLate), static_cast<long long>(logs.dropped - logs.atMost),
                    static_cast<long long>(logs.timedOut), static_cast<long long>(logs.values - delivered.values),
                    static_cast<long long>(logs.atMost));
    }
    run.print(stopped ? "(b) MQTT flood -> Modbus TCP client, server SIGSTOPped (Timeout 1000 ms, Retries 0)"
                      : "(b) MQTT flood -> Modbus TCP client, server answering",
              logs.values, delivered.values, delivered.outOfOrder, logs);
}

// Cases c, d, e: a source floods an MQTT destination whose broker is stopped but for the
// last seconds.
void caseToStalledBroker(const char *name, const char *title, int seconds, qint64 values)
{
    BenchBroker destination_broker(kBrokerConfig);
    RawMqtt subscriber(destination_broker.port, "count");
    subscriber.subscribe("out");
    std::unique_ptr<BenchBroker> source_broker;
    std::unique_ptr<CountingModbusServer> modbus;
    QTcpServer socket_peer;
    QJsonObject config{{"Dst", mqtt(destination_broker.port, "out")}};
    const QByteArray kind(name);
    quint16 modbus_port = 0;
    if (kind == "c") {
        modbus = std::make_unique<CountingModbusServer>();
        modbus_port = Bench::freePort();
        modbus->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        modbus->setConnectionParameter(QModbusDevice::NetworkPortParameter, modbus_port);
        modbus->setServerAddress(1);
        modbus->setMap({{QModbusDataUnit::HoldingRegisters, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, 10)}});
        modbus->connectDevice();
        config.insert("Src", modbusClient(modbus_port, 0, 1000, linkTo("Dst", "v")));
    } else if (kind == "d") {
        socket_peer.listen(QHostAddress::LocalHost, 0);
        config.insert("Src", connection("SOCKET_TCP_IP",
                                        {{"Ip", "127.0.0.1"}, {"Port", QString::number(socket_peer.serverPort())}},
                                        {tag("v", {{"Variable", "v"}}, linkTo("Dst", "v"))}));
    } else {
        source_broker = std::make_unique<BenchBroker>(kBrokerConfig);
        config.insert("Src", mqtt(source_broker->port, "in", linkTo("Dst", "v")));
    }
    Run run;
    if (!run.start(config, name))
        return;
    std::unique_ptr<RawMqtt> publisher;
    QTcpSocket *flood = nullptr;
    qint64 sent = 0;
    if (source_broker)
        publisher = std::make_unique<RawMqtt>(source_broker->port, "flood");
    if (kind == "d") {
        Bench::spinUntil([&] { return socket_peer.hasPendingConnections(); }, 10000);
        flood = socket_peer.nextPendingConnection();
    }
    const auto step = [&] {
        subscriber.receive();
        if (publisher)
            publisher->publishSome("in");
        if (flood && sent < values && flood->bytesToWrite() < (1 << 20)) {
            QByteArray chunk;
            for (int i = 0; i < 2000 && sent < values; ++i)
                chunk += "{\"v\":" + QByteArray::number(++sent) + "}\n";
            flood->write(chunk);
        }
    };
    const int stalled_ms = qMax(1000, (seconds - 5) * 1000);
    run.flood(2000, step);
    destination_broker.pause();
    run.flood(stalled_ms, step);
    destination_broker.resume();
    run.flood(3000, [&] { subscriber.receive(); });
    run.stop();
    // What the broker still holds for the subscriber was delivered by the program.
    while (subscriber.socket.waitForReadyRead(1000))
        subscriber.receive();
    const LogFigures logs = readLogs(run.program.logsDir(), "Src", kind == "c");
    std::printf("(%s) sent by the source: %lld\n", name,
                static_cast<long long>(publisher ? publisher->sent : flood ? sent : modbus->reads.load()));
    run.print(title, logs.values, subscriber.delivered, subscriber.outOfOrder, logs);
    for (const QString &disorder : std::as_const(subscriber.disorders))
        std::printf("    delivered: ... %s...\n", qPrintable(disorder));
}

void caseF(int seconds)
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("pass.sh"));
    QFile file(script);
    file.open(QIODevice::WriteOnly);
    file.write("printf '%s' \"$2\"\n");
    file.close();
    CountingModbusServer modbus;
    const quint16 modbus_port = Bench::freePort();
    modbus.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    modbus.setConnectionParameter(QModbusDevice::NetworkPortParameter, modbus_port);
    modbus.setServerAddress(1);
    modbus.setMap({{QModbusDataUnit::HoldingRegisters, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, 10)}});
    modbus.connectDevice();
    const quint16 server_port = Bench::freePort();
    const QJsonObject script_config{{"ScriptCommand", "sh"},     {"ScriptPath", script}, {"ScriptArgs", QJsonArray()},
                                    {"ScriptTimeout", 3000},     {"ScriptReturnType", 1}, {"ScriptEnabled", true}};
    Run run;
    QJsonObject config{{"Src", modbusClient(modbus_port, 0, 1000, linkTo("Server", "v", script_config))},
                       {"Server", modbusServer(server_port)}};
    if (!run.start(config, "f"))
        return;
    run.flood(seconds * 1000, [] {});
    run.stop();
    const LogFigures logs = readLogs(run.program.logsDir(), "Src", true);
    const LogFigures delivered = readLogs(run.program.logsDir(), "Server", true);
    std::printf("(f) polled by the source: %lld\n", static_cast<long long>(modbus.reads.load()));
    run.print("(f) Modbus polling (PollingTime 0) -> the program's Modbus server through a link script", logs.values,
              delivered.values, delivered.outOfOrder, logs);
}

void caseG(int seconds)
{
    const quint16 server_port = Bench::freePort();
    QTcpServer socket_peer;
    socket_peer.listen(QHostAddress::LocalHost, 0);
    const QJsonObject writer_settings{{"Ip", "127.0.0.1"}, {"Port", QString::number(server_port)},
                                      {"PollingTime", 600000}, {"Timeout", 1000}, {"Retries", 0}};
    QJsonObject config{
        {"Server", modbusServer(server_port)},
        {"Dst", connection("MODBUS_TCP_CLIENT", writer_settings,
                           {tag("big", {{"RegisterType", 4}, {"Address", 0}, {"Id", 1}}),
                            tag("missing", {{"RegisterType", 4}, {"Address", 50}, {"Id", 1}})})},
        {"Src", connection("SOCKET_TCP_IP", {{"Ip", "127.0.0.1"}, {"Port", QString::number(socket_peer.serverPort())}},
                           {tag("v", {{"Variable", "v"}}, linkTo("Dst", "big")),
                            tag("w", {{"Variable", "w"}}, linkTo("Dst", "missing"))})}};
    Run run;
    if (!run.start(config, "g"))
        return;
    Bench::spinUntil([&] { return socket_peer.hasPendingConnections(); }, 10000);
    QTcpSocket *flood = socket_peer.nextPendingConnection();
    qint64 sent = 0;
    run.flood(seconds * 1000, [&] {
        if (!flood || flood->bytesToWrite() >= (1 << 20))
            return;
        QByteArray chunk;
        for (int i = 0; i < 1000; ++i) {
            ++sent;
            chunk += "{\"v\":" + QByteArray::number(100000 + sent) + ",\"w\":" + QByteArray::number(sent) + "}\n";
        }
        flood->write(chunk);
    });
    run.stop();
    const LogFigures logs = readLogs(run.program.logsDir(), "Src");
    // Error lines other than the drop summaries, by the second they were written in.
    QHash<QByteArray, qint64> per_second;
    qint64 other_errors = 0;
    Bench::forEachDailyLogLine(run.program.logsDir(), [&](const QByteArray &line) {
        if (line.contains("[LEVEL=ERROR]") && !line.contains("VALUES_DROPPED")) {
            ++other_errors;
            ++per_second[line.mid(1, 19)];
        }
    });
    qint64 most_in_a_second = 0;
    for (const qint64 count : std::as_const(per_second))
        most_in_a_second = qMax(most_in_a_second, count);
    std::printf("(g) %lld objects of two values sent; other ERROR lines %lld, at most %lld in one second\n",
                static_cast<long long>(sent), static_cast<long long>(other_errors),
                static_cast<long long>(most_in_a_second));
    // Nothing can be written, so nothing is delivered: every value taken in is dropped.
    run.print("(g) raw TCP flood -> Modbus TCP client, every write refused (too large / exception answer)",
              logs.values, 0, 0, logs);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("case"), QStringLiteral("a, b, c, d, e, f, g or all (default)."),
                      QStringLiteral("C"), QStringLiteral("all")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Flood time per case (default 60)."),
                      QStringLiteral("S"), QStringLiteral("60")});
    parser.addOption({QStringLiteral("values"), QStringLiteral("Values of the raw TCP flood of case d (default 5000000)."),
                      QStringLiteral("N"), QStringLiteral("5000000")});
    Bench::addProgramOption(parser);
    parser.process(app);
    const QString which = parser.value(QStringLiteral("case"));
    const int seconds = qMax(5, parser.value(QStringLiteral("seconds")).toInt());
    const qint64 values = parser.value(QStringLiteral("values")).toLongLong();
    std::printf("flood of %d s per case; load average at the start %s\n", seconds, qPrintable(ProcessFigures::loadAverage()));
    const auto wanted = [&which](const char *name) { return which == u"all" || which == QLatin1String(name); };
    if (wanted("a"))
        caseA(seconds);
    if (wanted("b")) {
        caseB(seconds, false);
        caseB(seconds, true);
    }
    if (wanted("c"))
        caseToStalledBroker("c", "(c) Modbus polling (PollingTime 0) -> MQTT whose broker is SIGSTOPped", seconds, 0);
    if (wanted("d"))
        caseToStalledBroker("d", "(d) raw TCP flood -> MQTT whose broker is SIGSTOPped", seconds, values);
    if (wanted("e"))
        caseToStalledBroker("e", "(e) MQTT flood -> MQTT whose broker is SIGSTOPped", seconds, 0);
    if (wanted("f"))
        caseF(seconds);
    if (wanted("g"))
        caseG(seconds);
    return 0;
}

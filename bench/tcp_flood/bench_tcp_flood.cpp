// A raw TCP peer flooding the program: the program's SOCKET_TCP_IP connection reads lines
// {"v":n} from a server here, sent as fast as the socket takes them, each value different
// from the one before; its tag is linked to a holding register of a Modbus TCP server
// connection. A final value marks the end.
//
//   bench_tcp_flood [--values N] [--program PATH]
//
// Printed: the time to send, how long after the last byte sent the final value reached
// the register, the program's RSS when idle and at its peak, and how many of the values
// the program logged (every one of them must be).
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <cstdio>

#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

constexpr int kCycle = 50000;
constexpr int kFinal = kCycle + 1;

QJsonObject programConfig(quint16 peer_port, quint16 modbus_port)
{
    const QJsonObject link{{"DestinationProtocol", "FloodRegister"}, {"DestinationTag", "Value"},
                           {"ScriptConfig", QJsonObject()}};
    return QJsonObject{
        {"FloodSocket",
         QJsonObject{{"Type", "SOCKET_TCP_IP"},
                     {"Id", ""},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(peer_port)}}},
                     {"Tags", QJsonArray{QJsonObject{{"Name", "Value"},
                                                     {"CustomData", QJsonObject{{"Variable", "v"}}},
                                                     {"Links", QJsonArray{link}}}}}}},
        {"FloodRegister",
         QJsonObject{{"Type", "MODBUS_TCP_SERVER"},
                     {"Id", "1"},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)},
                                                {"Holdings", 10}}},
                     {"Tags", QJsonArray{QJsonObject{{"Name", "Value"},
                                                     {"CustomData", QJsonObject{{"RegisterType", 4}, {"Address", 0}}},
                                                     {"Links", QJsonArray()}}}}}}};
}

// Lines of the daily logs that carry a tag value of the socket connection.
qint64 loggedValues(const QString &logs_dir)
{
    qint64 count = 0;
    Bench::forEachDailyLogLine(logs_dir, [&count](const QByteArray &line) {
        if (line.contains("FloodSocket") && line.contains("value="))
            ++count;
    });
    return count;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("values"), QStringLiteral("Values sent (default 5000000)."), QStringLiteral("N"),
                      QStringLiteral("5000000")});
    Bench::addProgramOption(parser);
    parser.process(app);
    const qint64 values = qMax<qint64>(1, parser.value(QStringLiteral("values")).toLongLong());

    QTcpServer peer;
    peer.listen(QHostAddress::LocalHost, 0);
    const quint16 modbus_port = Bench::freePort();
    HeadlessProgram program(parser.value(QStringLiteral("program")));
    if (!program.start(programConfig(peer.serverPort(), modbus_port))) {
        std::fprintf(stderr, "bench_tcp_flood: the program did not start\n");
        return 1;
    }
    if (!Bench::spinUntil([&] { return peer.hasPendingConnections(); }, 20000)) {
        std::fprintf(stderr, "bench_tcp_flood: the program did not connect\n");
        return 1;
    }
    QTcpSocket *flood = peer.nextPendingConnection();
    QTcpSocket modbus;
    Bench::connectWithRetry(modbus, modbus_port, 20000);
    Bench::spin(1000);
    const qint64 idle_rss = ProcessFigures::sample(program.pid()).rssKb;
    qint64 peak_rss = idle_rss;
    auto sampleRss = [&] { peak_rss = qMax(peak_rss, ProcessFigures::sample(program.pid()).rssKb); };

    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sample_clock;
    sample_clock.start();
    qint64 sent = 0;
    QByteArray chunk;
    while (sent <= values) {
        chunk.clear();
        for (int i = 0; i < 2000 && sent <= values; ++i, ++sent) {
            const int value = sent == values ? kFinal : int(sent % kCycle);
            chunk += "{\"v\":" + QByteArray::number(value) + "}\n";
        }
        flood->write(chunk);
        while (flood->bytesToWrite() > (1 << 20)) {
            if (!flood->waitForBytesWritten(1000) && flood->state() != QAbstractSocket::ConnectedState)
                break;
            if (sample_clock.elapsed() > 100) {
                sampleRss();
                sample_clock.restart();
            }
        }
        if (sample_clock.elapsed() > 100) {
            sampleRss();
            sample_clock.restart();
        }
    }
    while (flood->bytesToWrite() > 0 && flood->waitForBytesWritten(1000)) {
        sampleRss();
    }
    const double send_seconds = clock.nsecsElapsed() / 1e9;
    QElapsedTimer behind;
    behind.start();
    bool arrived = false;
    while (!arrived && behind.elapsed() < 600000) {
        arrived = Bench::readHoldingRegister0(modbus) == kFinal;
        if (sample_clock.elapsed() > 100) {
            sampleRss();
            sample_clock.restart();
        }
        if (!arrived)
            QThread::msleep(5);
    }
    const double behind_seconds = behind.nsecsElapsed() / 1e9;
    sampleRss();
    const ProcessSample end = ProcessFigures::sample(program.pid());
    Bench::spin(500);
    program.stop();
    const qint64 logged = loggedValues(program.logsDir());

    std::printf("Raw TCP flood of %lld changing values into the program, routed to a Modbus register\n",
                static_cast<long long>(values));
    std::printf("  %-46s %.1f s (%.0f values/s)\n", "sending took", send_seconds, (values + 1) / send_seconds);
    std::printf("  %-46s %s %.2f s\n", "final value in the register after the last byte",
                arrived ? "" : "NOT ARRIVED,", behind_seconds);
    std::printf("  %-46s %.0f MB idle, %.0f MB peak (+%.0f MB)\n", "program RSS", idle_rss / 1024.0,
                peak_rss / 1024.0, (peak_rss - idle_rss) / 1024.0);
    std::printf("  %-46s %.1f s\n", "program CPU", end.cpuSeconds);
    std::printf("  %-46s %lld of %lld\n", "values logged", static_cast<long long>(logged),
                static_cast<long long>(values + 1));
    return 0;
}

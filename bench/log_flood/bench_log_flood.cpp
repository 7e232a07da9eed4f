// Large distinct values into the event log: the program, on a local mosquitto, takes
// --messages different payloads of --kb kilobytes each (default 4,000 of 256 KB, each under
// the 1 MiB a connection takes) on one tag, as fast as the broker hands them over. Every new
// value of a tag is logged; the log keeps a cut of it. Then one ordinary message goes
// through a link to another connection and back to the benchmark.
//
//   bench_log_flood [--messages N] [--kb K] [--program PATH]
//
// Printed: the program's resident memory before, at its peak and 5 s after the flood, the
// time from the flood's last message sent to the ordinary message's arrival, beside the
// time the broker alone then takes to hand a message straight to the benchmark, the values
// logged, the log events let go, the size of the log files, and the load average.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <mosquitto.h>

#include "BenchBroker.h"
#include "BenchMqttClient.h"
#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

QJsonObject mqttConnection(quint16 port, const char *id, const QJsonArray &tags)
{
    return QJsonObject{{"Type", "MQTT"},
                       {"Id", ""},
                       {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", id}}},
                       {"Tags", tags}};
}

QJsonObject tag(const char *name, const char *topic, const QJsonArray &links = QJsonArray())
{
    return QJsonObject{{"Name", name}, {"CustomData", QJsonObject{{"Variable", topic}}}, {"Links", links}};
}

QJsonObject programConfig(quint16 port)
{
    const QJsonObject to_pong{{"DestinationProtocol", "Answer"}, {"DestinationTag", "pong"},
                              {"ScriptConfig", QJsonObject()}};
    return QJsonObject{
        {"Flooded", mqttConnection(port, "bench-flooded",
                                   QJsonArray{tag("big", "bench/big"), tag("ping", "bench/ping", QJsonArray{to_pong})})},
        {"Answer", mqttConnection(port, "bench-answer", QJsonArray{tag("pong", "bench/pong")})}};
}

qint64 filesBytes(const QString &dir)
{
    qint64 bytes = 0;
    QDirIterator files(dir, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        bytes += QFileInfo(files.next()).size();
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"messages", "Different payloads sent (default 4000).", "N", "4000"});
    parser.addOption({"kb", "Kilobytes per payload (default 256).", "K", "256"});
    Bench::addProgramOption(parser);
    parser.process(app);
    const qint64 messages = parser.value("messages").toLongLong();
    const qint64 bytes = parser.value("kb").toLongLong() * 1024;
    mosquitto_lib_init();

    // Every payload reaches the program: the broker's own queue limits are off.
    BenchBroker broker("max_queued_messages 0\nmax_inflight_messages 0\nmax_queued_bytes 0\n");
    HeadlessProgram program(parser.value("program"));
    if (!program.start(programConfig(broker.port))) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    BenchMqttClient publisher("bench-log-flood-publisher", broker.port);
    BenchMqttClient subscriber("bench-log-flood-subscriber", broker.port);
    if (!publisher.waitConnected() || !subscriber.waitConnected()) {
        std::fprintf(stderr, "no broker\n");
        return 1;
    }
    subscriber.subscribe("bench/pong");
    subscriber.subscribe("bench/direct");
    // Up when an ordinary message comes through the link.
    const bool up = Bench::spinUntil([&] {
        publisher.publish("bench/ping", "warm-up", 0);
        Bench::spin(200);
        return subscriber.received() > 0;
    }, 60000);
    if (!up) {
        std::fprintf(stderr, "nothing came through the link\n");
        return 1;
    }
    Bench::spin(1000);
    const ProcessSample before = ProcessFigures::sample(program.pid());

    // The flood: every payload differs in its first bytes, so every one is a new value.
    std::atomic<bool> flooding{true};
    std::atomic<qint64> peakKb{before.rssKb};
    QThread *watcher = QThread::create([&] {
        while (flooding.load()) {
            peakKb = std::max(peakKb.load(), ProcessFigures::sample(program.pid()).rssKb);
            QThread::msleep(20);
        }
    });
    watcher->start();
    QByteArray payload(bytes, 'x');
    QElapsedTimer flood;
    flood.start();
    for (qint64 i = 0; i < messages; ++i) {
        const QByteArray number = QByteArray::number(i).rightJustified(12, '0');
        payload.replace(0, number.size(), number);
        publisher.publish("bench/big", payload, 1);
        publisher.waitAcked(16);
    }
    publisher.waitAcked(0);
    const double flood_seconds = flood.elapsed() / 1000.0;

    // One message published on topic, and the milliseconds until a message reaches the
    // subscriber; -1 when none comes within 120 s.
    const auto arrivalMs = [&](const char *topic, const QByteArray &text) {
        const qint64 seen = subscriber.received();
        QElapsedTimer clock;
        clock.start();
        publisher.publish(topic, text, 0);
        if (!Bench::spinUntil([&] { return subscriber.received() > seen; }, 120000))
            return -1.0;
        return clock.nsecsElapsed() / 1e6;
    };
    // The ordinary message after it, then the same through the broker alone, which no program
    // connection takes part in. That waits until the sockets have acknowledged the last
    // message: a small one sent before that is held back (Nagle) for as long as the peer
    // delays its acknowledgement.
    const double next_ms = arrivalMs("bench/ping", "after the flood");
    Bench::spin(500);
    const double direct_ms = arrivalMs("bench/direct", "straight to the benchmark");
    Bench::spin(5000);
    flooding = false;
    watcher->wait();
    delete watcher;
    const ProcessSample after = ProcessFigures::sample(program.pid());
    const QString load = ProcessFigures::loadAverage();
    program.stop();

    qint64 logged = 0;
    qint64 let_go = 0;
    Bench::forEachDailyLogLine(program.logsDir(), [&](const QByteArray &line) {
        if (line.contains("[TAG=big]"))
            ++logged;
        const int at = line.indexOf("Log events dropped (code=LOG_QUEUE_FULL details=dropped=");
        if (at >= 0)
            let_go += line.mid(at + 56).toLongLong();
    });

    std::printf("log flood: %lld payloads of %lld KB in %.1f s\n", static_cast<long long>(messages),
                static_cast<long long>(bytes / 1024), flood_seconds);
    std::printf("  memory: before %.0f MB, peak %.0f MB (growth %.0f MB), 5 s after %.0f MB\n", before.rssKb / 1024.0,
                peakKb.load() / 1024.0, (peakKb.load() - before.rssKb) / 1024.0, after.rssKb / 1024.0);
    if (next_ms >= 0)
        std::printf("  next ordinary message: %.1f ms after the flood's last message\n", next_ms);
    else
        std::printf("  next ordinary message: not arrived within 120 s\n");
    if (direct_ms >= 0)
        std::printf("  the broker alone, just after: %.1f ms\n", direct_ms);
    else
        std::printf("  the broker alone, just after: not arrived within 120 s\n");
    std::printf("  values logged %lld, log events let go %lld, log files %.1f MB\n", static_cast<long long>(logged),
                static_cast<long long>(let_go), filesBytes(program.logsDir()) / 1048576.0);
    std::printf("  load average: %s\n", qPrintable(load));
    mosquitto_lib_cleanup();
    return 0;
}

// An MQTT connection of many tags on a local mosquitto: the program's source connection has
// N tags on the topics "bench/in/<i>", each linked to its own tag of a destination connection
// on "bench/out/<i>"; a publisher here sends values round-robin over the N topics (QoS 0)
// and a subscriber takes "bench/out/#". The broker's own delivery of the same messages
// (publisher to subscriber on "bench/in/#", the program not running) is measured in the same
// run, before each program.
//
//   bench_mqtt_tags [--tags 1,100,1000,10000] [--messages N] [--stops K] [--flood-rate R]
//                   [--flood-ms MS] [--stall-ms MS] [--two-way] [--program PATH]
//
// Printed per tag count: messages per second through the broker alone and through the
// program at full speed (N messages, default 40,000; lost ones in brackets), the program's
// rate against its rate with the first tag count, its CPU per message, the broker's CPU per
// 10,000 messages on either path; then K times (default 1) the program is stopped (SIGTERM)
// while the publisher floods it at R values/s (default 20,000), after MS ms of flood
// (default 3,000): the time to its end, its exit, and the lines it wrote to its standard
// output and error (of them, the lines of values a two-way link did not send back). With
// --two-way each destination tag is linked back to its source tag. With --stall-ms the flood
// ends before the stop and the broker is stopped (SIGSTOP) that long first, as a broker that
// hangs without closing its connections. The machine's load
// average is printed before and after.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mosquitto.h>
#include <thread>

#include "BenchBroker.h"
#include "BenchMqttClient.h"
#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

QString tagName(int i)
{
    // Padded, so that the tags' name order is their number's order.
    return QStringLiteral("t%1").arg(i, 5, 10, QLatin1Char('0'));
}

QByteArray topic(const char *side, int i)
{
    return QByteArray("bench/") + side + '/' + QByteArray::number(i);
}

QJsonObject connection(const char *id, quint16 port, const QJsonArray &tags)
{
    return QJsonObject{{"Type", "MQTT"},
                       {"Id", ""},
                       {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", id}}},
                       {"Tags", tags}};
}

QJsonArray linkTo(const char *protocol, const QString &tag)
{
    return QJsonArray{QJsonObject{{"DestinationProtocol", protocol}, {"DestinationTag", tag}, {"ScriptConfig", QJsonObject()}}};
}

QJsonObject programConfig(quint16 port, int tags, bool two_way)
{
    QJsonArray in;
    QJsonArray out;
    for (int i = 0; i < tags; ++i) {
        in.append(QJsonObject{{"Name", tagName(i)},
                              {"CustomData", QJsonObject{{"Variable", QString::fromLatin1(topic("in", i))}}},
                              {"Links", linkTo("TagsOut", tagName(i))}});
        out.append(QJsonObject{{"Name", tagName(i)},
                               {"CustomData", QJsonObject{{"Variable", QString::fromLatin1(topic("out", i))}}},
                               {"Links", two_way ? linkTo("TagsIn", tagName(i)) : QJsonArray()}});
    }
    return QJsonObject{{"TagsIn", connection("bench-tags-in", port, in)},
                       {"TagsOut", connection("bench-tags-out", port, out)}};
}

struct Rate
{
    double perSecond = 0;
    qint64 lost = 0;
    double cpuUsPerMessage = 0;
    double brokerCpuPer10k = 0;
};

// Sends count messages round-robin over the tags' topics as fast as the publisher takes them;
// the rate runs from the first send to the last arrival.
Rate fullSpeed(BenchMqttClient &publisher, BenchMqttClient &subscriber, int tags, qint64 count, qint64 pid,
               qint64 broker_pid)
{
    QList<QByteArray> topics;
    for (int i = 0; i < tags; ++i)
        topics.append(topic("in", i));
    subscriber.reset();
    const ProcessSample before = pid > 0 ? ProcessFigures::sample(pid) : ProcessSample();
    const ProcessSample broker_before = ProcessFigures::sample(broker_pid);
    const qint64 start = BenchMqttClient::nowNs();
    for (qint64 i = 0; i < count; ++i)
        publisher.publish(topics.at(int(i % tags)).constData(), QByteArray::number(i));
    // Done when everything arrived, or nothing more arrived for two seconds.
    subscriber.waitReceived(count, 2000);
    Rate rate;
    const qint64 received = subscriber.received();
    rate.lost = count - received;
    const double seconds = (subscriber.lastNs() - start) / 1e9;
    rate.perSecond = seconds > 0 ? received / seconds : 0;
    if (pid > 0 && received > 0)
        rate.cpuUsPerMessage = (ProcessFigures::sample(pid).cpuSeconds - before.cpuSeconds) * 1e6 / double(received);
    if (received > 0)
        rate.brokerCpuPer10k = (ProcessFigures::sample(broker_pid).cpuSeconds - broker_before.cpuSeconds) * 10000.0
            / double(received);
    return rate;
}

// Publishes round-robin over the tags' topics at a steady rate on a thread of its own, with
// a client of its own, until it is destroyed.
class Flood
{
public:
    Flood(quint16 port, int tags, int rate)
        : thread_([this, port, tags, rate] {
              // A client id of its own: the broker may not have seen the one before go yet.
              static std::atomic<int> floods{0};
              const QByteArray id = "bench-flood-" + QByteArray::number(++floods);
              BenchMqttClient flooder(id.constData(), port, 0);
              if (!flooder.waitConnected())
                  return;
              const qint64 start = BenchMqttClient::nowNs();
              for (qint64 i = 0; !over_.load(); ++i) {
                  const qint64 due = start + i * 1000000000LL / rate;
                  while (BenchMqttClient::nowNs() < due && !over_.load())
                      QThread::usleep(50);
                  flooder.publish(topic("in", int(i % tags)).constData(), QByteArray::number(i));
              }
          })
    {
    }
    ~Flood()
    {
        over_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

struct Stop
{
    HeadlessProgram::Ended ended;
    qint64 lines = 0;
    qint64 echoLines = 0;
};

// With stall_ms, the flood ends after flood_ms, and the broker is stopped (SIGSTOP) for
// stall_ms before the program is, until the program has ended.
Stop stopDuringFlood(HeadlessProgram &program, BenchBroker &broker, int tags, int rate, int flood_ms, int stall_ms)
{
    Stop stop;
    {
        Flood flood(broker.port, tags, rate);
        QThread::msleep(flood_ms);
        if (stall_ms == 0)
            stop.ended = program.stop();
    }
    if (stall_ms > 0) {
        broker.pause();
        QThread::msleep(stall_ms);
        stop.ended = program.stop();
        broker.resume();
    }
    const QList<QByteArray> lines = program.output().split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        ++stop.lines;
        if (line.contains("Skipping link forwarding to avoid echo loop"))
            ++stop.echoLines;
    }
    return stop;
}

QString exitText(const HeadlessProgram::Ended &ended)
{
    if (ended.killed)
        return QStringLiteral("killed after 20 s");
    return ended.crashed ? QStringLiteral("crashed") : QStringLiteral("exit %1").arg(ended.exitCode);
}

// Starts the program and waits until its source has subscribed to every topic: the broker
// handles one client's subscriptions in order, and the last tag's topic is subscribed last.
bool startProgram(HeadlessProgram &program, BenchMqttClient &publisher, BenchMqttClient &subscriber, quint16 port,
                  int tags, bool two_way)
{
    if (!program.start(programConfig(port, tags, two_way)))
        return false;
    subscriber.reset();
    const QByteArray last = topic("in", tags - 1);
    const bool ready = Bench::spinUntil([&] {
        publisher.publish(last.constData(), "warm-up");
        QThread::msleep(200);
        return subscriber.received() > 0;
    }, 120000);
    QThread::msleep(500);
    return ready;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("tags"), QStringLiteral("Tag counts (default 1,100,1000,10000)."),
                      QStringLiteral("LIST"), QStringLiteral("1,100,1000,10000")});
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages at full speed (default 40000)."),
                      QStringLiteral("N"), QStringLiteral("40000")});
    parser.addOption({QStringLiteral("stops"), QStringLiteral("Stops during a flood per tag count (default 1)."),
                      QStringLiteral("K"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("flood-rate"), QStringLiteral("Values/s of the flood (default 20000)."),
                      QStringLiteral("R"), QStringLiteral("20000")});
    parser.addOption({QStringLiteral("flood-ms"), QStringLiteral("Flood before the stop, ms (default 3000)."),
                      QStringLiteral("MS"), QStringLiteral("3000")});
    parser.addOption({QStringLiteral("stall-ms"),
                      QStringLiteral("End the flood and stop the broker for MS ms before the program (default 0)."),
                      QStringLiteral("MS"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("two-way"), QStringLiteral("Link each destination tag back to its source tag.")});
    Bench::addProgramOption(parser);
    parser.process(app);
    QList<int> tag_counts;
    for (const QString &count : parser.value(QStringLiteral("tags")).split(u',', Qt::SkipEmptyParts))
        tag_counts.append(qMax(1, count.toInt()));
    const qint64 messages = qMax(100, parser.value(QStringLiteral("messages")).toInt());
    const int stops = qMax(0, parser.value(QStringLiteral("stops")).toInt());
    const int flood_rate = qMax(10, parser.value(QStringLiteral("flood-rate")).toInt());
    const int flood_ms = qMax(0, parser.value(QStringLiteral("flood-ms")).toInt());
    const int stall_ms = qMax(0, parser.value(QStringLiteral("stall-ms")).toInt());
    const bool two_way = parser.isSet(QStringLiteral("two-way"));

    mosquitto_lib_init();
    BenchBroker broker("log_dest stderr\nlog_type error\n");
    BenchMqttClient publisher("bench-publisher", broker.port, 0);
    BenchMqttClient subscriber("bench-subscriber", broker.port, 0);
    if (!publisher.waitConnected() || !subscriber.waitConnected()) {
        std::fprintf(stderr, "bench_mqtt_tags: the broker did not start\n");
        return 1;
    }

    std::printf("MQTT source of N tags linked one by one to an MQTT destination%s, QoS 0, %lld messages "
                "round-robin; load average %s\n",
                two_way ? " and back" : "", messages, qPrintable(ProcessFigures::loadAverage()));
    std::printf("| tags | broker msg/s (lost) | program msg/s (lost) | program / first | program CPU per message "
                "| broker CPU per 10k, alone / with the program |\n|---|---|---|---|---|---|\n");
    double first_rate = 0;
    QList<QPair<int, Stop>> stop_figures;
    // What the broker still sends the subscriber from the flood before comes first.
    const auto quiet = [&subscriber] {
        qint64 seen = 0;
        do {
            seen = subscriber.received();
            QThread::msleep(500);
        } while (seen != subscriber.received());
    };
    for (const int tags : std::as_const(tag_counts)) {
        subscriber.subscribe("bench/in/#");
        quiet();
        const Rate direct = fullSpeed(publisher, subscriber, tags, messages, 0, broker.pid());
        subscriber.unsubscribe("bench/in/#");
        subscriber.subscribe("bench/out/#");
        QThread::msleep(300);

        Rate through;
        bool measured = false;
        for (int round = 0; round < qMax(1, stops); ++round) {
            HeadlessProgram program(parser.value(QStringLiteral("program")));
            if (!startProgram(program, publisher, subscriber, broker.port, tags, two_way)) {
                std::printf("(%d tags: the program did not come up)\n", tags);
                break;
            }
            if (!measured) {
                through = fullSpeed(publisher, subscriber, tags, messages, program.pid(), broker.pid());
                measured = true;
            }
            if (stops > 0)
                stop_figures.append({tags, stopDuringFlood(program, broker, tags, flood_rate, flood_ms, stall_ms)});
        }
        subscriber.unsubscribe("bench/out/#");
        QThread::msleep(300);
        if (!measured)
            continue;
        if (first_rate == 0)
            first_rate = through.perSecond;
        std::printf("| %d | %.0f (%lld) | %.0f (%lld) | %.2f | %.1f us | %.2f s / %.2f s |\n", tags, direct.perSecond,
                    direct.lost, through.perSecond, through.lost, first_rate > 0 ? through.perSecond / first_rate : 0,
                    through.cpuUsPerMessage, direct.brokerCpuPer10k, through.brokerCpuPer10k);
    }

    if (!stop_figures.isEmpty()) {
        if (stall_ms > 0)
            std::printf("\nstops (SIGTERM) after %d ms of a flood of %d values/s, then %d ms of a stopped broker\n",
                        flood_ms, flood_rate, stall_ms);
        else
            std::printf("\nstops (SIGTERM) after %d ms of a flood of %d values/s, the flood going on\n", flood_ms,
                        flood_rate);
        std::printf("| tags | stop | exit | output lines | of them echo-loop lines |\n|---|---|---|---|---|\n");
        for (const auto &[tags, stop] : std::as_const(stop_figures))
            std::printf("| %d | %lld ms | %s | %lld | %lld |\n", tags, stop.ended.ms, qPrintable(exitText(stop.ended)),
                        stop.lines, stop.echoLines);
    }
    std::printf("\nload average %s\n", qPrintable(ProcessFigures::loadAverage()));
    mosquitto_lib_cleanup();
    return 0;
}

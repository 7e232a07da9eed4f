// MQTT to MQTT through the program: two MQTT connections on a local mosquitto broker, the
// first subscribed to "bench/in" with its tag linked to the second's tag on "bench/out".
// A publisher and a subscriber here (libmosquitto) measure the bridge; in the same run the
// subscriber also takes "bench/in" straight from the broker, the limit of the bridge.
//
//   bench_mqtt_bridge [--messages N] [--rate R] [--seconds S] [--program PATH]
//
// Printed for both paths: messages per second at full speed (N messages, default 20,000)
// and lost messages; p50/p99 of the delivery time when paced at R messages per second
// (default 2,000) for S seconds (default 5); the program's CPU seconds, context switches
// per message and peak RSS.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mosquitto.h>

#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Broker
{
public:
    Broker() : port(Bench::freePort())
    {
        QFile config(dir_.filePath(QStringLiteral("mosquitto.conf")));
        config.open(QIODevice::WriteOnly);
        config.write("listener " + QByteArray::number(port) + " 127.0.0.1\nallow_anonymous true\n"
                     "persistence false\nlog_dest stderr\nlog_type error\nuser root\n");
        config.close();
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config.fileName()});
        process_.waitForStarted(5000);
    }
    ~Broker()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    const quint16 port;

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// A libmosquitto client with its own network thread. As a subscriber it counts what
// arrives and keeps the delivery time of payloads "sequence:sent-ns".
class Client
{
public:
    Client(const char *id, quint16 port)
    {
        handle_ = mosquitto_new(id, true, this);
        mosquitto_message_callback_set(handle_, &Client::onMessage);
        mosquitto_connect_callback_set(handle_, &Client::onConnect);
        mosquitto_max_inflight_messages_set(handle_, 0);
        mosquitto_connect(handle_, "127.0.0.1", port, 60);
        mosquitto_loop_start(handle_);
    }
    ~Client()
    {
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
    }
    bool waitConnected() { return Bench::spinUntil([this] { return connected_.load(); }, 10000); }
    void subscribe(const char *topic) { mosquitto_subscribe(handle_, nullptr, topic, 0); }
    void unsubscribe(const char *topic) { mosquitto_unsubscribe(handle_, nullptr, topic); }
    bool publish(const char *topic, const QByteArray &payload)
    {
        return mosquitto_publish(handle_, nullptr, topic, int(payload.size()), payload.constData(), 0, false)
               == MOSQ_ERR_SUCCESS;
    }
    void reset()
    {
        QMutexLocker lock(&mutex_);
        received_.store(0);
        latenciesUs_.clear();
        lastNs_.store(0);
    }
    qint64 received() const { return received_.load(); }
    qint64 lastNs() const { return lastNs_.load(); }
    QList<double> latencies()
    {
        QMutexLocker lock(&mutex_);
        return latenciesUs_;
    }

private:
    static void onConnect(mosquitto *, void *self, int rc) { static_cast<Client *>(self)->connected_ = rc == 0; }
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message)
    {
        auto *client = static_cast<Client *>(self);
        const qint64 now = nowNs();
        const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
        const int colon = payload.indexOf(':');
        if (colon > 0) {
            QMutexLocker lock(&client->mutex_);
            client->latenciesUs_.append((now - payload.mid(colon + 1).toLongLong()) / 1000.0);
        }
        client->lastNs_.store(now);
        client->received_.fetch_add(1);
    }

    mosquitto *handle_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<qint64> received_{0};
    std::atomic<qint64> lastNs_{0};
    QMutex mutex_;
    QList<double> latenciesUs_;
};

QJsonObject programConfig(quint16 port)
{
    auto mqtt = [port](const char *id, const char *tag, const char *topic, const QJsonArray &links) {
        return QJsonObject{{"Type", "MQTT"},
                           {"Id", ""},
                           {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", id}}},
                           {"Tags", QJsonArray{QJsonObject{{"Name", tag},
                                                           {"CustomData", QJsonObject{{"Variable", topic}}},
                                                           {"Links", links}}}}};
    };
    const QJsonObject link{{"DestinationProtocol", "BridgeOut"}, {"DestinationTag", "out"},
                           {"ScriptConfig", QJsonObject()}};
    return QJsonObject{{"BridgeIn", mqtt("bench-bridge-in", "in", "bench/in", QJsonArray{link})},
                       {"BridgeOut", mqtt("bench-bridge-out", "out", "bench/out", QJsonArray())}};
}

struct FullSpeed
{
    double perSecond = 0;
    qint64 lost = 0;
    double cpuSeconds = 0;
    double switchesPerMessage = 0;
};

struct Paced
{
    double p50 = 0;
    double p99 = 0;
    qint64 lost = 0;
};

// Sends count messages as fast as the publisher takes them; the rate runs from the first
// send to the last arrival.
FullSpeed fullSpeed(Client &publisher, Client &subscriber, qint64 count, qint64 pid, int base)
{
    subscriber.reset();
    const ProcessSample before = pid > 0 ? ProcessFigures::sample(pid) : ProcessSample();
    const qint64 start = nowNs();
    for (qint64 i = 0; i < count; ++i)
        publisher.publish("bench/in", QByteArray::number(base + i));
    qint64 seen = -1;
    // Done when nothing more arrived for a second.
    while (seen != subscriber.received() || subscriber.received() == 0) {
        seen = subscriber.received();
        if (seen >= count)
            break;
        QThread::msleep(1000);
    }
    FullSpeed figures;
    const qint64 received = subscriber.received();
    figures.lost = count - received;
    const double seconds = (subscriber.lastNs() - start) / 1e9;
    figures.perSecond = seconds > 0 ? received / seconds : 0;
    if (pid > 0) {
        const ProcessSample after = ProcessFigures::sample(pid);
        figures.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
        figures.switchesPerMessage = received ? double(after.contextSwitches - before.contextSwitches) / received : 0;
    }
    return figures;
}

Paced paced(Client &publisher, Client &subscriber, int rate, double seconds)
{
    subscriber.reset();
    const qint64 total = qint64(rate * seconds);
    const qint64 start = nowNs();
    for (qint64 i = 0; i < total; ++i) {
        const qint64 due = start + i * 1000000000LL / rate;
        while (nowNs() < due)
            QThread::usleep(50);
        publisher.publish("bench/in", QByteArray::number(i) + ':' + QByteArray::number(nowNs()));
    }
    Bench::spinUntil([&] { return subscriber.received() >= total; }, 5000);
    QList<double> latencies = subscriber.latencies();
    Paced figures;
    figures.lost = total - subscriber.received();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.isEmpty()) {
        figures.p50 = latencies.at(latencies.size() / 2);
        figures.p99 = latencies.at(std::min<qsizetype>(latencies.size() - 1, qsizetype(latencies.size() * 0.99)));
    }
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages at full speed (default 20000)."),
                      QStringLiteral("N"), QStringLiteral("20000")});
    parser.addOption({QStringLiteral("rate"), QStringLiteral("Paced rate in messages/s (default 2000)."),
                      QStringLiteral("R"), QStringLiteral("2000")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Paced duration (default 5)."), QStringLiteral("S"),
                      QStringLiteral("5")});
    Bench::addProgramOption(parser);
    parser.process(app);
    const qint64 messages = qMax(100, parser.value(QStringLiteral("messages")).toInt());
    const int rate = qMax(10, parser.value(QStringLiteral("rate")).toInt());
    const double seconds = qMax(1.0, parser.value(QStringLiteral("seconds")).toDouble());

    mosquitto_lib_init();
    Broker broker;
    HeadlessProgram program(parser.value(QStringLiteral("program")));
    {
        Client probe("bench-probe", broker.port);
        if (!probe.waitConnected()) {
            std::fprintf(stderr, "bench_mqtt_bridge: the broker did not start\n");
            return 1;
        }
    }
    if (!program.start(programConfig(broker.port))) {
        std::fprintf(stderr, "bench_mqtt_bridge: the program did not start\n");
        return 1;
    }
    Client publisher("bench-publisher", broker.port);
    Client subscriber("bench-subscriber", broker.port);
    if (!publisher.waitConnected() || !subscriber.waitConnected())
        return 1;

    // The limit: the broker's own delivery of bench/in.
    subscriber.subscribe("bench/in");
    QThread::msleep(500);
    const FullSpeed direct_full = fullSpeed(publisher, subscriber, messages, 0, 0);
    const Paced direct_paced = paced(publisher, subscriber, rate, seconds);
    subscriber.unsubscribe("bench/in");

    // The bridge: ready once a warm-up message came through.
    subscriber.subscribe("bench/out");
    subscriber.reset();
    Bench::spinUntil([&] {
        publisher.publish("bench/in", QByteArray::number(nowNs()));
        QThread::msleep(200);
        return subscriber.received() > 0;
    }, 30000);
    QThread::msleep(500);
    const FullSpeed bridge_full = fullSpeed(publisher, subscriber, messages, program.pid(), 1000000);
    const Paced bridge_paced = paced(publisher, subscriber, rate, seconds);
    const ProcessSample end = ProcessFigures::sample(program.pid());
    program.stop();
    mosquitto_lib_cleanup();

    std::printf("MQTT -> program (two MQTT connections, one link) -> MQTT on a local mosquitto\n");
    std::printf("  full speed, %lld messages:\n", static_cast<long long>(messages));
    std::printf("    %-34s %8.0f msg/s  lost %lld\n", "broker direct (limit)", direct_full.perSecond,
                static_cast<long long>(direct_full.lost));
    std::printf("    %-34s %8.0f msg/s  lost %lld  CPU %.2f s  %.1f context switches/msg\n", "through the program",
                bridge_full.perSecond, static_cast<long long>(bridge_full.lost), bridge_full.cpuSeconds,
                bridge_full.switchesPerMessage);
    std::printf("  paced at %d msg/s for %.0f s:\n", rate, seconds);
    std::printf("    %-34s p50 %8.0f us  p99 %8.0f us  lost %lld\n", "broker direct (limit)", direct_paced.p50,
                direct_paced.p99, static_cast<long long>(direct_paced.lost));
    std::printf("    %-34s p50 %8.0f us  p99 %8.0f us  lost %lld\n", "through the program", bridge_paced.p50,
                bridge_paced.p99, static_cast<long long>(bridge_paced.lost));
    std::printf("  program peak RSS %.0f MB\n", end.peakRssKb / 1024.0);
    return 0;
}

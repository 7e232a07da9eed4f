// MQTT to MQTT through one link, side by side with a flow-based bridge peer (the npm
// package "node-red", installed into a temporary folder by this benchmark, one "mqtt in"
// node wired to one "mqtt out" node) and the broker's own delivery, on a local mosquitto.
// A publisher and a subscriber here (libmosquitto, QoS 0) measure each path alone, one
// after the other, with the same message count:
//   broker direct: the subscriber takes "bench/in" straight from the broker (nothing else
//                  subscribed: neither the program nor the peer is running);
//   program:       two MQTT connections, the first on "bench/in" linked to the second on
//                  "bench/out";
//   peer:          "bench/in" -> "bench/peer".
//
//   bench_mqtt_bridge [--messages N] [--rate R] [--seconds S] [--repeat K] [--program PATH]
//                     [--peer-dir DIR | --no-peer]
//
// Printed per path: messages per second at full speed (N messages, default 40,000) and
// lost messages; CPU seconds per 10,000 messages at full speed and paced, and the broker's at full speed; context switches
// per message paced; p50/p99 of the delivery time when paced at R messages per second
// (default 2,000) for S seconds (default 5); peak RSS; and the load average of the machine.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <mosquitto.h>

#include "BenchBroker.h"
#include "BenchMqttClient.h"
#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

// The full-speed start time and the sent stamps in paced payloads are both taken with
// BenchMqttClient::nowNs.
qint64 nowNs()
{
    return BenchMqttClient::nowNs();
}

// Delivery times of the payloads "sequence:sent-ns" a subscriber receives, in microseconds.
// Thread: add() runs on the client's network thread, the rest on the main thread.
class Delays
{
public:
    // A payload "12:1000500000" arriving at 1000800000 ns records 300 µs. Payloads with no colon,
    // or with the colon first, are ignored. The full-speed and warm-up payloads carry no colon, so
    // only paced messages are recorded.
    void add(const QByteArray &payload, qint64 arrived_ns)
    {
        const int colon = payload.indexOf(':');
        if (colon <= 0)
            return;
        // The lock is needed because add runs on the subscriber's network thread while clear and
        // values run on the main thread.
        QMutexLocker lock(&mutex_);
        us_.append((arrived_ns - payload.mid(colon + 1).toLongLong()) / 1000.0);
    }
    void clear()
    {
        QMutexLocker lock(&mutex_);
        us_.clear();
    }
    // The list is returned by value, so the caller can sort its copy without holding the lock.
    QList<double> values()
    {
        QMutexLocker lock(&mutex_);
        return us_;
    }

private:
    QMutex mutex_;
    QList<double> us_;
};

// The flow-based bridge: node-red installed with npm into a folder, run on a flow file.
class Peer
{
public:
    // Installs into dir unless it holds an installation already; false with a reason.
    static bool install(const QString &dir, QString *reason)
    {
        // If the folder already holds red.js, the installation is reused, so a --peer-dir filled
        // by an earlier run skips npm.
        if (QFile::exists(dir + QStringLiteral("/node_modules/node-red/red.js")))
            return true;
        // Without npm the peer is left out, and the reason says why.
        if (QStandardPaths::findExecutable(QStringLiteral("npm")).isEmpty()) {
            *reason = QStringLiteral("npm not found");
            return false;
        }
        std::printf("installing the peer (npm install node-red@4) into %s ...\n", qPrintable(dir));
        QProcess npm;
        npm.setProcessChannelMode(QProcess::MergedChannels);
        npm.start(QStringLiteral("npm"), {QStringLiteral("install"), QStringLiteral("--prefix"), dir,
                                          QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                                          QStringLiteral("--loglevel=error"), QStringLiteral("node-red@4")});
        // npm gets up to ten minutes. On a timeout or a nonzero exit, the reason ends with the
        // last 400 bytes of npm's merged output.
        if (!npm.waitForFinished(600000) || npm.exitCode() != 0) {
            *reason = QStringLiteral("npm install failed: ") + QString::fromUtf8(npm.readAll().right(400));
            return false;
        }
        return true;
    }

    bool start(const QString &dir, quint16 broker_port)
    {
        // The flow and settings files go into this peer's own temporary work folder.
        const QString flows = work_.filePath(QStringLiteral("flows.json"));
        QFile flow_file(flows);
        flow_file.open(QIODevice::WriteOnly);
        // The flow has one tab and one broker node on the given port. The "mqtt in" node on
        // "bench/in" is wired to the "mqtt out" node, which publishes to "bench/peer", both at QoS
        // 0.
        const QJsonArray flow{
            QJsonObject{{"id", "tab"}, {"type", "tab"}, {"label", "bench"}},
            QJsonObject{{"id", "broker"}, {"type", "mqtt-broker"}, {"broker", "127.0.0.1"},
                        {"port", QString::number(broker_port)}, {"clientid", "bench-peer"}, {"autoConnect", true},
                        {"usetls", false}, {"protocolVersion", "4"}, {"keepalive", "60"}, {"cleansession", true}},
            QJsonObject{{"id", "in"}, {"type", "mqtt in"}, {"z", "tab"}, {"topic", "bench/in"}, {"qos", "0"},
                        {"datatype", "utf8"}, {"broker", "broker"}, {"nl", false}, {"rap", true}, {"rh", 0},
                        {"inputs", 0}, {"wires", QJsonArray{QJsonArray{"out"}}}},
            QJsonObject{{"id", "out"}, {"type", "mqtt out"}, {"z", "tab"}, {"topic", "bench/peer"}, {"qos", "0"},
                        {"retain", "false"}, {"broker", "broker"}, {"wires", QJsonArray()}}};
        flow_file.write(QJsonDocument(flow).toJson());
        flow_file.close();
        QFile settings(work_.filePath(QStringLiteral("settings.js")));
        settings.open(QIODevice::WriteOnly);
        // The editor port is a fresh free port on loopback. The admin and node HTTP roots are
        // switched off, and flowFile points at the file written above.
        settings.write("module.exports = { uiPort: " + QByteArray::number(Bench::freePort())
                       + ", uiHost: '127.0.0.1', httpAdminRoot: false, httpNodeRoot: false, flowFile: '"
                       + flows.toUtf8() + "', logging: { console: { level: 'warn' } } };\n");
        settings.close();
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // node's standard output is discarded and its errors are forwarded.
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(QStringLiteral("node"), {dir + QStringLiteral("/node_modules/node-red/red.js"),
                                                QStringLiteral("--userDir"), work_.path(), QStringLiteral("--settings"),
                                                settings.fileName()});
        // This only tells that node launched, not that the flow connected to the broker; measure's
        // warm-up loop waits for that.
        return process_.waitForStarted(10000);
    }
    // The process gets 10 s to end on terminate and is then killed.
    void stop()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // A peer that is still running, for example after a failed measurement, is stopped here.
    ~Peer()
    {
        if (process_.state() != QProcess::NotRunning)
            stop();
    }
    // QProcess reports 0 when no process runs.
    qint64 pid() const { return process_.processId(); }

private:
    // Declared before process_, so it is destroyed after it: the folder goes only once the process
    // object is gone.
    QTemporaryDir work_;
    QProcess process_;
};

// The result is two MQTT connections on the same broker. Tag "in" of BridgeIn on "bench/in" links
// to tag "out" of BridgeOut on "bench/out", with an empty ScriptConfig. The two client ids differ,
// as two sessions with one id would displace each other at the broker.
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

// lost is count minus received, so a shortfall at the one-second quiet stop shows up as loss.
struct FullSpeed
{
    double perSecond = 0;
    qint64 lost = 0;
    double cpuPer10k = 0;
    // The broker's own CPU over the same messages: a path that makes the broker deliver or
    // take more per message is bounded by it sooner.
    double brokerCpuPer10k = 0;
};

// p50 and p99 are in microseconds; printRound shows them in milliseconds.
struct Paced
{
    double p50 = 0;
    double p99 = 0;
    qint64 lost = 0;
    double cpuPer10k = 0;
    double switchesPerMessage = 0;
};

// When measured is false, every cell of the path prints "-", and reason is printed under the
// table.
struct PathFigures
{
    QString name;
    bool measured = false;
    QString reason;
    FullSpeed full;
    Paced paced;
    double peakRssMb = 0;
};

// For example, 0.8 CPU seconds over 40000 messages gives 0.2 s per 10k. With no messages the
// result is 0.
double per10k(const ProcessSample &before, const ProcessSample &after, qint64 messages)
{
    return messages > 0 ? (after.cpuSeconds - before.cpuSeconds) * 10000.0 / double(messages) : 0;
}

// Sends count messages as fast as the publisher takes them; the rate runs from the first
// send to the last arrival.
FullSpeed fullSpeed(BenchMqttClient &publisher, BenchMqttClient &subscriber, qint64 count, qint64 pid, qint64 broker_pid, qint64 base)
{
    // The counters restart here, so warm-up arrivals are not counted.
    subscriber.reset();
    // pid 0 (the broker-direct path) skips the process sample; the broker is always sampled.
    const ProcessSample before = pid > 0 ? ProcessFigures::sample(pid) : ProcessSample();
    const ProcessSample broker_before = ProcessFigures::sample(broker_pid);
    const qint64 start = nowNs();
    // The payloads are bare numbers from base upwards, with no colon, so Delays records none of
    // them.
    for (qint64 i = 0; i < count; ++i)
        publisher.publish("bench/in", QByteArray::number(base + i));
    // Done when everything arrived, or nothing more arrived for a second.
    subscriber.waitReceived(count, 1000);
    FullSpeed figures;
    const qint64 received = subscriber.received();
    figures.lost = count - received;
    // The rate runs from the first send to the last arrival: 40000 received with the last arrival
    // 0.5 s after start gives 80000 msg/s.
    const double seconds = (subscriber.lastNs() - start) / 1e9;
    figures.perSecond = seconds > 0 ? received / seconds : 0;
    if (pid > 0)
        figures.cpuPer10k = per10k(before, ProcessFigures::sample(pid), received);
    // The broker's CPU is divided by the messages that arrived, not by those sent.
    figures.brokerCpuPer10k = per10k(broker_before, ProcessFigures::sample(broker_pid), received);
    return figures;
}

Paced paced(BenchMqttClient &publisher, BenchMqttClient &subscriber, Delays &delays, int rate, double seconds,
            qint64 pid)
{
    subscriber.reset();
    delays.clear();
    // At 2000 msg/s for 5 s this is 10000 messages.
    const qint64 total = qint64(rate * seconds);
    const ProcessSample before = pid > 0 ? ProcessFigures::sample(pid) : ProcessSample();
    const qint64 start = nowNs();
    for (qint64 i = 0; i < total; ++i) {
        // Due times come from start, so they never drift: message 3 at 2000 msg/s is due 1.5 ms
        // after start. A late message is sent at once, without waiting.
        const qint64 due = start + i * 1000000000LL / rate;
        while (nowNs() < due)
            QThread::usleep(50);
        // The sent stamp is read just before publish, so publish time falls inside the measured
        // delay.
        publisher.publish("bench/in", QByteArray::number(i) + ':' + QByteArray::number(nowNs()));
    }
    // Stragglers get up to 5 s. Whatever has not arrived by then counts as lost.
    Bench::spinUntil([&] { return subscriber.received() >= total; }, 5000);
    QList<double> latencies = delays.values();
    Paced figures;
    figures.lost = total - subscriber.received();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.isEmpty()) {
        // p50 is the element at size / 2 and p99 the one at floor(size × 0.99), clamped; 10000
        // delays give indices 5000 and 9900.
        figures.p50 = latencies.at(latencies.size() / 2);
        figures.p99 = latencies.at(std::min<qsizetype>(latencies.size() - 1, qsizetype(latencies.size() * 0.99)));
    }
    // The CPU time and context switches are those of the path's own process, divided by the
    // messages that arrived.
    if (pid > 0) {
        const ProcessSample after = ProcessFigures::sample(pid);
        const qint64 received = subscriber.received();
        figures.cpuPer10k = per10k(before, after, received);
        figures.switchesPerMessage = received ? double(after.contextSwitches - before.contextSwitches) / received : 0;
    }
    return figures;
}

// One path: subscribes to its output topic, waits until a warm-up message comes through,
// measures, unsubscribes.
PathFigures measure(const QString &name, const char *topic, qint64 pid, qint64 broker_pid,
                    BenchMqttClient &publisher, BenchMqttClient &subscriber, Delays &delays, qint64 messages, int rate, double seconds, qint64 base)
{
    PathFigures figures;
    figures.name = name;
    // Subscribing comes before reset, so no earlier arrival is left in the count.
    subscriber.subscribe(topic);
    subscriber.reset();
    // Each check of the condition publishes one timestamp-only warm-up message and sleeps 200 ms.
    // This repeats for up to 60 s, covering the time the program or the peer needs to connect and
    // subscribe.
    const bool ready = Bench::spinUntil([&] {
        publisher.publish("bench/in", QByteArray::number(nowNs()));
        QThread::msleep(200);
        return subscriber.received() > 0;
    }, 60000);
    if (!ready) {
        figures.reason = QStringLiteral("nothing came through");
        subscriber.unsubscribe(topic);
        return figures;
    }
    // The pause gives warm-up messages still in flight time to arrive before fullSpeed resets the
    // counters.
    QThread::msleep(500);
    figures.full = fullSpeed(publisher, subscriber, messages, pid, broker_pid, base);
    figures.paced = paced(publisher, subscriber, delays, rate, seconds, pid);
    // Peak RSS is read after both the full-speed and the paced run.
    if (pid > 0)
        figures.peakRssMb = ProcessFigures::sample(pid).peakRssKb / 1024.0;
    figures.measured = true;
    subscriber.unsubscribe(topic);
    // The pause lets the unsubscribe and any trailing messages settle before the next path
    // subscribes.
    QThread::msleep(300);
    return figures;
}

// Printed as a Markdown table with one row per figure and one column per path.
void printRound(const QList<PathFigures> &paths, qint64 messages, int rate)
{
    auto cell = [](const PathFigures &path, const QString &text) {
        return path.measured ? text : QStringLiteral("-");
    };
    std::printf("| figure | %s |\n", qPrintable([&] {
                    QStringList names;
                    for (const PathFigures &path : paths)
                        names << path.name;
                    return names.join(QStringLiteral(" | "));
                }()));
    // One "---|" per path, after the one for the figure column.
    std::printf("|---|%s\n", qPrintable(QStringLiteral("---|").repeated(paths.size())));
    auto row = [&](const char *figure, const std::function<QString(const PathFigures &)> &text) {
        QStringList cells;
        for (const PathFigures &path : paths)
            cells << cell(path, text(path));
        std::printf("| %s | %s |\n", figure, qPrintable(cells.join(QStringLiteral(" | "))));
    };
    const QByteArray full = "full speed, " + QByteArray::number(messages) + " messages (lost)";
    row(full.constData(), [](const PathFigures &p) {
        return QStringLiteral("%1 msg/s (%2)").arg(p.full.perSecond, 0, 'f', 0).arg(p.full.lost);
    });
    // The broker-direct path has no process of its own (pid 0), so its per-process cells show "-".
    row("CPU per 10k messages, full speed", [](const PathFigures &p) {
        return p.name == QLatin1String("broker direct") ? QStringLiteral("-")
                                                       : QStringLiteral("%1 s").arg(p.full.cpuPer10k, 0, 'f', 2);
    });
    // The broker's CPU is shown for every path, including broker direct.
    row("broker CPU per 10k messages, full speed", [](const PathFigures &p) {
        return QStringLiteral("%1 s").arg(p.full.brokerCpuPer10k, 0, 'f', 2);
    });
    const QByteArray paced_cpu = "paced " + QByteArray::number(rate) + " msg/s: CPU per 10k / context switches per message";
    row(paced_cpu.constData(), [](const PathFigures &p) {
        return p.name == QLatin1String("broker direct")
                   ? QStringLiteral("-")
                   : QStringLiteral("%1 s / %2").arg(p.paced.cpuPer10k, 0, 'f', 2).arg(p.paced.switchesPerMessage, 0, 'f', 1);
    });
    const QByteArray paced_latency = "paced " + QByteArray::number(rate) + " msg/s: p50 / p99 (lost)";
    row(paced_latency.constData(), [](const PathFigures &p) {
        return QStringLiteral("%1 ms / %2 ms (%3)")
            .arg(p.paced.p50 / 1000.0, 0, 'f', 2)
            .arg(p.paced.p99 / 1000.0, 0, 'f', 2)
            .arg(p.paced.lost);
    });
    row("peak RSS", [](const PathFigures &p) {
        return p.name == QLatin1String("broker direct") ? QStringLiteral("-")
                                                       : QStringLiteral("%1 MB").arg(p.peakRssMb, 0, 'f', 0);
    });
    for (const PathFigures &path : paths) {
        if (!path.measured)
            std::printf("(%s not measured: %s)\n", qPrintable(path.name), qPrintable(path.reason));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Unbuffered, so progress lines such as the npm message show at once even when the output is
    // piped.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages at full speed (default 40000)."),
                      QStringLiteral("N"), QStringLiteral("40000")});
    parser.addOption({QStringLiteral("rate"), QStringLiteral("Paced rate in messages/s (default 2000)."),
                      QStringLiteral("R"), QStringLiteral("2000")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Paced duration (default 5)."), QStringLiteral("S"),
                      QStringLiteral("5")});
    parser.addOption({QStringLiteral("repeat"), QStringLiteral("Rounds of the three paths (default 1)."),
                      QStringLiteral("K"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("peer-dir"),
                      QStringLiteral("Folder holding (or receiving) the peer's npm installation; default a temporary one."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("no-peer"), QStringLiteral("Leave the flow-based peer out.")});
    Bench::addProgramOption(parser);
    parser.process(app);
    // These lower bounds keep every figure non-empty: at least 100 messages, 10 msg/s, 1 s and 1
    // round.
    const qint64 messages = qMax(100, parser.value(QStringLiteral("messages")).toInt());
    const int rate = qMax(10, parser.value(QStringLiteral("rate")).toInt());
    const double seconds = qMax(1.0, parser.value(QStringLiteral("seconds")).toDouble());
    const int rounds = qMax(1, parser.value(QStringLiteral("repeat")).toInt());

    // Created even with --peer-dir. Without that option, the peer is installed into this folder,
    // which is removed at exit, so each run installs again.
    QTemporaryDir peer_temp;
    const QString peer_dir = parser.isSet(QStringLiteral("peer-dir")) ? parser.value(QStringLiteral("peer-dir"))
                                                                      : peer_temp.path();
    QString peer_missing;
    // An empty peer_missing means the peer can be measured. install writes its reason there when
    // it fails.
    if (parser.isSet(QStringLiteral("no-peer")))
        peer_missing = QStringLiteral("left out (--no-peer)");
    else
        Peer::install(peer_dir, &peer_missing);

    mosquitto_lib_init();
    // The broker is configured to write only errors, and to write them to stderr.
    BenchBroker broker("log_dest stderr\nlog_type error\n");
    {
        // The probe only checks that the broker accepts a connection, and it goes out of scope
        // before any measuring.
        BenchMqttClient probe("bench-probe", broker.port, 0);
        if (!probe.waitConnected()) {
            std::fprintf(stderr, "bench_mqtt_bridge: the broker did not start\n");
            return 1;
        }
    }
    Delays delays;
    BenchMqttClient publisher("bench-publisher", broker.port, 0);
    // The callback feeds Delays from the subscriber's network thread.
    BenchMqttClient subscriber("bench-subscriber", broker.port, 0,
                               [&delays](const QByteArray &payload, qint64 arrived_ns) { delays.add(payload, arrived_ns); });
    if (!publisher.waitConnected() || !subscriber.waitConnected())
        return 1;

    std::printf("MQTT -> MQTT through one link on a local mosquitto, QoS 0, each path measured alone\n");
    // Each path and round moves the payload numbers on by ten million: round 2's program path
    // starts at 40,000,000. Numbers therefore do not repeat while messages stays below ten
    // million.
    qint64 base = 0;
    for (int round = 1; round <= rounds; ++round) {
        QList<PathFigures> paths;
        // pid 0: no process figures, and the subscriber takes "bench/in" itself.
        paths << measure(QStringLiteral("broker direct"), "bench/in", 0, broker.pid(), publisher, subscriber, delays, messages,
                         rate, seconds, base);
        base += 10000000;

        // A fresh program per round; it is started only after the broker-direct path has
        // unsubscribed, so nothing else is subscribed during that path.
        HeadlessProgram program(parser.value(QStringLiteral("program")));
        if (program.start(programConfig(broker.port))) {
            paths << measure(QStringLiteral("program"), "bench/out", program.pid(), broker.pid(), publisher, subscriber, delays,
                             messages, rate, seconds, base);
            program.stop();
        } else {
            PathFigures missing;
            missing.name = QStringLiteral("program");
            missing.reason = QStringLiteral("did not start");
            paths << missing;
        }
        base += 10000000;

        PathFigures peer_figures;
        peer_figures.name = QStringLiteral("peer");
        peer_figures.reason = peer_missing;
        // A fresh Peer each round, with a new work folder. Its destructor stops it if measure
        // returned early.
        if (peer_missing.isEmpty()) {
            Peer peer;
            if (peer.start(peer_dir, broker.port)) {
                peer_figures = measure(QStringLiteral("peer"), "bench/peer", peer.pid(), broker.pid(), publisher, subscriber,
                                       delays, messages, rate, seconds, base);
                peer.stop();
            } else {
                peer_figures.reason = QStringLiteral("did not start");
            }
        }
        paths << peer_figures;
        base += 10000000;

        // The load average is read after the round, when all three paths are done.
        std::printf("\nround %d of %d, load average %s\n", round, rounds, qPrintable(ProcessFigures::loadAverage()));
        printRound(paths, messages, rate);
    }
    mosquitto_lib_cleanup();
    return 0;
}

// Memory of a plant mirroring many tags into destinations that never report writes back: a
// raw TCP peer here sends a new value of each of N tags once a second (one JSON object with
// a member per tag) to the program's
// SOCKET_TCP_IP connection, whose tags are linked to the tags of its OPC UA server
// connection and of a second SOCKET_TCP_IP connection (a peer here reads and discards).
// With --mqtt the same source is linked both ways with the tags of an MQTT connection (one
// topic each, "mirror/<i>") on a mosquitto broker of the benchmark's own, which echoes every
// publish: what the connection remembers of the writes whose echoes may still come is
// bounded, and reaching the bound pauses the source. --mqtt311 puts a proxy before the
// broker that refuses MQTT 5, so the connection speaks 3.1.1 and tells echoes by their text.
//
//   bench_echo_memory [--tags N] [--minutes M] [--mqtt | --mqtt311] [--program PATH]
//                     [--program2 PATH]
//
// Printed once a minute: the program's resident memory and its growth since the first
// minute (the start-up of N variables and connections is over by then), with the load; with
// --mqtt, the messages per second the broker delivered on the topics. At the end: the time
// from SIGTERM to the program's end and its exit.
// With --program2 a second program (an earlier build, say) runs the same load at the same
// time, so that both are measured side by side.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>
#include <memory>
#include <mosquitto.h>

#include "BenchBroker.h"
#include "BenchMqttClient.h"
#include "HeadlessProgram.h"
#ifdef QF_HAVE_TEST_SUPPORT
#include "CuttingProxy.h"
#endif
#include "ProcessFigures.h"

namespace {

QString tagName(int i)
{
    return QStringLiteral("t%1").arg(i);
}

QJsonObject programConfig(int tags, quint16 source_port, quint16 sink_port, quint16 opcua_port)
{
    QJsonArray source_tags;
    QJsonArray sink_tags;
    QJsonArray server_tags;
    for (int i = 0; i < tags; ++i) {
        const QJsonObject variable{{"Variable", tagName(i)}};
        const QJsonArray links{
            QJsonObject{{"DestinationProtocol", "MirrorServer"}, {"DestinationTag", tagName(i)}, {"ScriptConfig", QJsonObject()}},
            QJsonObject{{"DestinationProtocol", "MirrorSink"}, {"DestinationTag", tagName(i)}, {"ScriptConfig", QJsonObject()}}};
        source_tags.append(QJsonObject{{"Name", tagName(i)}, {"CustomData", variable}, {"Links", links}});
        sink_tags.append(QJsonObject{{"Name", tagName(i)}, {"CustomData", variable}, {"Links", QJsonArray()}});
        server_tags.append(QJsonObject{{"Name", tagName(i)}, {"CustomData", QJsonObject()}, {"Links", QJsonArray()}});
    }
    const auto socket = [](quint16 port, const QJsonArray &tag_list) {
        return QJsonObject{{"Type", "SOCKET_TCP_IP"},
                           {"Id", ""},
                           {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}}},
                           {"Tags", tag_list}};
    };
    return QJsonObject{
        {"MirrorSource", socket(source_port, source_tags)},
        {"MirrorSink", socket(sink_port, sink_tags)},
        {"MirrorServer",
         QJsonObject{{"Type", "OPC_UA_SERVER"},
                     {"Id", ""},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", opcua_port},
                                                {"NamespaceUri", "urn:bench:mirror"}}},
                     {"Tags", server_tags}}}};
}

// The source's tags linked both ways with the tags of an MQTT connection on broker_port.
QJsonObject mqttConfig(int tags, quint16 source_port, quint16 broker_port)
{
    QJsonArray source_tags;
    QJsonArray topic_tags;
    for (int i = 0; i < tags; ++i) {
        const auto link = [i](const char *protocol) {
            return QJsonArray{
                QJsonObject{{"DestinationProtocol", protocol}, {"DestinationTag", tagName(i)}, {"ScriptConfig", QJsonObject()}}};
        };
        source_tags.append(
            QJsonObject{{"Name", tagName(i)}, {"CustomData", QJsonObject{{"Variable", tagName(i)}}}, {"Links", link("MirrorMqtt")}});
        topic_tags.append(QJsonObject{{"Name", tagName(i)},
                                      {"CustomData", QJsonObject{{"Variable", QStringLiteral("mirror/%1").arg(i)}}},
                                      {"Links", link("MirrorSource")}});
    }
    return QJsonObject{
        {"MirrorSource",
         QJsonObject{{"Type", "SOCKET_TCP_IP"},
                     {"Id", ""},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(source_port)}}},
                     {"Tags", source_tags}}},
        {"MirrorMqtt",
         QJsonObject{{"Type", "MQTT"},
                     {"Id", ""},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(broker_port)}, {"id", "echo-memory"}}},
                     {"Tags", topic_tags}}}};
}

// One program under the load: its peers and its figures.
struct Run
{
    QString label;
    std::unique_ptr<HeadlessProgram> program;
    QTcpServer source;
    QTcpServer sink;
    std::unique_ptr<QTcpSocket> sourceSocket;
    QList<QTcpSocket *> sinkSockets;
    qint64 sinkValues = 0; // values the TCP destination wrote (one JSON object each)
    qint64 sinkValuesBefore = 0;
    qint64 firstRssKb = -1;
};

// broker_port: the MQTT connection's broker (0: the OPC UA server and the TCP sink instead).
bool startRun(Run &run, const QString &path, int tags, quint16 broker_port)
{
    if (!run.source.listen(QHostAddress::LocalHost, 0) || !run.sink.listen(QHostAddress::LocalHost, 0))
        return false;
    QObject::connect(&run.sink, &QTcpServer::newConnection, &run.sink, [&run] {
        while (QTcpSocket *socket = run.sink.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket, &run] { run.sinkValues += socket->readAll().count('}'); });
            run.sinkSockets.append(socket);
        }
    });
    run.program = std::make_unique<HeadlessProgram>(path);
    const QJsonObject config = broker_port != 0
        ? mqttConfig(tags, run.source.serverPort(), broker_port)
        : programConfig(tags, run.source.serverPort(), run.sink.serverPort(), Bench::freePort());
    if (!run.program->start(config))
        return false;
    if (!Bench::spinUntil([&run] { return run.source.hasPendingConnections(); }, 120000))
        return false;
    run.sourceSocket.reset(run.source.nextPendingConnection());
    run.sourceSocket->setParent(nullptr);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"tags", "Tags mirrored.", "N", "10000"});
    parser.addOption({"minutes", "Minutes of load.", "M", "20"});
    parser.addOption({"program2", "A second program run beside the first.", "PATH"});
    parser.addOption({"label", "Label of the first program.", "TEXT", "program"});
    parser.addOption({"label2", "Label of the second program.", "TEXT", "program2"});
    parser.addOption({"mqtt", "The source linked both ways with an MQTT connection."});
    parser.addOption({"mqtt311", "As --mqtt, the broker refusing MQTT 5."});
    Bench::addProgramOption(parser);
    parser.process(app);
    const int tags = parser.value("tags").toInt();
    const int minutes = parser.value("minutes").toInt();
    const bool mqtt = parser.isSet("mqtt") || parser.isSet("mqtt311");
    mosquitto_lib_init();
    std::unique_ptr<BenchBroker> broker;
#ifdef QF_HAVE_TEST_SUPPORT
    std::unique_ptr<CuttingProxy> proxy;
#endif
    std::unique_ptr<BenchMqttClient> watcher;
    quint16 broker_port = 0;
    if (mqtt) {
        broker = std::make_unique<BenchBroker>();
        broker_port = broker->port;
        if (parser.isSet("mqtt311")) {
#ifdef QF_HAVE_TEST_SUPPORT
            proxy = std::make_unique<CuttingProxy>(broker->port);
            proxy->refuseMqtt5(true);
            broker_port = proxy->port();
#else
            std::fprintf(stderr, "--mqtt311 needs the tests' support library\n");
            return 1;
#endif
        }
        watcher = std::make_unique<BenchMqttClient>("echo-memory-watch", broker->port);
        if (!watcher->waitConnected())
            return 1;
        watcher->subscribe("mirror/#");
    }

    std::vector<std::unique_ptr<Run>> runs;
    const auto add = [&](const QString &path, const QString &label) {
        auto run = std::make_unique<Run>();
        run->label = label;
        if (!startRun(*run, path, tags, broker_port)) {
            std::fprintf(stderr, "%s did not start\n", qPrintable(label));
            return false;
        }
        runs.push_back(std::move(run));
        return true;
    };
    if (!add(parser.value("program"), parser.value("label")))
        return 1;
    if (parser.isSet("program2") && !add(parser.value("program2"), parser.value("label2")))
        return 1;

    std::printf("echo memory: %d tags at 1 Hz each %s, %d minutes; load %s\n", tags,
                !mqtt                       ? "into an OPC UA server and a TCP peer"
                    : parser.isSet("mqtt311") ? "both ways with MQTT tags (MQTT 3.1.1)"
                                              : "both ways with MQTT tags (MQTT 5)",
                minutes, qPrintable(ProcessFigures::loadAverage()));
    qint64 brokered_before = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 second = 0;
    while (clock.elapsed() < qint64(minutes) * 60000 + 60000) {
        // One value of every tag, then the rest of the second.
        ++second;
        for (auto &run : runs) {
            QByteArray batch;
            batch.reserve(tags * 24);
            for (int i = 0; i < tags; ++i)
                batch += (i == 0 ? "{\"" : ",\"") + tagName(i).toLatin1() + "\":\"" + QByteArray::number(second) + '"';
            run->sourceSocket->write(batch + "}\n");
        }
        Bench::spinUntil([&] { return clock.elapsed() >= second * 1000; }, 2000);
        if (second % 60 != 0)
            continue;
        for (auto &run : runs) {
            const ProcessSample sample = ProcessFigures::sample(run->program->pid());
            if (run->firstRssKb < 0)
                run->firstRssKb = sample.rssKb;
            const qint64 delivered = mqtt ? watcher->received() - brokered_before : run->sinkValues - run->sinkValuesBefore;
            std::printf("  minute %3lld  %-10s rss %7.1f MB  growth %+7.1f MB  cpu %7.1f s  delivered %6.0f values/s  "
                        "load %s\n",
                        second / 60 - 1, qPrintable(run->label), sample.rssKb / 1024.0,
                        (sample.rssKb - run->firstRssKb) / 1024.0, sample.cpuSeconds, delivered / 60.0,
                        qPrintable(ProcessFigures::loadAverage()));
            run->sinkValuesBefore = run->sinkValues;
        }
        if (mqtt)
            brokered_before = watcher->received();
        std::fflush(stdout);
    }
    for (auto &run : runs) {
        const HeadlessProgram::Ended ended = run->program->stop();
        std::printf("  stop       %-10s %lld ms, exit code %d%s; load %s\n", qPrintable(run->label), ended.ms,
                    ended.exitCode, ended.crashed ? " (crashed)" : ended.killed ? " (killed)" : "",
                    qPrintable(ProcessFigures::loadAverage()));
    }
    watcher.reset();
    mosquitto_lib_cleanup();
    return 0;
}

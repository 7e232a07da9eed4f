// Memory of a plant mirroring many tags into destinations that never report writes back: a
// raw TCP peer here sends a new value of each of N tags once a second (one JSON object with
// a member per tag) to the program's
// SOCKET_TCP_IP connection, whose tags are linked to the tags of its OPC UA server
// connection and of a second SOCKET_TCP_IP connection (a peer here reads and discards).
//
//   bench_echo_memory [--tags N] [--minutes M] [--program PATH] [--program2 PATH]
//
// Printed once a minute: the program's resident memory and its growth since the first
// minute (the start-up of N variables and connections is over by then), with the load.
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

#include "HeadlessProgram.h"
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

bool startRun(Run &run, const QString &path, int tags)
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
    if (!run.program->start(programConfig(tags, run.source.serverPort(), run.sink.serverPort(), Bench::freePort())))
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
    Bench::addProgramOption(parser);
    parser.process(app);
    const int tags = parser.value("tags").toInt();
    const int minutes = parser.value("minutes").toInt();

    std::vector<std::unique_ptr<Run>> runs;
    const auto add = [&](const QString &path, const QString &label) {
        auto run = std::make_unique<Run>();
        run->label = label;
        if (!startRun(*run, path, tags)) {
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

    std::printf("echo memory: %d tags at 1 Hz each into an OPC UA server and a TCP peer, %d minutes; load %s\n", tags,
                minutes, qPrintable(ProcessFigures::loadAverage()));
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
            std::printf("  minute %3lld  %-10s rss %7.1f MB  growth %+7.1f MB  cpu %7.1f s  delivered %6.0f values/s  "
                        "load %s\n",
                        second / 60 - 1, qPrintable(run->label), sample.rssKb / 1024.0,
                        (sample.rssKb - run->firstRssKb) / 1024.0, sample.cpuSeconds,
                        (run->sinkValues - run->sinkValuesBefore) / 60.0, qPrintable(ProcessFigures::loadAverage()));
            run->sinkValuesBefore = run->sinkValues;
        }
        std::fflush(stdout);
    }
    for (auto &run : runs)
        run->program->stop();
    return 0;
}

// Cost of many OPC UA server connections at rest, beside as many Modbus TCP server
// connections with as many tags (the same program in a second run): the headless run with
// N servers (default 100) of T tags each (default 100) and no client.
//
//   bench_opcua_idle [--count N] [--tags T] [--seconds S] [--program PATH]
//
// Printed per kind: the program's CPU at rest, its CPU after every server was probed once
// by a bare connect (connect and close without a word, as port scanners and health checks
// do), its resident memory per server above a run without connections, and the time from
// SIGTERM to its exit; with the load average of the machine before and after.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

struct Figures
{
    bool started = false;
    double restCpu = 0;   // % of one core
    double probedCpu = 0; // % of one core, after the bare connects
    double rssMbPerServer = 0;
    double stopSeconds = 0;
};

QJsonObject serversConfig(bool opcua, const QList<quint16> &ports, int tags)
{
    QJsonObject config;
    for (int i = 0; i < ports.size(); ++i) {
        QJsonArray tag_list;
        for (int t = 0; t < tags; ++t) {
            const QJsonObject options = opcua ? QJsonObject()
                                              : QJsonObject{{"RegisterType", 4}, {"Address", t}};
            tag_list.append(QJsonObject{{"Name", QStringLiteral("Tag%1").arg(t)}, {"CustomData", options},
                                        {"Links", QJsonArray()}});
        }
        const QJsonObject settings = opcua ? QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(ports.at(i))}}
                                           : QJsonObject{{"Ip", "127.0.0.1"},
                                                         {"Port", QString::number(ports.at(i))},
                                                         {"Holdings", tags}};
        config.insert(QStringLiteral("Server%1").arg(i, 4, 10, QLatin1Char('0')),
                      QJsonObject{{"Type", opcua ? "OPC_UA_SERVER" : "MODBUS_TCP_SERVER"},
                                  {"Id", opcua ? "" : "1"},
                                  {"CustomData", settings},
                                  {"Tags", tag_list}});
    }
    return config;
}

// Ports of ports that a socket of this machine listens on (from /proc/net/tcp).
int listening(const QList<quint16> &ports)
{
    QFile file(QStringLiteral("/proc/net/tcp"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QSet<quint16> open;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(3) == "0A")
            open.insert(quint16(fields.at(1).mid(fields.at(1).indexOf(':') + 1).toUInt(nullptr, 16)));
    }
    int count = 0;
    for (quint16 port : ports)
        count += open.contains(port) ? 1 : 0;
    return count;
}

double cpuPercentOver(qint64 pid, int ms)
{
    const ProcessSample before = ProcessFigures::sample(pid);
    QElapsedTimer clock;
    clock.start();
    Bench::spin(ms);
    const ProcessSample after = ProcessFigures::sample(pid);
    return (after.cpuSeconds - before.cpuSeconds) * 100.0 / (clock.nsecsElapsed() / 1e9);
}

void bareConnects(const QList<quint16> &ports)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (quint16 port : ports) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        sockets.push_back(std::move(socket));
    }
    Bench::spinUntil([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto &s) { return s->state() != QAbstractSocket::ConnectingState; });
    }, 10000);
    for (auto &socket : sockets)
        socket->disconnectFromHost(); // an orderly close (FIN), nothing sent
    Bench::spin(200);
}

qint64 emptyRunRssKb(const QString &program_path)
{
    HeadlessProgram program(program_path);
    if (!program.start(QJsonObject()))
        return 0;
    Bench::spin(3000);
    const qint64 rss = ProcessFigures::sample(program.pid()).rssKb;
    program.stop();
    return rss;
}

Figures measure(bool opcua, const QString &program_path, int count, int tags, int seconds, qint64 base_rss_kb)
{
    Figures figures;
    const QList<quint16> ports = Bench::freePorts(count);
    HeadlessProgram program(program_path);
    if (!program.start(serversConfig(opcua, ports, tags)))
        return figures;
    if (!Bench::spinUntil([&] { return listening(ports) == ports.size(); }, 120000))
        return figures;
    figures.started = true;
    Bench::spin(2000); // start-up work settles
    figures.restCpu = cpuPercentOver(program.pid(), seconds * 1000);
    figures.rssMbPerServer = (ProcessFigures::sample(program.pid()).rssKb - base_rss_kb) / 1024.0 / count;
    bareConnects(ports);
    figures.probedCpu = cpuPercentOver(program.pid(), seconds * 1000);
    QElapsedTimer clock;
    clock.start();
    program.stop();
    figures.stopSeconds = clock.nsecsElapsed() / 1e9;
    return figures;
}

void printRow(const char *label, const Figures &figures)
{
    if (!figures.started) {
        std::printf("  %-22s did not start all its servers\n", label);
        return;
    }
    std::printf("  %-22s %10.2f %% %14.2f %% %12.2f MB %10.2f s\n", label, figures.restCpu, figures.probedCpu,
                figures.rssMbPerServer, figures.stopSeconds);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("count"), QStringLiteral("Servers of each kind (default 100)."),
                      QStringLiteral("N"), QStringLiteral("100")});
    parser.addOption({QStringLiteral("tags"), QStringLiteral("Tags per server (default 100)."), QStringLiteral("T"),
                      QStringLiteral("100")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of each CPU sample (default 5)."),
                      QStringLiteral("S"), QStringLiteral("5")});
    Bench::addProgramOption(parser);
    parser.process(app);
    const int count = qMax(1, parser.value(QStringLiteral("count")).toInt());
    const int tags = qMax(1, parser.value(QStringLiteral("tags")).toInt());
    const int seconds = qMax(1, parser.value(QStringLiteral("seconds")).toInt());
    const QString program = parser.value(QStringLiteral("program"));

    const QString load_before = ProcessFigures::loadAverage();
    const qint64 base_rss = emptyRunRssKb(program);
    const Figures opcua = measure(true, program, count, tags, seconds, base_rss);
    const Figures modbus = measure(false, program, count, tags, seconds, base_rss);

    std::printf("%d servers x %d tags, no client; CPU sampled over %d s (%% of one core)\n", count, tags, seconds);
    std::printf("  %-22s %12s %16s %15s %12s\n", "", "CPU at rest", "after probes", "memory/server", "stop");
    printRow("OPC UA servers", opcua);
    printRow("Modbus TCP servers", modbus);
    std::printf("  load average before %s, after %s\n", qPrintable(load_before), qPrintable(ProcessFigures::loadAverage()));
    return opcua.started && modbus.started ? 0 : 1;
}

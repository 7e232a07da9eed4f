// Many connections in one program: the headless run with N Modbus TCP server connections
// (default 2,000), each on a port of its own, started with the usual soft limit of 1,024
// open files. Once the servers listen, every one of them is asked one Modbus read by a
// fresh client; after the program has ended, the connection log folders are counted.
//
//   bench_connections [--count N] [--start-limit L] [--program PATH]
//
// Prints the program's open files and soft limit, how many servers accepted and answered a
// client, and how many connections have their log file with their "Connected" line.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>
#include <sys/resource.h>

#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

void raiseOwnFileLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

QJsonObject serversConfig(const QList<quint16> &ports)
{
    QJsonObject config;
    for (int i = 0; i < ports.size(); ++i) {
        const QJsonObject tag{{"Name", "Value"}, {"CustomData", QJsonObject{{"RegisterType", 4}, {"Address", 0}}},
                              {"Links", QJsonArray()}};
        config.insert(QStringLiteral("Server%1").arg(i, 4, 10, QLatin1Char('0')),
                      QJsonObject{{"Type", "MODBUS_TCP_SERVER"},
                                  {"Id", "1"},
                                  {"CustomData", QJsonObject{{"Ip", "127.0.0.1"},
                                                             {"Port", QString::number(ports.at(i))},
                                                             {"Holdings", 10}}},
                                  {"Tags", QJsonArray{tag}}});
    }
    return config;
}

// How many of the servers take a fresh client (ask_read false) or answer its read of
// holding register 0 of unit 1 (ask_read true); asked a batch at a time, each batch given
// up to timeout_ms.
int serversServing(const QList<quint16> &ports, bool ask_read, int timeout_ms)
{
    constexpr int kBatch = 250;
    int serving = 0;
    for (int first = 0; first < ports.size(); first += kBatch) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = first; i < qMin(first + kBatch, int(ports.size())); ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QTcpSocket *raw = socket.get();
            if (ask_read) {
                QObject::connect(raw, &QTcpSocket::connected, raw,
                                 [raw] { raw->write(QByteArray::fromHex("000100000006010300000001")); });
            }
            raw->connectToHost(QHostAddress::LocalHost, ports.at(i));
            sockets.push_back(std::move(socket));
        }
        auto ok = [ask_read](const std::unique_ptr<QTcpSocket> &socket) {
            if (!ask_read)
                return socket->state() == QAbstractSocket::ConnectedState;
            const QByteArray reply = socket->peek(11);
            return reply.size() >= 11 && reply.at(7) == 0x03;
        };
        Bench::spinUntil([&] { return std::all_of(sockets.begin(), sockets.end(), ok); }, timeout_ms);
        serving += int(std::count_if(sockets.begin(), sockets.end(), ok));
    }
    return serving;
}

// Connection log folders holding a "Connected" line.
int connectionsLogged(const QString &logs_dir)
{
    int count = 0;
    const QStringList dirs = QDir(logs_dir + QStringLiteral("/protocols")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &dir : dirs) {
        QDirIterator files(logs_dir + QStringLiteral("/protocols/") + dir, {QStringLiteral("*.log")}, QDir::Files);
        bool found = false;
        while (!found && files.hasNext()) {
            QFile file(files.next());
            found = file.open(QIODevice::ReadOnly) && file.readAll().contains("Connected");
        }
        count += found ? 1 : 0;
    }
    return count;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("count"), QStringLiteral("Server connections (default 2000)."),
                      QStringLiteral("N"), QStringLiteral("2000")});
    parser.addOption({QStringLiteral("start-limit"),
                      QStringLiteral("Soft open-file limit the program starts with (default 1024)."),
                      QStringLiteral("L"), QStringLiteral("1024")});
    Bench::addProgramOption(parser);
    parser.process(app);
    const int count = qMax(1, parser.value(QStringLiteral("count")).toInt());
    raiseOwnFileLimit();

    const QList<quint16> ports = Bench::freePorts(count);
    HeadlessProgram program(parser.value(QStringLiteral("program")));
    program.setStartFileLimit(parser.value(QStringLiteral("start-limit")).toLongLong());
    QElapsedTimer clock;
    clock.start();
    if (!program.start(serversConfig(ports))) {
        std::fprintf(stderr, "bench_connections: the program did not start\n");
        return 1;
    }
    // Listening: every port takes a connection (the system's backlog does that even where
    // the program cannot accept it), or half a minute passed.
    int listening = 0;
    Bench::spinUntil([&] {
        listening = serversServing(ports, false, 1000);
        return listening == ports.size();
    }, 20000);
    const double start_seconds = clock.nsecsElapsed() / 1e9;
    Bench::spin(1000);
    const int answered = serversServing(ports, true, 3000);
    const ProcessSample sample = ProcessFigures::sample(program.pid());
    if (!program.running())
        std::fprintf(stderr, "bench_connections: the program ended early:\n%s\n", program.output().right(2000).constData());
    program.stop();
    const int logged = connectionsLogged(program.logsDir());

    std::printf("%d Modbus TCP server connections, program started with a soft limit of %s open files\n", count,
                qPrintable(parser.value(QStringLiteral("start-limit"))));
    std::printf("  %-44s %lld\n", "soft open-file limit while running", static_cast<long long>(sample.softFileLimit));
    std::printf("  %-44s %d\n", "open files while running", sample.openFiles);
    std::printf("  %-44s %d of %d (%.1f s)\n", "servers listening", listening, count, start_seconds);
    std::printf("  %-44s %d of %d\n", "servers answering a client's read", answered, count);
    std::printf("  %-44s %d of %d\n", "connections with their log line", logged, count);
    std::printf("  %-44s %.0f MB\n", "program RSS", sample.rssKb / 1024.0);
    return 0;
}

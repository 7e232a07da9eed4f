// Cost of many tags on one Modbus TCP connection, in the headless program.
//
//   bench_modbus_tags [--tags N] [--seconds S] [--only FIGURE] [--program PATH]
//
// 1. Server: a Modbus TCP server connection with N holding-register tags (default 1,000),
//    one per register; a client here writes every register in turn (one write request at a
//    time) with a fresh value. Printed: writes per second and the program's CPU time per
//    write, beside the same with F tags (default 10).
// 2. Client: a Modbus TCP client connection polling N tags with "PollingTime" 0 from a
//    server here that answers every read with a fresh value. Printed: reads per second and
//    CPU per read (each read brings a new value), beside the same with one tag and with F
//    tags (default 100 for this part), and beside the floor under the one-tag figure: a bare
//    client (modbus_bare_client) doing the same reads with a blocking socket and nothing else.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <cstdio>

#include "CountingModbusServer.h"
#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

QJsonArray holdingTags(int count, bool with_unit)
{
    QJsonArray tags;
    for (int i = 0; i < count; ++i) {
        QJsonObject options{{"RegisterType", 4}, {"Address", i}};
        if (with_unit)
            options.insert(QStringLiteral("Id"), 1);
        tags.append(QJsonObject{{"Name", QStringLiteral("hr%1").arg(i, 5, 10, QLatin1Char('0'))},
                                {"CustomData", options},
                                {"Links", QJsonArray()}});
    }
    return tags;
}

struct Figures
{
    double perSecond = 0;
    double cpuUsPerRequest = 0;
    bool ran = false;
};

// per: what one request stands for ("request", or "value" where each read brings a new one).
void print(const char *label, int tags, const Figures &figures, const char *unit, const char *per = "request")
{
    if (!figures.ran) {
        std::printf("  %-40s %5d tags   not run\n", label, tags);
        return;
    }
    std::printf("  %-40s %5d tags   %9.0f %s/s   program CPU %7.1f us per %s\n", label, tags,
                figures.perSecond, unit, figures.cpuUsPerRequest, per);
}

// ---- the server connection, written by a client here ------------------------------------

bool writeRegister(QTcpSocket &socket, quint16 transaction, quint16 address, quint16 value)
{
    QByteArray request(12, '\0');
    const quint8 bytes[] = {quint8(transaction >> 8), quint8(transaction), 0, 0, 0, 6, 1, 6,
                            quint8(address >> 8), quint8(address), quint8(value >> 8), quint8(value)};
    request = QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes);
    socket.write(request);
    QByteArray reply;
    while (reply.size() < 12) {
        if (!socket.waitForReadyRead(3000))
            return false;
        reply += socket.readAll();
    }
    return quint8(reply.at(7)) == 6;
}

Figures serverWrites(const QString &program_path, int tags, double seconds)
{
    const quint16 port = Bench::freePort();
    HeadlessProgram program(program_path);
    const QJsonObject config{
        {"BenchServer",
         QJsonObject{{"Type", "MODBUS_TCP_SERVER"},
                     {"Id", "1"},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)},
                                                {"Holdings", qMax(tags, 10)}}},
                     {"Tags", holdingTags(tags, false)}}}};
    Figures figures;
    if (!program.start(config))
        return figures;
    QTcpSocket socket;
    if (!Bench::connectWithRetry(socket, port, 20000))
        return figures;
    quint16 transaction = 0;
    quint16 value = 0;
    auto run = [&](double duration) {
        qint64 writes = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.nsecsElapsed() < qint64(duration * 1e9)) {
            if (!writeRegister(socket, ++transaction, quint16(writes % tags), ++value))
                return qint64(-1);
            ++writes;
        }
        return writes;
    };
    run(0.5); // warm-up
    const ProcessSample before = ProcessFigures::sample(program.pid());
    QElapsedTimer clock;
    clock.start();
    const qint64 writes = run(seconds);
    const double elapsed = clock.nsecsElapsed() / 1e9;
    const ProcessSample after = ProcessFigures::sample(program.pid());
    if (writes <= 0)
        return figures;
    figures.ran = true;
    figures.perSecond = writes / elapsed;
    figures.cpuUsPerRequest = (after.cpuSeconds - before.cpuSeconds) * 1e6 / writes;
    return figures;
}

// ---- the client connection, polling a server here ----------------------------------------


Figures clientReads(const QString &program_path, int tags, double seconds)
{
    const quint16 port = Bench::freePort();
    QThread thread;
    thread.start();
    auto *server = new CountingModbusServer;
    server->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    server->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    server->setServerAddress(1);
    server->setMap({{QModbusDataUnit::HoldingRegisters,
                     QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, QList<quint16>(tags, 0))}});
    server->moveToThread(&thread);
    QMetaObject::invokeMethod(server, [server] { server->connectDevice(); }, Qt::BlockingQueuedConnection);

    Figures figures;
    {
        HeadlessProgram program(program_path);
        const QJsonObject config{
            {"BenchClient",
             QJsonObject{{"Type", "MODBUS_TCP_CLIENT"},
                         {"Id", ""},
                         {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)},
                                                    {"PollingTime", 0}, {"Timeout", 1000}, {"Retries", 0}}},
                         {"Tags", holdingTags(tags, true)}}}};
        if (program.start(config) && Bench::spinUntil([&] { return server->reads.load() > tags; }, 20000)) {
            Bench::spin(500);
            const qint64 reads_before = server->reads.load();
            const ProcessSample before = ProcessFigures::sample(program.pid());
            QElapsedTimer clock;
            clock.start();
            Bench::spin(int(seconds * 1000));
            const double elapsed = clock.nsecsElapsed() / 1e9;
            const ProcessSample after = ProcessFigures::sample(program.pid());
            const qint64 reads = server->reads.load() - reads_before;
            figures.ran = reads > 0;
            figures.perSecond = reads / elapsed;
            figures.cpuUsPerRequest = reads > 0 ? (after.cpuSeconds - before.cpuSeconds) * 1e6 / reads : 0;
        }
    }
    QMetaObject::invokeMethod(server, [server] {
        server->disconnectDevice();
        delete server;
    }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("tags"), QStringLiteral("Tags of the large connection (default 1000)."),
                      QStringLiteral("N"), QStringLiteral("1000")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Measuring time per figure (default 3)."),
                      QStringLiteral("S"), QStringLiteral("3")});
    parser.addOption({QStringLiteral("only"),
                      QStringLiteral("Run one figure only: server-few, server, client-one, client-floor, client-few or client."),
                      QStringLiteral("FIGURE")});
    Bench::addProgramOption(parser);
    parser.process(app);
    const int tags = qMax(1, parser.value(QStringLiteral("tags")).toInt());
    const double seconds = qMax(0.5, parser.value(QStringLiteral("seconds")).toDouble());
    const QString program = parser.value(QStringLiteral("program"));

    std::printf("Modbus TCP on 127.0.0.1 through the headless program, %.1f s per figure\n", seconds);
    const QString only = parser.value(QStringLiteral("only"));
    const auto wanted = [&only](const char *figure) { return only.isEmpty() || only == QLatin1String(figure); };
    if (wanted("server-few"))
        print("server connection, every register written", 10, serverWrites(program, 10, seconds), "writes");
    if (wanted("server"))
        print("server connection, every register written", tags, serverWrites(program, tags, seconds), "writes");
    if (wanted("client-one"))
        print("client connection, PollingTime 0", 1, clientReads(program, 1, seconds), "reads", "value");
    if (wanted("client-floor"))
        print("floor: a bare client, same reads", 1, clientReads(QStringLiteral(QF_BARE_CLIENT_PATH), 1, seconds),
              "reads", "value");
    if (wanted("client-few"))
        print("client connection, PollingTime 0", 100, clientReads(program, 100, seconds), "reads", "value");
    if (wanted("client"))
        print("client connection, PollingTime 0", tags, clientReads(program, tags, seconds), "reads", "value");
    return 0;
}

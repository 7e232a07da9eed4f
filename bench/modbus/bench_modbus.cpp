// Polling throughput and round-trip time of the Modbus TCP client connection on loopback,
// beside a plain pymodbus client loop as the reference.
//
//   bench_modbus [--tags N] [--seconds S]
//
// 1. The client connection polls N holding-register tags (default 100) with "PollingTime" 0
//    from a local server that answers every read with a fresh value, so every poll ends as
//    a tag update; reported as tags per second.
// 2. The same with one tag: one request at a time, reported as the round-trip time.
// 3. The reference: pymodbus's synchronous client reading one register after the other
//    from the same server, and from our Modbus TCP server connection.
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QModbusTcpServer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <functional>

#include "CountingModbusServer.h"
#include "HeadlessProgram.h"
#include "ProtocolIf.h"

namespace {

constexpr ProtocolType kTcpServer = 1;
constexpr ProtocolType kTcpClient = 2;


// Runs fn on object's thread and waits for it.
void onThreadOf(QObject *object, const std::function<void()> &fn)
{
    QMetaObject::invokeMethod(object, fn, Qt::BlockingQueuedConnection);
}

// A counting server with `registers` holding registers, serving unit 1 on a free port of
// 127.0.0.1 from a thread of its own while the object lives.
class ServerOnThread
{
public:
    explicit ServerOnThread(int registers) : port(Bench::freePort())
    {
        thread_.start();
        server->setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
        server->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
        server->setServerAddress(1);
        server->setMap({{QModbusDataUnit::HoldingRegisters,
                         QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, QList<quint16>(registers, 0))}});
        server->moveToThread(&thread_);
        CountingModbusServer *running = server;
        onThreadOf(running, [running] { running->connectDevice(); });
    }
    ~ServerOnThread()
    {
        CountingModbusServer *doomed = server;
        onThreadOf(doomed, [doomed] {
            doomed->disconnectDevice();
            delete doomed;
        });
        thread_.quit();
        thread_.wait();
    }

    CountingModbusServer *server = new CountingModbusServer;
    const quint16 port;

private:
    QThread thread_;
};

// A connection of the given type on its own worker thread, connected until destroyed.
class Connection
{
public:
    Connection(ProtocolType type, const ProtocolData &data)
    {
        thread_.start();
        object_ = ProtocolIf::Factories().value(type)(data, nullptr);
        QObject::connect(object_, &ProtocolIf::ProtocolStatusChanged, object_,
                         [this](const QString &, const QString &value, bool) {
                             connected_ = value == QLatin1String("Connected");
                         },
                         Qt::DirectConnection);
        object_->moveToThread(&thread_);
        object_->Connect();
    }
    ~Connection()
    {
        ProtocolIf *doomed = object_;
        onThreadOf(doomed, [doomed] {
            doomed->Disconnect();
            delete doomed;
        });
        thread_.quit();
        thread_.wait();
    }
    bool waitConnected() { return Bench::spinUntil([this] { return connected_.load(); }, 10000); }
    ProtocolIf *object() const { return object_; }

private:
    QThread thread_;
    ProtocolIf *object_ = nullptr;
    std::atomic<bool> connected_{false};
};

struct PollFigures
{
    double tagsPerSecond = 0;
    double updatesPerSecond = 0;
    double roundTripUs = 0;
};

PollFigures pollDriver(int tags, double seconds)
{
    ServerOnThread counting(tags);
    const quint16 port = counting.port;
    CountingModbusServer *server = counting.server;

    ProtocolData data;
    data.name = QStringLiteral("BenchClient");
    data.customData = {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"PollingTime", 0},
                       {"Timeout", 1000}, {"Retries", 0}};
    for (int i = 0; i < tags; ++i) {
        TagData tag;
        tag.name = QStringLiteral("hr%1").arg(i, 5, 10, QLatin1Char('0'));
        tag.customData = {{"RegisterType", 4}, {"Address", i}, {"Id", 1}};
        data.SetTag(tag);
    }
    std::atomic<qint64> updates{0};
    PollFigures figures;
    {
        Connection client(kTcpClient, data);
        QObject::connect(client.object(), &ProtocolIf::ValueChanged, client.object(),
                         [&updates] { updates.fetch_add(1, std::memory_order_relaxed); }, Qt::DirectConnection);
        if (!client.waitConnected()) {
            std::fprintf(stderr, "bench_modbus: the client did not connect\n");
        } else {
            Bench::spin(500); // warm-up
            const qint64 reads_before = server->reads.load();
            const qint64 updates_before = updates.load();
            QElapsedTimer clock;
            clock.start();
            Bench::spin(int(seconds * 1000));
            const double elapsed = clock.nsecsElapsed() / 1e9;
            const qint64 reads = server->reads.load() - reads_before;
            figures.tagsPerSecond = reads / elapsed;
            figures.updatesPerSecond = (updates.load() - updates_before) / elapsed;
            figures.roundTripUs = reads ? elapsed * 1e6 / reads : 0;
        }
    }
    return figures;
}

struct LoopFigures
{
    double requestsPerSecond = 0;
    double roundTripUs = 0;
    qint64 errors = 0;
    bool ran = false;
};

LoopFigures pymodbusLoop(quint16 port, int tags, double seconds)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString script = QDir(QStringLiteral(QF_BENCH_DIR)).filePath(QStringLiteral("pymodbus_loop.py"));
    process.start(QStringLiteral("/usr/bin/python3"), {script, QStringLiteral("--port"), QString::number(port),
                                                       QStringLiteral("--tags"), QString::number(tags),
                                                       QStringLiteral("--seconds"), QString::number(seconds)});
    LoopFigures figures;
    // The loop runs on another process; this thread keeps serving events for the server.
    if (!Bench::spinUntil([&] { return process.state() == QProcess::NotRunning; }, int(seconds * 1000) + 30000))
        return figures;
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const auto match = QRegularExpression(QStringLiteral("requests=(\\d+) seconds=([0-9.]+) errors=(\\d+)")).match(out);
    if (!match.hasMatch())
        return figures;
    const double requests = match.captured(1).toDouble();
    const double elapsed = match.captured(2).toDouble();
    figures.ran = elapsed > 0;
    figures.requestsPerSecond = figures.ran ? requests / elapsed : 0;
    figures.roundTripUs = requests > 0 ? elapsed * 1e6 / requests : 0;
    figures.errors = match.captured(3).toLongLong();
    return figures;
}

LoopFigures referenceAgainstCountingModbusServer(int tags, double seconds)
{
    ServerOnThread counting(tags);
    return pymodbusLoop(counting.port, tags, seconds);
}

LoopFigures referenceAgainstDriverServer(int tags, double seconds)
{
    const quint16 port = Bench::freePort();
    ProtocolData data;
    data.name = QStringLiteral("BenchServer");
    data.customData = {{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", 1}, {"Holdings", tags}};
    Connection server(kTcpServer, data);
    if (!server.waitConnected())
        return LoopFigures();
    return pymodbusLoop(port, tags, seconds);
}

void printLoop(const char *label, const LoopFigures &figures)
{
    if (!figures.ran) {
        std::printf("  %-52s not run (pymodbus missing?)\n", label);
        return;
    }
    std::printf("  %-52s %10.0f requests/s   round trip %8.1f us   errors %lld\n", label,
                figures.requestsPerSecond, figures.roundTripUs, static_cast<long long>(figures.errors));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("tags"), QStringLiteral("Tags polled by the client (default 100)."),
                      QStringLiteral("N"), QStringLiteral("100")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Measuring time per figure (default 3)."),
                      QStringLiteral("S"), QStringLiteral("3")});
    parser.process(app);
    const int tags = qMax(1, parser.value(QStringLiteral("tags")).toInt());
    const double seconds = qMax(0.5, parser.value(QStringLiteral("seconds")).toDouble());
    // Event logs of failures go to a throw-away data folder.
    QStandardPaths::setTestModeEnabled(true);

    std::printf("Modbus TCP on 127.0.0.1, %.1f s per figure\n", seconds);
    const PollFigures many = pollDriver(tags, seconds);
    std::printf("  %-52s %10.0f tags/s       (tag updates %.0f/s)\n",
                qPrintable(QStringLiteral("client connection, %1 tags, PollingTime 0").arg(tags)), many.tagsPerSecond,
                many.updatesPerSecond);
    const PollFigures one = pollDriver(1, seconds);
    std::printf("  %-52s %10.0f tags/s       round trip %8.1f us\n", "client connection, 1 tag, PollingTime 0",
                one.tagsPerSecond, one.roundTripUs);
    printLoop("reference: pymodbus client loop, same server", referenceAgainstCountingModbusServer(tags, seconds));
    printLoop("reference: pymodbus client loop, our TCP server", referenceAgainstDriverServer(tags, seconds));
    return 0;
}

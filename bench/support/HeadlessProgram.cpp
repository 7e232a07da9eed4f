/*
 * Runs the headless program as a child process inside a temporary folder that also serves as its
 * HOME and XDG folders, so its configuration, data, logs and output stay in that folder. start()
 * writes config.json there and launches the program on it. stop() ends the program gracefully and
 * reports how, while kill() ends it at once. The Bench namespace adds loopback port picking and
 * event-serving waits. It also has a minimal hand-built Modbus read and a walk over the daily log
 * files.
 */
#include "HeadlessProgram.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <sys/resource.h>

// An empty path selects builtProgram().
HeadlessProgram::HeadlessProgram(const QString &program) : program_(program.isEmpty() ? builtProgram() : program)
{
}

HeadlessProgram::~HeadlessProgram()
{
    stop();
    // Runs after stop(), so the kept folder holds the program's final logs and output.
    if (qEnvironmentVariableIsSet("BENCH_KEEP_LOGS")) {
        dir_.setAutoRemove(false);
        std::fprintf(stderr, "kept: %s\n", qPrintable(dir_.path()));
    }
}

QString HeadlessProgram::builtProgram()
{
    // A path fixed by a preprocessor definition when the benchmarks are built.
    return QStringLiteral(QF_PROGRAM_PATH);
}

bool HeadlessProgram::start(const QJsonObject &config)
{
    const QString config_path = dir_.filePath(QStringLiteral("config.json"));
    QFile file(config_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson(QJsonDocument::Compact)) < 0)
        return false;
    file.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The XDG data folder becomes dir_/data, which is why logsDir() is found under dir_/data.
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("cache")));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Append mode keeps earlier output across a kill() and a later start() on the same folder.
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("output.txt")), QIODevice::Append);
    const qint64 limit = start_file_limit_;
    // The modifier runs in the child before the program starts; the limit is copied in by value.
    // It only changes the soft limit (rlim_cur), keeping the hard limit read by getrlimit.
    process_.setChildProcessModifier([limit] {
        if (limit <= 0)
            return;
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = rlim_t(limit);
            setrlimit(RLIMIT_NOFILE, &files);
        }
    });
    process_.start(program_, {QStringLiteral("-m"), QStringLiteral("cli"), QStringLiteral("--file"), config_path});
    return process_.waitForStarted(10000);
}

void HeadlessProgram::kill()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(10000);
}

HeadlessProgram::Ended HeadlessProgram::stop()
{
    Ended ended;
    if (process_.state() == QProcess::NotRunning)
        return ended;
    QElapsedTimer clock;
    clock.start();
    process_.terminate();
    // The program gets 20 s after SIGTERM; after that it is killed, with up to another 5 s to reap
    // it.
    if (!process_.waitForFinished(20000)) {
        ended.killed = true;
        process_.kill();
        process_.waitForFinished(5000);
    }
    ended.ms = clock.elapsed();
    ended.exitCode = process_.exitCode();
    ended.crashed = process_.exitStatus() == QProcess::CrashExit;
    return ended;
}

QString HeadlessProgram::logsDir() const
{
    return dir_.filePath(QStringLiteral("data/Quenderfall/logs"));
}

QByteArray HeadlessProgram::output() const
{
    QFile file(dir_.filePath(QStringLiteral("output.txt")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace Bench {

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose; the listener closes on return, so the port is free but not
    // reserved.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QList<quint16> freePorts(int count)
{
    // Every probe stays listening until the function returns, so each later probe gets a different
    // port. If a listen fails, fewer than count ports are returned.
    std::vector<std::unique_ptr<QTcpServer>> held;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto probe = std::make_unique<QTcpServer>();
        if (!probe->listen(QHostAddress::LocalHost, 0))
            break;
        ports.append(probe->serverPort());
        held.push_back(std::move(probe));
    }
    return ports;
}

bool spinUntil(const std::function<bool()> &done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // The timeout is checked only between calls of done(), so a slow done() can overrun it.
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void addProgramOption(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("program"), QStringLiteral("The program to run (default: the built one)."),
                      QStringLiteral("PATH")});
}

void forEachDailyLogLine(const QString &logs_dir, const std::function<void(const QByteArray &)> &line)
{
    QDirIterator files(logs_dir + QStringLiteral("/daily"), {QStringLiteral("*.log")}, QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // readLine keeps each line's trailing newline; files come in the iterator's order.
        while (!file.atEnd())
            line(file.readLine());
    }
}

bool connectWithRetry(QTcpSocket &socket, quint16 port, int timeout_ms)
{
    // Each attempt reconnects and waits up to 500 ms, so the total can exceed timeout_ms by about
    // that much.
    return spinUntil([&] {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(500);
    }, timeout_ms);
}

int readHoldingRegister0(QTcpSocket &socket)
{
    // The transaction id is shared by all calls and sockets and wraps after 65535.
    static quint16 transaction = 0;
    ++transaction;
    // The Modbus TCP header holds the transaction id, protocol 0 and length 6, followed by unit 1,
    // function 3 (read holding registers), start address 0 and quantity 1.
    const quint8 request[] = {quint8(transaction >> 8), quint8(transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    socket.write(reinterpret_cast<const char *>(request), sizeof request);
    QByteArray reply;
    // A one-register reply is 11 bytes: the 7-byte header, function, byte count and two data
    // bytes.
    while (reply.size() < 11) {
        if (!socket.waitForReadyRead(3000))
            return -1;
        reply += socket.readAll();
    }
    // Bytes 9 and 10 carry the register big-endian; for example, 0x01 and 0x2C give 300.
    return (quint8(reply.at(9)) << 8) | quint8(reply.at(10));
}

} // namespace Bench

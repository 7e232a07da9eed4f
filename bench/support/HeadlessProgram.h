// The program in its headless run ("-m cli") on a configuration the benchmark generates,
// as a child process with a private data folder (so its event logs land in a throw-away
// place), optionally started with a lower soft limit of open files. Also the small helpers
// every such benchmark needs: free loopback ports and waiting while events are served.
// With BENCH_KEEP_LOGS set in the environment the folder is kept and named on standard
// error, for a look at the event logs behind a figure.
// Thread: the benchmark's main thread only.
#pragma once

#include <QCommandLineParser>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

class QTcpSocket;

class HeadlessProgram
{
public:
    // program: the executable to run; empty runs the one built beside the benchmarks.
    explicit HeadlessProgram(const QString &program = QString());
    ~HeadlessProgram();

    static QString builtProgram();

    // The soft open-file limit the child starts with; 0 (the default) inherits it.
    void setStartFileLimit(qint64 limit) { start_file_limit_ = limit; }

    // Writes the configuration and starts the program on it; false if it did not start.
    bool start(const QJsonObject &config);
    // How a stop ended: the time from SIGTERM to the program's end, and its exit.
    struct Ended
    {
        qint64 ms = 0;
        int exitCode = 0;
        // The program crashed or was killed (its exit code then means nothing).
        bool crashed = false;
        // It had not ended after the wait, and was killed.
        bool killed = false;
    };
    // Asks the program to end (SIGTERM) and waits; kills it after a while. Nothing when it
    // was not running.
    Ended stop();

    // Kills the program where it stands (SIGKILL) and waits for its end; start() runs it again
    // on the same data folder.
    void kill();

    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }
    // After stop(): the program ended by itself (any exit code), not by a signal or the kill
    // stop() sends when it does not end in time.
    bool endedByItself() const { return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit; }
    // The program's folder of event logs.
    QString logsDir() const;
    // What the program wrote to its standard output and error so far.
    QByteArray output() const;

private:
    QString program_;
    QTemporaryDir dir_;
    QProcess process_;
    qint64 start_file_limit_ = 0;
};

namespace Bench {

// A port of 127.0.0.1 nobody listens on right now.
quint16 freePort();
// count distinct such ports (all chosen while the others are held).
QList<quint16> freePorts(int count);
// Serves events until done() holds or timeout_ms passed; answers done().
bool spinUntil(const std::function<bool()> &done, int timeout_ms);
void spin(int ms);
// The option "--program PATH" every benchmark running the program offers.
void addProgramOption(QCommandLineParser &parser);
// Connects socket to port of 127.0.0.1, retrying until timeout_ms passed.
bool connectWithRetry(QTcpSocket &socket, quint16 port, int timeout_ms);
// Reads holding register 0 of unit 1 over a Modbus TCP connection; -1 on no answer.
int readHoldingRegister0(QTcpSocket &socket);
// Hands every line of the program's daily event logs in logs_dir (see logsDir()) to line.
void forEachDailyLogLine(const QString &logs_dir, const std::function<void(const QByteArray &)> &line);

} // namespace Bench

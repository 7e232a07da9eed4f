/*
 * Writes a mosquitto.conf into the object's temporary folder, starts mosquitto on it and blocks
 * until the port accepts a connection. pause() and resume() send SIGSTOP and SIGCONT to the
 * running process.
 */
#include "BenchBroker.h"

#include <QFile>
#include <QTcpSocket>

#include <signal.h>

#include "HeadlessProgram.h"

BenchBroker::BenchBroker(const QByteArray &config) : port(Bench::freePort())
{
    QFile file(dir_.filePath(QStringLiteral("mosquitto.conf")));
    file.open(QIODevice::WriteOnly);
    file.write("listener " + QByteArray::number(port) + " 127.0.0.1\nallow_anonymous true\n"
               "persistence false\nuser root\n" + config);
    file.close();
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), file.fileName()});
    process_.waitForStarted(5000);
    QTcpSocket probe;
    // Blocks until the broker accepts on its port or 5 s pass; the probe socket closes when the
    // constructor returns.
    Bench::connectWithRetry(probe, port, 5000);
}

BenchBroker::~BenchBroker()
{
    resume();
    process_.kill();
    process_.waitForFinished(5000);
}

void BenchBroker::pause()
{
    if (process_.processId() > 0)
        ::kill(pid_t(process_.processId()), SIGSTOP);
}

void BenchBroker::resume()
{
    if (process_.processId() > 0)
        ::kill(pid_t(process_.processId()), SIGCONT);
}

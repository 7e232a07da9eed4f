// A mosquitto broker of the benchmark's own on a free loopback port, which can be stopped
// (SIGSTOP) and continued to play a stalled peer.
// Thread: the benchmark's main thread.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

class BenchBroker
{
public:
    // config: mosquitto.conf lines beyond the listener, anonymous access, no persistence
    // and the root user. The broker's errors go to the benchmark's standard error.
    explicit BenchBroker(const QByteArray &config = QByteArray());
    ~BenchBroker();
    BenchBroker(const BenchBroker &) = delete;
    BenchBroker &operator=(const BenchBroker &) = delete;

    void pause();
    void resume();
    qint64 pid() const { return process_.processId(); }

    const quint16 port;

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// Peers for the discovery tests on 127.0.0.1, served by the test's main thread: an
// open62541 server bound to loopback and iterated by a timer, a listener that answers any
// request with garbage, a listener that accepts and stays silent, and a UDP port that
// echoes every datagram and remembers it.
// Thread: the test's main thread only; the probes and scanners under test run on other
// threads while the main thread waits with its event loop running.
#pragma once

#include <QByteArrayList>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include "OpcUaServerHandle.h"

class LoopbackUaServer : public QObject
{
public:
    bool start(quint16 port);

private:
    OpcUaServerHandle server_;
    QTimer iterate_;
};

class GarbageServer : public QTcpServer
{
public:
    bool start();

protected:
    void incomingConnection(qintptr descriptor) override;
};

class SilentServer : public QTcpServer
{
public:
    bool start() { return listen(QHostAddress::LocalHost, 0); }

protected:
    // Accepted by the kernel, never read or answered.
    void incomingConnection(qintptr) override {}
};

class UdpEcho : public QObject
{
public:
    bool start();
    quint16 port() const { return socket_.localPort(); }
    QByteArrayList received;

private:
    QUdpSocket socket_;
};

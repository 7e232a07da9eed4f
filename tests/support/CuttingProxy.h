// A TCP relay of a test between a client of the program and its peer on 127.0.0.1, which can
// hold back what the client sends (held until released, or thrown away: the peer never sees
// the client's packets from then on) and cut the connection, as a network that loses a
// client's packets and then the connection would. One client connection at a time; a new one
// is relayed to a new connection to the peer, passing everything again.
// Thread: the thread that made it (its sockets live on that thread's event loop, which the
// test runs while it waits).
#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

class CuttingProxy : public QObject
{
public:
    explicit CuttingProxy(quint16 peer_port);
    quint16 port() const { return server_.serverPort(); }
    bool listening() const { return server_.isListening(); }
    // What the client sends waits in the relay until released (passed on in order).
    void hold() { held_ = true; }
    void release();
    // What the client sends from now on is thrown away (the peer never sees it).
    void swallow() { swallowing_ = true; }
    // Aborts both sides of the connection; a new one passes everything again.
    void cut();
    // Client connections accepted so far.
    int connections() const { return connections_; }

private:
    void forwardFromClient();
    QTcpServer server_;
    quint16 peerPort_;
    std::unique_ptr<QTcpSocket> client_;
    std::unique_ptr<QTcpSocket> peer_;
    QByteArray waiting_;
    bool held_ = false;
    bool swallowing_ = false;
    int connections_ = 0;
};

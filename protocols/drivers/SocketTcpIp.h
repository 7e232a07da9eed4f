// Connection type "SOCKET_TCP_IP": a TCP client that exchanges tag values with one peer
// as JSON objects. Each written value goes out as one object; received data is a sequence
// of lines ended by a line feed, each holding one object whose members select tags by
// "Variable".
// The peer is read only as fast as the received values are routed: while too many of this
// connection's values wait for routing, the socket is left unread, its small read buffer
// fills and TCP flow control slows the peer down; nothing received is dropped.
// Thread: the object and its socket live on the connection's worker thread; the driver
// operations and the socket's slots run there only. The ProtocolIf operations may be
// called from any thread (see ProtocolBase).
#pragma once

#include <QTcpSocket>

class QTimer;

#include "LineFramer.h"
#include "ProtocolBase.h"

class SocketTcpIp : public ProtocolBase
{
    Q_OBJECT
public:
    SocketTcpIp(const ProtocolData &data, QObject *parent);
    ~SocketTcpIp() override;

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    QString invalidSettings() const override;

private Q_SLOTS:
    void OnConnected();
    void OnDisconnected();
    void OnReadyRead();
    void OnErrorOccurred(QAbstractSocket::SocketError socketError);

private:
    // Bytes the socket takes from the system before it waits to be read.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    // Values of this connection awaiting routing above which reading pauses.
    static constexpr int kMaxValuesAwaitingRoute = 10000;
    static constexpr int kResumeCheckMs = 2;

    void connectToConfiguredHost();
    // Leaves the socket unread until the values under way are routed; says so once per
    // connection to the peer.
    void holdReading();
    void ResumeReading();
    void processLine(const QByteArray &line);

    QTcpSocket *socket = nullptr;
    // Bytes received and not yet ended by a line feed.
    LineFramer lineBuffer{'\n'};
    QTimer *resumeTimer = nullptr;
    bool holdLogged = false;
};

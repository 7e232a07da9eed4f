// Connection type "SOCKET_TCP_IP": a TCP client that exchanges tag values with one peer
// as JSON objects. Each written value goes out as one object; received data is a sequence
// of lines ended by a line feed, each holding one object whose members select tags by
// "Variable".
// The peer is read only as fast as the received values are taken on: while too many of this
// connection's values wait for routing or a destination is congested (ProtocolBase::
// holdReading), the socket is left unread, its small read buffer fills and TCP flow control
// slows the peer down; nothing received is dropped. Toward the peer, at most
// FlowLimits::peerQueueBytes wait in the socket's send buffer; routed values wait in the
// inbox beyond that, and values still unsent when the connection ends are counted as dropped.
// A stop waits a moment for the send buffer to empty.
// Received bytes are values once their line is complete. A disconnect asked for (a stop, a
// settings change) reads nothing more: the complete lines the socket holds unread are
// counted as dropped, a line begun is no value, and what the system still holds is left to
// it. A lost peer's last lines stay readable until the next connection starts; those still
// unread then are counted as dropped.
// Thread: the object and its socket live on the connection's worker thread; the driver
// operations and the socket's slots run there only. The ProtocolIf operations may be
// called from any thread (see ProtocolBase).
#pragma once

#include <QTcpSocket>

#include "ByteStreamBacklog.h"
#include "LineFramer.h"
#include "ProtocolBase.h"
#include "TagVariables.h"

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
    bool peerQueueFull() const override;
    qint64 peerQueueLength() const override;
    bool beginSettle() override;
    qint64 discardPeerQueue() override;
    void resumeReading() override;

private Q_SLOTS:
    void OnConnected();
    void OnDisconnected();
    void OnReadyRead();
    void OnErrorOccurred(QAbstractSocket::SocketError socketError);
    void OnBytesWritten(qint64 bytes);

private:
    // Bytes the socket takes from the system before it waits to be read.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    void connectToConfiguredHost();
    void processLine(const QByteArray &line);
    // Lets go of what the socket holds unread: its complete lines are counted as dropped for
    // reason, a line begun is forgotten.
    void dropUnreadLines(DroppedValues::Reason reason);

    QTcpSocket *socket = nullptr;
    // Bytes received and not yet ended by a line feed.
    LineFramer lineBuffer{'\n'};
    // Lines too long, and lines that hold JSON other than an object, are told at most once a
    // second.
    RepeatedEventThrottle tooLongTold;
    RepeatedEventThrottle notObjectTold;
    ByteStreamBacklog backlog{socket};
    // The tags each received member feeds.
    TagVariables variables;
};

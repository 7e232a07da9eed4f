// Connection type "SOCKET_TCP_IP": a TCP client that exchanges tag values with one peer
// as JSON objects. Each written value goes out as one object; received data is a sequence
// of lines ended by a line feed, each holding one object whose members select tags by
// "Variable".
// Thread: the object and its socket live on the connection's worker thread; the driver
// operations and the socket's slots run there only. The ProtocolIf operations may be
// called from any thread (see ProtocolBase).
#pragma once

#include <QTcpSocket>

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
    void connectToConfiguredHost();
    void processLine(const QByteArray &line);

    QTcpSocket *socket = nullptr;
    // Bytes received and not yet ended by a line feed.
    LineFramer lineBuffer{'\n'};
};

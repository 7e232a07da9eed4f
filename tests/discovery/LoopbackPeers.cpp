#include "LoopbackPeers.h"

#include <QTcpSocket>
#include <open62541/server_config_default.h>

bool LoopbackUaServer::start(quint16 port)
{
    if (!server_.create())
        return false;
    UA_ServerConfig *config = server_.config();
    if (UA_ServerConfig_setMinimalCustomBuffer(config, port, nullptr, 0, 0) != UA_STATUSCODE_GOOD)
        return false;
    // Bind to loopback only.
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    // The old URL array is freed before its single-entry replacement is installed, and the size is
    // set to match.
    config->serverUrls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    config->serverUrls[0] = UA_String_fromChars(QStringLiteral("opc.tcp://127.0.0.1:%1").arg(port).toUtf8().constData());
    config->serverUrlsSize = 1;
    if (server_.startup() != UA_STATUSCODE_GOOD)
        return false;
    iterate_.setInterval(5);
    // One non-blocking iteration per tick, so the server answers only while this thread is serving
    // events.
    connect(&iterate_, &QTimer::timeout, this, [this] { UA_Server_run_iterate(server_.get(), false); });
    iterate_.start();
    return true;
}

bool GarbageServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

void GarbageServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        socket->readAll();
        socket->write("garbage \x01\x02\x03 garbage\r\n");
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

bool UdpEcho::start()
{
    if (!socket_.bind(QHostAddress::LocalHost, 0))
        return false;
    connect(&socket_, &QUdpSocket::readyRead, this, [this] {
        while (socket_.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 sender_port = 0;
            QByteArray datagram(int(socket_.pendingDatagramSize()), '\0');
            socket_.readDatagram(datagram.data(), datagram.size(), &sender, &sender_port);
            received << datagram;
            socket_.writeDatagram(datagram, sender, sender_port);
        }
    });
    return true;
}

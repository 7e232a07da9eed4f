/*
 * Serves canned HTTP replies to the client under test and records each request it gets. The
 * constructor listens on a free localhost port, which baseUrl reports. Each socket's bytes build
 * up in a per-socket buffer until the headers and the Content-Length body have arrived. The
 * request is then parsed, stored and answered from the reply table keyed by path, or with 404 when
 * the path has no entry, and requestReceived is emitted. A reply has to be set with setReply
 * before the request it should answer arrives.
 */
#include "DashboardStandIn.h"

#include <QHostAddress>
#include <QTcpSocket>

DashboardStandIn::DashboardStandIn(QObject *parent) : QTcpServer(parent)
{
    // Port 0 lets the system choose a free port, and baseUrl reads the actual port back through
    // serverPort.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, &DashboardStandIn::onNewConnection);
}

QString DashboardStandIn::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(serverPort());
}

void DashboardStandIn::setReply(const QByteArray &path, const Reply &reply)
{
    replies_.insert(path, reply);
}

void DashboardStandIn::onNewConnection()
{
    // Loops until no connection is pending, since one newConnection signal can stand for several
    // connections.
    while (QTcpSocket *socket = nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Drops the buffer with the socket, so a later socket created at the same address does
            // not start with stale bytes.
            buffers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void DashboardStandIn::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = buffers_[socket];
    buffer += socket->readAll();
    // Nothing is parsed until the blank line that ends the headers has arrived; the partial data
    // stays in the buffer for the next readyRead.
    const qsizetype header_end = buffer.indexOf("\r\n\r\n");
    if (header_end < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(header_end).split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    request.path = request_line.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A request without a Content-Length header reads as length 0, so it completes as soon as its
    // headers do.
    const qsizetype length = request.headers.value("content-length").toLongLong();
    // Waits for the rest of the body: with headers ending at 100 and a length of 20, the buffer
    // needs 100 + 4 + 20 = 124 bytes.
    if (buffer.size() < header_end + 4 + length)
        return;
    request.body = buffer.mid(header_end + 4, length);
    buffer.clear();
    requests_.append(request);

    // An unknown path gets a 404 with an empty body.
    const Reply reply = replies_.value(request.path, Reply{404, QByteArray()});
    // A silent reply writes nothing and leaves the socket open, but the request is still recorded
    // and the signal still fires.
    if (!reply.silent) {
        socket->write(QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(reply.status) + ' ' + reply.reason
                      + QByteArrayLiteral("\r\nContent-Type: application/json\r\nContent-Length: ")
                      + QByteArray::number(reply.body.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n")
                      + reply.body);
        socket->disconnectFromHost();
    }
    emit requestReceived();
}

/*
 * Runs a localhost HTTP/1.1 server for tests that collects incoming bytes per socket in pending
 * and cuts them into complete requests: the head ends at the first blank line, and Content-Length
 * sets the body size. Each request is appended to requests and passed to handler. The reply kind
 * then decides the outcome: Drop aborts the connection, Silence records the request without
 * answering, and any other kind writes a status line, headers and body, optionally after a delay.
 * serve loops, so several kept-alive requests buffered together are each answered in turn.
 */
#include "HttpTestServer.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

QJsonObject HttpTestRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

QByteArray HttpTestRequest::echoed() const
{
    // Layout: the raw request, then the body, then the headers as compact JSON, then one line of
    // credentials.
    QByteArray echo = method + ' ' + target + " HTTP/1.1\r\n";
    QJsonObject members;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        echo += it.key() + ": " + it.value() + "\r\n";
        members.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
    }
    echo += "\r\n" + body + "\r\n" + QJsonDocument(members).toJson(QJsonDocument::Compact) + "\r\n";
    const QByteArray authorization = headers.value("authorization");
    // With no space in the header, indexOf gives -1, so mid(0) keeps the whole value as the token.
    const QByteArray token = authorization.mid(authorization.indexOf(' ') + 1);
    echo += "seen token=" + token + " key=" + headers.value("x-api-key")
        + " basic=" + QUrl::toPercentEncoding(QString::fromUtf8(QByteArray::fromBase64(token)));
    return echo;
}

HttpTestResponse HttpTestResponse::json(const QByteArray &body, int status)
{
    HttpTestResponse response;
    response.status = status;
    response.body = body;
    return response;
}

bool HttpTestServer::listen(quint16 port)
{
    if (!server.listen(QHostAddress::LocalHost, port))
        return false;
    connect(&server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can cover several queued sockets, so all of them are drained
        // here.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Parenting to the server lets close() find every open socket through findChildren.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // The buffer is dropped before deletion so pending never keys on a freed socket.
                pending.remove(socket);
                socket->deleteLater();
            });
        }
    });
    return true;
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void HttpTestServer::close()
{
    server.close();
    // Disconnecting stops the newConnection lambda from firing if the server listens again.
    server.disconnect(this);
    const auto sockets = findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    pending.clear();
}

QList<HttpTestRequest> HttpTestServer::requestsTo(const QByteArray &target) const
{
    QList<HttpTestRequest> found;
    for (const HttpTestRequest &request : requests) {
        if (request.target == target)
            found.append(request);
    }
    return found;
}

void HttpTestServer::serve(QTcpSocket *socket)
{
    // The reference creates an empty buffer on a socket's first read and keeps leftover bytes
    // between reads.
    QByteArray &buffer = pending[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype head_end = buffer.indexOf("\r\n\r\n");
        if (head_end < 0)
            return;
        // Splitting on '\n' leaves a trailing '\r' on each line, which the trimmed() calls remove.
        const QList<QByteArray> lines = buffer.left(head_end).split('\n');
        HttpTestRequest request;
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.target = start.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            // Lines without a colon, or starting with one, are skipped.
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
        // A missing or non-numeric Content-Length counts as 0. With head_end 40 and length 5, 49
        // bytes must be buffered.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() < head_end + 4 + length)
            return;
        request.body = buffer.mid(head_end + 4, length);
        // Removing the consumed bytes leaves the next pipelined request at the front for the next
        // loop pass.
        buffer.remove(0, head_end + 4 + length);
        requests.append(request);

        const HttpTestResponse response = handler ? handler(request) : HttpTestResponse::json(R"({"value":"ok"})");
        if (response.kind == HttpTestResponse::Drop) {
            pending.remove(socket);
            socket->abort();
            return;
        }
        // The request stays recorded and the loop moves on to any further buffered request.
        if (response.kind == HttpTestResponse::Silence)
            continue;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
        out += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        for (const auto &[name, value] : response.headers)
            out += name + ": " + value + "\r\n";
        out += "\r\n" + response.body;
        if (response.delayMs > 0)
            QTimer::singleShot(response.delayMs, socket, [socket, out] { socket->write(out); });
        else
            socket->write(out);
    }
}

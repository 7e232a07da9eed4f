// A small HTTP/1.1 server for tests on 127.0.0.1: records every request and answers it
// through a handler the test sets. Requests may be kept alive and arrive several on one
// connection.
// Thread: lives on the test's main thread and serves from its event loop.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <functional>

struct HttpTestRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QJsonObject json() const;
    // The request as a careless service echoes it in an error reply: as it arrived, its
    // headers again as a JSON object, then what a debugging service prints of the
    // credentials under names no header has: the token of the Authorization header alone,
    // the API key, and the Basic credentials decoded and percent-encoded.
    QByteArray echoed() const;
};

struct HttpTestResponse
{
    enum Kind { Answer, Drop, Silence };
    Kind kind = Answer;
    int status = 200;
    QByteArray reason = "Status"; // the status line's reason phrase, as bytes
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // An answer sent this long after the request arrived (a slow service).
    int delayMs = 0;

    static HttpTestResponse json(const QByteArray &body, int status = 200);
};

class HttpTestServer : public QObject
{
    Q_OBJECT
public:
    // Listens on 127.0.0.1 (on the given port, or a free one for 0).
    bool listen(quint16 port = 0);
    quint16 port() const { return server.serverPort(); }
    QString baseUrl() const;
    // Stops listening and closes every connection.
    void close();

    // Answers with {"value":"ok"} when unset.
    std::function<HttpTestResponse(const HttpTestRequest &)> handler;
    QList<HttpTestRequest> requests;
    QList<HttpTestRequest> requestsTo(const QByteArray &target) const;

private:
    void serve(QTcpSocket *socket);
    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> pending;
};

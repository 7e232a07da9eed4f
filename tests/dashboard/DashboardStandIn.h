// A stand-in for the hosted dashboard service: a minimal HTTP/1.1 responder on 127.0.0.1.
// Lives on the test's main thread; the generator under test runs on a pool thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTcpServer>

class QTcpSocket;

class DashboardStandIn : public QTcpServer
{
    Q_OBJECT
public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        bool silent = false; // never answer (a service that hangs)
        QByteArray reason = "Stand-in"; // the status line's reason phrase
    };

    struct Request
    {
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit DashboardStandIn(QObject *parent = nullptr);

    QString baseUrl() const;
    void setReply(const QByteArray &path, const Reply &reply);
    const QList<Request> &requests() const { return requests_; }

signals:
    void requestReceived();

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QHash<QByteArray, Reply> replies_;
    QHash<QTcpSocket *, QByteArray> buffers_;
    QList<Request> requests_;
};

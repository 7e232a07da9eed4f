#include "SqlServerProbe.h"

#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {
// PostgreSQL's GSSENCRequest: the message length (8) and the request code 1234 5680. A
// server answers it with one byte ('G' or 'N'), and says nothing in its log of a client that
// leaves then; one that took the SSLRequest instead logs the end of a TLS handshake that
// never began.
QByteArray encryptionRequest()
{
    QByteArray bytes(8, '\0');
    qToBigEndian<quint32>(8, bytes.data());
    qToBigEndian<quint32>(80877104, bytes.data() + 4);
    return bytes;
}
} // namespace

SqlServerProbe::SqlServerProbe(QObject *parent) : QObject(parent), deadline(new QTimer(this))
{
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this] {
        const bool connected = socket && socket->state() == QAbstractSocket::ConnectedState;
        finish(Outcome::Silent, connected ? QStringLiteral("the server took the connection and sent nothing "
                                                           "within %1 ms")
                                                .arg(timeoutMs)
                                          : QStringLiteral("no connection to the server within %1 ms").arg(timeoutMs));
    });
}

SqlServerProbe::~SqlServerProbe()
{
    cancel();
}

bool SqlServerProbe::applies(const QString &driver, const QString &host)
{
    if (host.isEmpty())
        return false;
    if (driver == u"QPSQL")
        return !host.startsWith(u'/');
    if (driver == u"QMYSQL" || driver == u"QMARIADB")
        return host != u"localhost";
    return false;
}

bool SqlServerProbe::refusedByServer(const QString &driver, const QSqlError &error)
{
    if (driver != u"QMYSQL" && driver != u"QMARIADB")
        return false;
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    // The server's errors are numbered from 1000, its client library's from 2000.
    return number && code >= 1000 && code < 2000;
}

void SqlServerProbe::start(const QString &driver, const QString &host, quint16 port, int timeout_ms)
{
    cancel();
    request = driver == u"QPSQL" ? encryptionRequest() : QByteArray();
    timeoutMs = timeout_ms;
    socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, [this] {
        if (!request.isEmpty())
            socket->write(request);
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        // Read, so that the close below ends the connection instead of resetting it (a
        // server logs a reset, and keeps quiet about a client that left after the answer).
        socket->readAll();
        finish(Outcome::Answered, QString());
    });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this] { finish(Outcome::NotJudged, socket->errorString()); });
    deadline->start(timeout_ms);
    socket->connectToHost(host, port);
}

void SqlServerProbe::cancel()
{
    deadline->stop();
    if (!socket)
        return;
    QTcpSocket *done = std::exchange(socket, nullptr);
    done->disconnect(this);
    if (done->state() == QAbstractSocket::ConnectedState)
        done->disconnectFromHost();
    else
        done->abort();
    done->deleteLater();
}

bool SqlServerProbe::running() const
{
    return socket != nullptr;
}

void SqlServerProbe::finish(Outcome outcome, const QString &details)
{
    if (!socket)
        return;
    cancel();
    Q_EMIT finished(outcome, details);
}

// Finds out, without blocking its thread, whether an SQL server answers at all, before the
// driver's open (which blocks the thread until the server answers or the connect time-out
// ends) is tried. A server that takes the TCP connection and says nothing (it hangs, is
// stopped, or something else listens on its port) would otherwise hold the connection's
// thread for the whole time-out, and with it a stop, a removal or an export.
//
// PostgreSQL is asked whether it encrypts with GSSAPI (a request a client may send first),
// which it answers with one byte; MySQL and MariaDB send their greeting as soon as they take
// a connection. One byte within the time-out is an answer. A connection that is refused, or
// a host that cannot be found, is not the probe's to judge: the driver's open says why, at
// once. Other drivers (ODBC), and servers reached through a local socket, are not probed.
//
// MySQL and MariaDB take a connection that leaves before it logs in for an aborted one: a
// warning in their log, and, from another machine, a step towards max_connect_errors, past
// which that machine is refused until the server's host cache is flushed. A server that
// refused the last login with an error of its own is known to answer; the owner then goes
// to the open directly (refusedByServer) until a login succeeds or the settings change, so
// that a wrong password tried every 30 s adds no aborted connects.
//
// Thread: lives on its owner's thread (a child of the SQL connection); its socket and timer
// run on that thread's event loop. finished() is emitted once per start(), unless the probe
// is destroyed or started again first.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSqlError>
#include <QString>

class QTcpSocket;
class QTimer;

class SqlServerProbe : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Answered,
        // The driver's open will tell (refused, host not found, closed without a word).
        NotJudged,
        // Connected, or still connecting, and nothing came within the time-out.
        Silent,
    };
    Q_ENUM(Outcome)

    explicit SqlServerProbe(QObject *parent = nullptr);
    ~SqlServerProbe() override;

    // Whether the server of driver at host is probed: a server the driver reaches over TCP
    // (PostgreSQL with a host that is no socket folder, MySQL and MariaDB with a host other
    // than "localhost", which their client library reaches through its local socket).
    static bool applies(const QString &driver, const QString &host);
    // The open failed with an error of a MySQL or MariaDB server (not of its client library):
    // the server answers, and probing it again only leaves a trace there.
    static bool refusedByServer(const QString &driver, const QSqlError &error);

    // Connects to host:port and waits at most timeout_ms for the server's first byte; a probe
    // under way is dropped first.
    void start(const QString &driver, const QString &host, quint16 port, int timeout_ms);
    // Drops the probe under way, if any; finished() is not emitted for it.
    void cancel();
    bool running() const;

Q_SIGNALS:
    // details: what happened, for the log ("no answer within 60 s").
    void finished(SqlServerProbe::Outcome outcome, const QString &details);

private:
    void finish(Outcome outcome, const QString &details);

    QTcpSocket *socket = nullptr;
    QTimer *deadline = nullptr;
    QByteArray request;
    int timeoutMs = 0;
};

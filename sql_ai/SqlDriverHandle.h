// What the program needs of a Qt SQL connection's native client handle that Qt does not
// offer: the socket of the session (so that a wait for a silent server can be cut, see
// SqlSessionWatchdog) and the route of a PostgreSQL server's notices. The client libraries
// are those Qt's SQL plugins loaded (libpq, the MariaDB or MySQL client library); their
// functions are looked up in the libraries already loaded, so the program links none of
// them and a driver that is not loaded is simply not served.
//
// Server notices (a NOTICE raised by a trigger, "relation ... already exists" of a CREATE
// ... IF NOT EXISTS) are no errors of the program: libpq would print them to the standard
// error itself, past the program's message handler and its redaction. Routed, each becomes
// a debug line of the category "quenderfall.sql.notice", with every connection's secrets
// cut (ConnectionSecrets), shown only when debug lines are asked for.
// Thread: pure functions; call them on the thread that owns the connection (Qt's rule for a
// connection). The notice route runs on the thread that runs the statement.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QVariant>
#include <functional>

#include "SqlServerWitness.h"

class QSqlDatabase;
class SqlSessionWatchdog;

Q_DECLARE_LOGGING_CATEGORY(lcSqlNotice)

class SqlDriverHandle
{
public:
    // The socket of the open session, or -1 (not open, not served, or a local socket the
    // library did not report).
    static int socketOf(const QSqlDatabase &db);
    // Routes the open session's server notices (PostgreSQL; nothing for other drivers).
    static void routeNotices(const QSqlDatabase &db);
    // MySQL and MariaDB: the client library no longer reconnects by itself inside a
    // statement. Its reconnect would run the next statement, a COMMIT included, on a new
    // session without a word, and a server that stopped answering would hold that statement
    // for the whole connect time-out, out of the watchdog's reach; the owner opens a new
    // session itself when one breaks.
    static void keepSession(const QSqlDatabase &db);
    // The server's id of the open session as the client library knows it, read without a
    // statement (PostgreSQL's backend process, MySQL's and MariaDB's connection id); invalid
    // when not open or not served.
    static QVariant sessionIdOf(const QSqlDatabase &db);
    // After every open of a session: its socket and its witness (SqlServerWitness, told to
    // heard) to the watchdog, its notices routed, the library's own reconnect off; the
    // socket (as socketOf).
    static int attend(const QSqlDatabase &db, SqlSessionWatchdog &watchdog,
                      std::function<void(const SqlServerWitness::Word &)> heard = {});
    // A notice as it is written: the library's text without its line end, secrets cut.
    static QString noticeLine(const QString &message);
};

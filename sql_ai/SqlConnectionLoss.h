// Tells a database error that says the connection to the server is gone from one that
// refused a statement. The first ends what the connection is doing (the server stopped or
// restarted, an administrator ended the session, the network failed, or a reopen failed);
// the second ends only the statement (a constraint, a missing table, a lock held too long).
// Both the SQL connection's write path and the report's dataset export ask it.
// Thread: pure functions; any thread.
#pragma once

#include <QSqlError>
#include <QString>

class SqlConnectionLoss
{
public:
    // driver: the Qt SQL driver that gave the error ("QPSQL", "QMYSQL", "QMARIADB", ...).
    // A ConnectionError (a failed open, a handle that is not open), a native code of the
    // driver's lost-connection family, or a text its client library gives a broken
    // connection, in any driver's error.
    static bool isLost(const QString &driver, const QSqlError &error);
};

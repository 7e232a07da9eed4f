// The settings of a named Qt SQL connection (driver, server, database, login, options), read
// on the thread that owns it, so that another thread adds a connection of the same settings
// under a name of its own without asking for the named one: a connection belongs to the
// thread that opens it, and the SQL connection takes its name away for a moment whenever it
// opens its session again, which a clone of the name made just then would not find.
// Thread: of() on the thread that owns the named connection; the copy is a plain value, and
// add() runs on the thread that is to use the new connection.
#pragma once

#include <QString>

class QSqlDatabase;

struct SqlConnectionCopy
{
    QString driver;
    QString host;
    int port = -1;
    QString database;
    QString user;
    QString password;
    QString options;

    static SqlConnectionCopy of(const QSqlDatabase &db);
    // Adds the connection name with these settings on the calling thread; not opened.
    void add(const QString &name) const;
};

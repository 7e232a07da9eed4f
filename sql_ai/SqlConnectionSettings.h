// Turns the settings of an SQL database connection into what the Qt SQL driver needs:
// the driver name, host, port and database (from plain settings, "host/database" or a
// database URL), the connect options, and the one-line diagnostics of a failure.
// Thread: pure value code, callable from any thread.
#pragma once

#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariantMap>

struct SqlConnectionSettings
{
    QString dbType;
    QString host;
    int port = 0;
    QString database;
    QString user;
    QString password;
    int timeoutMs = 60000;

    // Reads "DbType", "Ip", "Port", "Database", "User", "Pass" and "Timeout"; a
    // "jdbc:"-prefixed or plain mysql/mariadb/postgres URL in "Ip" gives host, port,
    // database (when "Database" is empty) and the type; user and password in it are ignored.
    static SqlConnectionSettings fromSettings(const QVariantMap &settings);

    // The connect timeout in whole seconds, at least 1.
    int timeoutSeconds() const;
};

// The Qt SQL driver of a database type, or "" when the type is not known; available lists
// the drivers the runtime offers.
QString sqlDriverForDbType(const QString &db_type, const QStringList &available);

// Driver-specific connect options with the timeout in seconds ("" for unknown drivers): the
// options the session is opened with, as the connect's failure line shows them. MySQL and
// MariaDB are not asked to reconnect by themselves (the session is opened again by its
// owner, see SqlDriverHandle::keepSession).
QString sqlConnectOptions(const QString &driver, int timeout_seconds);

// One line naming the target and the error; the password is never part of it.
QString sqlConnectionDiagnostics(const QString &db_type, const QString &driver, const QString &host, int port,
                                 const QString &database, const QString &user, const QString &connect_options,
                                 const QSqlError &error);

// One sentence for the user about a failed open: the target and the server's or driver's
// own text once (the database's text when there is one, else the driver's).
QString sqlOpenFailureText(const QString &db_type, const QString &host, int port, const QString &database,
                           const QString &user, const QSqlError &error);

// One sentence for the user about a connection lost while it was used: the target and the
// server's or driver's own text once, as sqlOpenFailureText.
QString sqlLostConnectionText(const QString &db_type, const QString &host, int port, const QString &database,
                              const QSqlError &error);

// "message. details", or the message alone when the details are blank.
QString messageWithDetails(const QString &message, const QString &details);

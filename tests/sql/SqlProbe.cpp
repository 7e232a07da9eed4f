/*
 * Wraps one named Qt SQL connection to a test server. canLogIn() adds the connection on its first
 * call, reuses it afterwards, and opens it again with the stored host, port and credentials
 * whenever it is closed. query() and tables() both go through canLogIn(), so they reconnect after
 * a server restart. close() only closes the connection; the destructor removes it by name.
 */
#include "SqlProbe.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

SqlProbe::SqlProbe(QString connection_name, QString driver_name, QString database_name, QString user_name,
                   QString user_password)
    : connectionName(std::move(connection_name))
    , driver(std::move(driver_name))
    , database(std::move(database_name))
    , user(std::move(user_name))
    , password(std::move(user_password))
{
}

SqlProbe::~SqlProbe()
{
    // Only removes the connection if canLogIn() ever added it.
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
}

bool SqlProbe::canLogIn()
{
    // Passing false to database() fetches the connection without opening it; the open happens
    // below, with the current settings.
    QSqlDatabase db = QSqlDatabase::contains(connectionName) ? QSqlDatabase::database(connectionName, false)
                                                             : QSqlDatabase::addDatabase(driver, connectionName);
    // An open connection counts as logged in without a round trip, so a server that has died shows
    // up only when a query fails.
    if (db.isOpen())
        return true;
    db.setHostName(QStringLiteral("127.0.0.1"));
    // The port comes from setPort(); before that it is 0.
    db.setPort(port);
    db.setDatabaseName(database);
    db.setUserName(user);
    db.setPassword(password);
    return db.open();
}

void SqlProbe::close()
{
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::database(connectionName, false).close();
}

QList<QVariantList> SqlProbe::query(const QString &sql, QString *error)
{
    QList<QVariantList> rows;
    if (!canLogIn()) {
        if (error)
            *error = QSqlDatabase::database(connectionName, false).lastError().text();
        return rows;
    }
    QSqlQuery q(QSqlDatabase::database(connectionName, false));
    if (!q.exec(sql)) {
        if (error)
            *error = q.lastError().text();
        return rows;
    }
    while (q.next()) {
        QVariantList row;
        // The column count is read from the current record for each row.
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        rows << row;
    }
    return rows;
}

QStringList SqlProbe::tables()
{
    // QSql::Tables lists user tables only. When the login fails the list is empty, with no error
    // text.
    return canLogIn() ? QSqlDatabase::database(connectionName, false).tables(QSql::Tables) : QStringList();
}

/*
 * Captures a named Qt SQL connection's driver, server, login and options into a plain value with
 * of(), and replays them with add() to register another, unopened connection name.
 */
#include "SqlConnectionCopy.h"

#include <QSqlDatabase>

SqlConnectionCopy SqlConnectionCopy::of(const QSqlDatabase &db)
{
    return {db.driverName(), db.hostName(), db.port(),       db.databaseName(),
            db.userName(),   db.password(), db.connectOptions()};
}

void SqlConnectionCopy::add(const QString &name) const
{
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
    db.setHostName(host);
    db.setPort(port);
    db.setDatabaseName(database);
    db.setUserName(user);
    db.setPassword(password);
    db.setConnectOptions(options);
}

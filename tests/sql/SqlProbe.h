// The test's own Qt SQL connection to a server under test, used to check what the
// connection stored. Opened lazily and again after the server restarted.
// Thread: used on the test's main thread only (its Qt SQL connection belongs to that thread).
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

class SqlProbe
{
public:
    SqlProbe(QString connection_name, QString driver, QString database, QString user, QString password);
    ~SqlProbe();

    void setPort(quint16 listen_port) { port = listen_port; }
    bool canLogIn();
    void close();
    // Runs sql; rows as lists of values, or an error text.
    QList<QVariantList> query(const QString &sql, QString *error = nullptr);
    QStringList tables();

private:
    QString connectionName;
    QString driver;
    QString database;
    QString user;
    QString password;
    quint16 port = 0;
};

// A private database server for one test or benchmark program, started on 127.0.0.1 at a
// free port; what the SQL connection under test needs to reach it, and the program's own
// Qt SQL connection to check what was stored.
// Thread: used on the program's main thread only; query() uses a Qt SQL connection of that
// thread.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ProtocolData.h"

class SqlTestServer
{
public:
    virtual ~SqlTestServer() = default;

    // Creates the data folder when needed and starts the server; empty on success, else why
    // it failed.
    virtual QString start() = 0;
    // "PostgreSQL", "MariaDB".
    virtual QString productName() const = 0;
    // The Qt SQL driver the program's own connection uses, and the package that brings it.
    virtual QString qtDriver() const = 0;
    virtual QString qtDriverPackage() const = 0;

    // start() for a test program: empty when the server runs, else why the tests that need
    // it are skipped (the Qt driver missing, or the start failing).
    QString startForTests()
    {
        if (!QSqlDatabase::isDriverAvailable(qtDriver()))
            return QStringLiteral("the Qt %1 driver (%2) is not installed").arg(productName(), qtDriverPackage());
        const QString error = start();
        return error.isEmpty() ? QString() : productName() + QStringLiteral(" server could not be started: ") + error;
    }
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // Stops the server where it stands (SIGSTOP), as a server that hangs: the system still
    // takes connections on its port, and nothing answers them. resume() lets it go on.
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    // Kills the server at once (SIGKILL to every process of it), as a crash or a power loss
    // would end it; start() brings it back on the same data.
    virtual void kill() = 0;
    virtual quint16 port() const = 0;

    // "DbType", "Ip", "Port", "Database", "User", "Pass" and "Timeout" of an SQL connection
    // that reaches this server.
    virtual QVariantMap connectionSettings() const = 0;
    // An SQL connection named name that reaches this server, with the given tags and further
    // settings (which win over the server's own).
    ProtocolData connectionData(const QString &name, const QStringList &tags, const QVariantMap &settings = {}) const
    {
        ProtocolData data;
        data.name = name;
        QVariantMap all = connectionSettings();
        all.insert(settings);
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            data.SetCustomValue(it.key(), it.value());
        for (const QString &tag_name : tags) {
            TagData tag;
            tag.name = tag_name;
            data.SetTag(tag);
        }
        return data;
    }
    // A table name quoted for this server's SQL.
    virtual QString quoted(const QString &table) const = 0;

    // Runs sql on the program's own connection; rows as lists of values, or an error text.
    virtual QList<QVariantList> query(const QString &sql, QString *error = nullptr) = 0;
    virtual QStringList tables() = 0;

    // Stops the server and starts it again on the same port with the same data.
    QString restart()
    {
        stop();
        return start();
    }
};

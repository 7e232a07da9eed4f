// The private database servers of one test program, each keyed by the name its data rows
// carry: started once for the program (a server that cannot start is noted with the reason
// its rows are skipped), brought back for each row, and emptied of tables after it.
// Thread: the test's main thread only.
#pragma once

#include <QMap>
#include <QtTest>
#include <memory>

#include "SqlTestServer.h"

class SqlServerSet
{
public:
    // Starts server; when it cannot start, its rows are skipped with the reason.
    void add(const QString &name, std::shared_ptr<SqlTestServer> server)
    {
        const QString skip = server->startForTests();
        if (skip.isEmpty())
            servers.insert(name, std::move(server));
        else
            skipped.insert(name, skip);
    }
    bool contains(const QString &name) const { return servers.contains(name); }
    std::shared_ptr<SqlTestServer> value(const QString &name) const { return servers.value(name); }
    // The server of the current data row.
    SqlTestServer &current() const { return *servers.value(rowName()); }
    // The server's name: the row's tag, or its part before ", " ("MariaDB, at a stop").
    static QString rowName() { return QString::fromLatin1(QTest::currentDataTag()).section(QStringLiteral(", "), 0, 0); }

    // For init(): why the current row is skipped (empty when its server runs; one that was
    // stopped or paused by an earlier row is brought back).
    QString prepareRow()
    {
        if (!contains(rowName()))
            return skipped.value(rowName());
        current().resume();
        return current().running() ? QString() : current().start();
    }
    // For cleanup(): the current row's server, going on, without tables.
    void tidyRow()
    {
        if (!contains(rowName()))
            return;
        current().resume();
        for (const QString &table : current().tables())
            current().query("DROP TABLE " + current().quoted(table));
    }
    void clear() { servers.clear(); }

private:
    QMap<QString, std::shared_ptr<SqlTestServer>> servers;
    QMap<QString, QString> skipped;
};

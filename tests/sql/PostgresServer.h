// A private PostgreSQL server for one test program: its own cluster in a temporary
// directory, run as the system user "postgres" (the server refuses to run as root),
// listening on 127.0.0.1 at a free port only, with the superuser "qf" (password kPassword).
// Stopped by stop() or the destructor.
// Thread: used on the test's main thread only; query() uses a Qt SQL connection of that thread.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QVariantList>

#include "SqlProbe.h"

class PostgresServer
{
public:
    static inline const QString kUser = QStringLiteral("qf");
    static inline const QString kPassword = QStringLiteral("pg-4Kd8-Wq27");
    static inline const QString kDatabase = QStringLiteral("postgres");

    PostgresServer();
    ~PostgresServer();

    // Creates the cluster and starts the server; empty on success, else why it failed.
    QString start();
    void stop();
    quint16 port() const { return listenPort; }

    // Runs sql on the test's own connection; rows as lists of values, or an error text.
    QList<QVariantList> query(const QString &sql, QString *error = nullptr) { return probe.query(sql, error); }
    QStringList tables() { return probe.tables(); }

private:
    QString run(const QString &program, const QStringList &arguments);

    QTemporaryDir dir;
    QString binDir;
    QProcess process;
    quint16 listenPort = 0;
    SqlProbe probe;
};

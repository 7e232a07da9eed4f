// A private MariaDB server for one test program: its own data folder in a temporary
// directory, listening on 127.0.0.1 at a free port only, with the database "plant" and the
// user "qf" (password kPassword) created at every start. Stopped by stop() or the destructor.
// Thread: used on the test's main thread only; query() uses a Qt SQL connection of that thread.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QVariantList>

#include "SqlProbe.h"

class MariaDbServer
{
public:
    static inline const QString kUser = QStringLiteral("qf");
    static inline const QString kPassword = QStringLiteral("pw-7Hq2-Zr91");
    static inline const QString kDatabase = QStringLiteral("plant");

    MariaDbServer();
    ~MariaDbServer();

    // Creates the data folder; empty on success, else why it failed.
    QString install();
    // Starts the server and waits until it accepts the test user; empty on success.
    QString start();
    void stop();
    bool running() const { return process.state() == QProcess::Running; }
    quint16 port() const { return listenPort; }

    // Runs sql on the test's own connection; rows as lists of values, or an error text.
    QList<QVariantList> query(const QString &sql, QString *error = nullptr) { return probe.query(sql, error); }
    QStringList tables() { return probe.tables(); }

private:

    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    SqlProbe probe;
};

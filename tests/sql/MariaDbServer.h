// A private MariaDB server for one test program: its own data folder in a temporary
// directory, listening on 127.0.0.1 at a free port only, with the database "plant" and the
// user "qf" (password kPassword) created at every start; extra server options (for example
// "--lower-case-table-names=1") apply from the data folder's creation on. Stopped by stop()
// or the destructor.
// Thread: used on the test's main thread only; query() uses a Qt SQL connection of that thread.
#pragma once

#include <QProcess>
#include <csignal>
#include <QTemporaryDir>
#include <QVariantList>

#include "SqlProbe.h"
#include "SqlTestServer.h"

class MariaDbServer : public SqlTestServer
{
public:
    static inline const QString kUser = QStringLiteral("qf");
    static inline const QString kPassword = QStringLiteral("pw-7Hq2-Zr91");
    static inline const QString kDatabase = QStringLiteral("plant");

    // init_statements: SQL the server runs at each start after creating the test user (a
    // grant the user needs for a test).
    explicit MariaDbServer(QStringList server_options = {}, QStringList init_statements = {});
    ~MariaDbServer() override;

    // Creates the data folder; empty on success, else why it failed.
    QString install();
    // Installs when that has not been done, starts the server and waits until it accepts
    // the test user; empty on success.
    QString start() override;
    void stop() override;
    bool running() const override { return process.state() == QProcess::Running; }
    bool pause() override { return signalServer(SIGSTOP); }
    bool resume() override { return signalServer(SIGCONT); }
    void kill() override;
    quint16 port() const override { return listenPort; }
    QString productName() const override { return QStringLiteral("MariaDB"); }
    QString qtDriver() const override { return QStringLiteral("QMYSQL"); }
    QString qtDriverPackage() const override { return QStringLiteral("libqt6sql6-mysql"); }
    QVariantMap connectionSettings() const override;
    QString quoted(const QString &table) const override;

    QList<QVariantList> query(const QString &sql, QString *error = nullptr) override { return probe.query(sql, error); }
    QStringList tables() override { return probe.tables(); }

private:
    bool signalServer(int signal_number);
    QStringList serverOptions;
    QStringList initStatements;

    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    SqlProbe probe;
};

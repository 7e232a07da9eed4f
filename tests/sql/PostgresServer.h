// A private PostgreSQL server for one test program: its own cluster in a temporary
// directory, run as the system user "postgres" (the server refuses to run as root),
// listening on 127.0.0.1 at a free port only, with the superuser "qf" (password kPassword)
// and the given extra server settings (such as "synchronous_commit=off"). Stopped by stop()
// or the destructor.
// Thread: used on the test's main thread only; query() uses a Qt SQL connection of that thread.
#pragma once

#include <QProcess>
#include <csignal>
#include <QTemporaryDir>
#include <QVariantList>

#include "SqlProbe.h"
#include "SqlTestServer.h"

class PostgresServer : public SqlTestServer
{
public:
    static inline const QString kUser = QStringLiteral("qf");
    static inline const QString kPassword = QStringLiteral("pg-4Kd8-Wq27");
    static inline const QString kDatabase = QStringLiteral("postgres");

    explicit PostgresServer(QStringList server_settings = {});
    ~PostgresServer() override;

    // Creates the cluster when that has not been done and starts the server; empty on
    // success, else why it failed.
    QString start() override;
    void stop() override;
    bool running() const override { return process.state() == QProcess::Running; }
    bool pause() override { return signalServer(SIGSTOP); }
    bool resume() override { return signalServer(SIGCONT); }
    void kill() override;
    quint16 port() const override { return listenPort; }
    QString productName() const override { return QStringLiteral("PostgreSQL"); }
    QString qtDriver() const override { return QStringLiteral("QPSQL"); }
    QString qtDriverPackage() const override { return QStringLiteral("libqt6sql6-psql"); }
    QVariantMap connectionSettings() const override;
    QString quoted(const QString &table) const override;

    QList<QVariantList> query(const QString &sql, QString *error = nullptr) override { return probe.query(sql, error); }
    // Every table of the current schema, also those Qt's table list leaves out ("pg_...",
    // "Inv...").
    QStringList tables() override;

private:
    bool signalServer(int signal_number);
    QString run(const QString &program, const QStringList &arguments);
    QString initialise();

    QStringList serverSettings;

    QTemporaryDir dir;
    QString binDir;
    QProcess process;
    quint16 listenPort = 0;
    SqlProbe probe;
};

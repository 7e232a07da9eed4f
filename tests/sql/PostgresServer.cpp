#include "PostgresServer.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include "TestSupport.h"

PostgresServer::PostgresServer()
    : dir(QStringLiteral("/tmp/qf-postgres-XXXXXX"))
    , probe(QStringLiteral("postgres_test_probe"), QStringLiteral("QPSQL"), kDatabase, kUser, kPassword)
{
}

PostgresServer::~PostgresServer()
{
    stop();
}

QString PostgresServer::run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("runuser"), QStringList{"-u", "postgres", "--", program} + arguments);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll().right(2000));
    return QString();
}

QString PostgresServer::start()
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &version : versions) {
        if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/postgres").arg(version)))
            binDir = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
    }
    if (binDir.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
        return QStringLiteral("PostgreSQL server (package postgresql) or runuser is not installed");

    QFile password(dir.filePath("pw"));
    if (!password.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the password file");
    password.write(kPassword.toUtf8());
    password.close();
    QProcess::execute(QStringLiteral("chown"), {"-R", "postgres:", dir.path()});
    QString error = run(binDir + "/initdb", {"-D", dir.filePath("data"), "-U", kUser, "--pwfile=" + dir.filePath("pw"),
                                             "--auth=scram-sha-256", "-E", "UTF8", "--locale=C"});
    if (!error.isEmpty())
        return error;
    listenPort = TestSupport::freeTcpPort();
    probe.setPort(listenPort);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(dir.filePath("server.log"));
    process.start(QStringLiteral("runuser"),
                  {"-u", "postgres", "--", binDir + "/postgres", "-D", dir.filePath("data"), "-k", dir.path(), "-p",
                   QString::number(listenPort), "-c", "listen_addresses=127.0.0.1"});
    if (!process.waitForStarted(10000))
        return QStringLiteral("postgres did not start: ") + process.errorString();
    if (!QTest::qWaitFor([this] { return process.state() != QProcess::Running || probe.canLogIn(); }, 60000)
        || process.state() != QProcess::Running) {
        QFile log(dir.filePath("server.log"));
        log.open(QIODevice::ReadOnly);
        return QStringLiteral("postgres did not accept connections: ") + QString::fromLocal8Bit(log.readAll().right(2000));
    }
    return QString();
}

void PostgresServer::stop()
{
    probe.close();
    if (process.state() == QProcess::NotRunning)
        return;
    run(binDir + "/pg_ctl", {"-D", dir.filePath("data"), "stop", "-m", "fast", "-w"});
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

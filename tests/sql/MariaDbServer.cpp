/*
 * Runs a throwaway mariadbd process for one test program. install() creates a data folder with
 * mariadb-install-db and writes init.sql. start() runs install() on first use, which it detects by
 * listenPort still being 0, then launches the server with that init file and waits until the probe
 * can log in. stop() and kill() close the probe before ending the process, and the destructor
 * calls stop(). The probe uses the same port and also serves query() and tables().
 */
#include "MariaDbServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include "TestSupport.h"

namespace {
// Shared by every instance so that each probe gets its own Qt SQL connection name; two servers in
// one program would otherwise reuse one named connection.
int probeCount = 0;
} // namespace

MariaDbServer::MariaDbServer(QStringList server_options, QStringList init_statements)
    : serverOptions(std::move(server_options))
    , initStatements(std::move(init_statements))
    , dir(QStringLiteral("/tmp/qf-mariadb-XXXXXX"))
    , probe(QStringLiteral("mariadb_test_probe_%1").arg(++probeCount), QStringLiteral("QMYSQL"), kDatabase, kUser,
            kPassword)
{
}

MariaDbServer::~MariaDbServer()
{
    stop();
}

QString MariaDbServer::install()
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    const QString installer = QStandardPaths::findExecutable(QStringLiteral("mariadb-install-db"));
    // Because a path list is given, mariadbd is looked for in /usr/sbin only, while the installer
    // is searched on the normal PATH.
    if (installer.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("mariadbd"), {"/usr/sbin"}).isEmpty())
        return QStringLiteral("mariadb-server is not installed (mariadb-install-db, mariadbd)");
    // Each instance keeps its temporary tables in its own folder: a bootstrap beside another
    // one in the shared /tmp has lost its temporary table.
    if (!QDir(dir.path()).mkpath(QStringLiteral("tmp")))
        return QStringLiteral("cannot create the server's temporary folder");
    QProcess setup;
    setup.setProcessChannelMode(QProcess::MergedChannels);
    // --no-defaults keeps any system option file out. serverOptions go to both the installer and
    // the server, so options that must match from the data folder's creation on hold at every
    // start.
    setup.start(installer, QStringList{"--no-defaults", "--datadir=" + dir.filePath("data"), "--user=root",
                            "--auth-root-authentication-method=normal", "--skip-test-db", "--tmpdir=" + dir.filePath("tmp")}
                                + serverOptions);
    // The installer gets two minutes. On failure only the last 2000 bytes of its merged output are
    // reported.
    if (!setup.waitForFinished(120000) || setup.exitCode() != 0)
        return QStringLiteral("mariadb-install-db failed: ") + QString::fromLocal8Bit(setup.readAll().right(2000));

    QFile init(dir.filePath("init.sql"));
    if (!init.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write init.sql");
    // The server runs init.sql at each start through --init-file. The IF NOT EXISTS clauses let
    // later starts on the same data succeed.
    init.write(QStringLiteral("CREATE DATABASE IF NOT EXISTS %1 CHARACTER SET utf8mb4;\n"
                              "CREATE USER IF NOT EXISTS '%2'@'127.0.0.1' IDENTIFIED BY '%3';\n"
                              "GRANT ALL ON %1.* TO '%2'@'127.0.0.1';\n")
                   .arg(kDatabase, kUser, kPassword)
                   .toUtf8());
    // Each extra statement gets its own ";\n" terminator.
    for (const QString &statement : std::as_const(initStatements))
        init.write((statement + QStringLiteral(";\n")).toUtf8());
    // The port is chosen once here. Restarts reuse it, and a nonzero listenPort also tells start()
    // that install() has already succeeded.
    listenPort = TestSupport::freeTcpPort();
    probe.setPort(listenPort);
    return QString();
}

QString MariaDbServer::start()
{
    if (listenPort == 0) {
        const QString error = install();
        if (!error.isEmpty())
            return error;
    }
    const QString server = QStandardPaths::findExecutable(QStringLiteral("mariadbd"), {"/usr/sbin"});
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Append keeps the output of every start in one log across restarts.
    process.setStandardOutputFile(dir.filePath("server.log"), QIODevice::Append);
    process.start(server, QStringList{"--no-defaults", "--datadir=" + dir.filePath("data"), "--socket=" + dir.filePath("sock"),
                           "--pid-file=" + dir.filePath("server.pid"), "--port=" + QString::number(listenPort),
                           "--bind-address=127.0.0.1", "--user=root", "--init-file=" + dir.filePath("init.sql"),
                           "--skip-log-bin", "--innodb-buffer-pool-size=16M", "--log-error=" + dir.filePath("error.log"),
                           "--tmpdir=" + dir.filePath("tmp")}
                              + serverOptions);
    if (!process.waitForStarted(10000))
        return QStringLiteral("mariadbd did not start: ") + process.errorString();
    // Waits up to 60 s for either the process to exit or the probe to log in. The second running()
    // check turns an early exit into a failure even though the wait itself succeeded.
    if (!QTest::qWaitFor([this] { return !running() || probe.canLogIn(); }, 60000) || !running()) {
        QFile log(dir.filePath("error.log"));
        // If error.log cannot be opened, readAll returns nothing and the message ends without
        // detail.
        log.open(QIODevice::ReadOnly);
        return QStringLiteral("mariadbd did not accept connections: ") + QString::fromLocal8Bit(log.readAll().right(2000));
    }
    return QString();
}

void MariaDbServer::stop()
{
    // The probe is closed first, so a later canLogIn() opens a new connection instead of reusing
    // one to a server that has gone.
    probe.close();
    if (process.state() == QProcess::NotRunning)
        return;
    // Asks politely first and allows 60 s. Only if that runs out is SIGKILL sent, with 10 s more
    // to reap the process.
    process.terminate();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

void MariaDbServer::kill()
{
    probe.close();
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(30000);
}

bool MariaDbServer::signalServer(int signal_number)
{
    // The started process is mariadbd itself, so it can be signalled directly. The result is false
    // when it is not running or kill fails. ::kill selects the system call, not the member.
    return running() && ::kill(pid_t(process.processId()), signal_number) == 0;
}

QVariantMap MariaDbServer::connectionSettings() const
{
    return {{"DbType", "MariaDB"}, {"Ip", "127.0.0.1"}, {"Port", int(listenPort)}, {"Database", kDatabase},
            {"User", kUser}, {"Pass", kPassword}, {"Timeout", 5000}};
}

QString MariaDbServer::quoted(const QString &table) const
{
    QString inner = table;
    // Backticks inside the name are doubled, so "a`b" becomes "`a``b`".
    inner.replace(u'`', QStringLiteral("``"));
    return u'`' + inner + u'`';
}

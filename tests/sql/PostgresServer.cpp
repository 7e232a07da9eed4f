#include "PostgresServer.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include "TestSupport.h"

namespace {
int probeCount = 0;
} // namespace

PostgresServer::PostgresServer(QStringList server_settings)
    : serverSettings(std::move(server_settings))
    , dir(QStringLiteral("/tmp/qf-postgres-XXXXXX"))
    , probe(QStringLiteral("postgres_test_probe_%1").arg(++probeCount), QStringLiteral("QPSQL"), kDatabase, kUser,
            kPassword)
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

QString PostgresServer::initialise()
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
    return QString();
}

QString PostgresServer::start()
{
    if (listenPort == 0) {
        const QString error = initialise();
        if (!error.isEmpty())
            return error;
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(dir.filePath("server.log"), QIODevice::Append);
    QStringList arguments{"-u", "postgres", "--", binDir + "/postgres", "-D", dir.filePath("data"), "-k", dir.path(),
                          "-p", QString::number(listenPort), "-c", "listen_addresses=127.0.0.1"};
    for (const QString &setting : serverSettings)
        arguments << "-c" << setting;
    process.start(QStringLiteral("runuser"), arguments);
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

void PostgresServer::kill()
{
    probe.close();
    signalServer(SIGKILL);
    // runuser, which started the server, reaps it and ends with it (a server left to a
    // parent that never reaps it would hold its lock file for ever).
    ::kill(pid_t(process.processId()), SIGCONT);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

bool PostgresServer::signalServer(int signal_number)
{
    // The process started is runuser; the server's first process notes its own id first in
    // its data folder.
    QFile pid_file(dir.filePath("data/postmaster.pid"));
    if (!running() || !pid_file.open(QIODevice::ReadOnly))
        return false;
    const qint64 pid = pid_file.readLine().trimmed().toLongLong();
    if (pid <= 0)
        return false;
    // Every process of the server: the sessions' backends and the helpers are its children,
    // found before the first process is signalled (killed, it would leave them to init).
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid ...": the name may hold blanks, so the fields after its ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == pid)
            children.append(entry.toLongLong());
    }
    if (::kill(pid_t(pid), signal_number) != 0)
        return false;
    for (const qint64 child : std::as_const(children))
        ::kill(pid_t(child), signal_number);
    // runuser stops itself when the server stops (as su passes on job control) and does not
    // go on by itself: it would never reap the server once that ends.
    if (signal_number == SIGCONT)
        ::kill(pid_t(process.processId()), SIGCONT);
    return true;
}

QVariantMap PostgresServer::connectionSettings() const
{
    return {{"DbType", "PostgreSQL"}, {"Ip", "127.0.0.1"}, {"Port", int(listenPort)}, {"Database", kDatabase},
            {"User", kUser}, {"Pass", kPassword}, {"Timeout", 5000}};
}

QString PostgresServer::quoted(const QString &table) const
{
    QString inner = table;
    inner.replace(u'"', QStringLiteral("\"\""));
    return u'"' + inner + u'"';
}

QStringList PostgresServer::tables()
{
    QStringList names;
    for (const QVariantList &row : probe.query("SELECT tablename FROM pg_tables WHERE schemaname = current_schema()"))
        names << row.value(0).toString();
    return names;
}

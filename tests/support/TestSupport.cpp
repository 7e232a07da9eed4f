/*
 * Test helpers that answer from the local system: a free port, the source root, program paths,
 * process state and peak memory, the latter two read from /proc. deleteOnOwnThread blocks until
 * the object's own thread has deleted it. cutConnectionsTo walks this process's descriptors and
 * shuts down sockets whose peer is on one port. recordSkip appends one line per skip to a log file
 * for the suite's runner.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace TestSupport {

quint16 freeTcpPort()
{
    QTcpServer server;
    // Port 0 lets the system choose; the port is released before returning, so another process may
    // take it first. Gives 0 if listening fails.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QString sourceDir()
{
    const QByteArray dir = qgetenv("QF_SOURCE_DIR");
    if (!dir.isEmpty())
        return QString::fromLocal8Bit(dir);
    return QStringLiteral(QF_BUILT_SOURCE_DIR);
}

void deleteOnOwnThread(QObject *object)
{
    if (!object)
        return;
    // On the object's own thread a blocking queued call would wait on itself, so it deletes
    // directly.
    if (object->thread() == QThread::currentThread())
        delete object;
    else
        QMetaObject::invokeMethod(object, [object] { delete object; }, Qt::BlockingQueuedConnection);
}

QString findProgram(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}

int cutConnectionsTo(quint16 port, const QList<int> &spared)
{
    int cut = 0;
    // Non-numeric names are skipped, and getpeername fails for descriptors that are not connected
    // sockets, so only connected sockets reach the port check.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : fds) {
        bool number = false;
        const int fd = entry.toInt(&number);
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        if (!number || spared.contains(fd) || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
            continue;
        quint16 peer_port = 0;
        if (peer.ss_family == AF_INET)
            peer_port = ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
        else if (peer.ss_family == AF_INET6)
            peer_port = ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
        // Only shutdowns that succeed are counted.
        if (peer_port == port && ::shutdown(fd, SHUT_RDWR) == 0)
            ++cut;
    }
    return cut;
}

LinkData linkTo(const QString &protocol, const QString &tag)
{
    LinkData link;
    link.destinationProtocol = protocol;
    link.destinationTag = tag;
    // key() is called so the copy handed back already has its key made.
    link.key();
    return link;
}

bool underCi()
{
    return !qEnvironmentVariableIsEmpty("CI");
}

void recordSkip(const QString &reason)
{
    const QString path = qEnvironmentVariable("QF_SKIPPED_LOG");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    const QString line = QCoreApplication::applicationName() + QStringLiteral("::")
        + QString::fromLatin1(QTest::currentTestFunction() ? QTest::currentTestFunction() : "initTestCase")
        + QStringLiteral(": ") + QString(reason).replace(QLatin1Char('\n'), QLatin1Char(' ')) + QLatin1Char('\n');
    file.write(line.toUtf8());
}

namespace {

// The state letter and the process group of a process, from /proc; false when it is gone.
bool readProcessStat(qint64 pid, char *state, qint64 *pgid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    // Skipping past the last ")" and its space puts the state first, so fields 0 and 2 are state
    // and pgrp: "42 (a) b) S 1 42" gives "S", "1", "42".
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 3 || fields.at(0).isEmpty())
        return false;
    *state = fields.at(0).at(0);
    *pgid = fields.at(2).toLongLong();
    return true;
}

} // namespace

bool processRuns(qint64 pid)
{
    char state = 0;
    qint64 pgid = 0;
    // Zombies count as not running.
    return pid > 0 && readProcessStat(pid, &state, &pgid) && state != 'Z';
}

QList<qint64> groupMembersRunning(qint64 pgid)
{
    QList<qint64> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        char state = 0;
        qint64 group = 0;
        if (number && readProcessStat(pid, &state, &group) && group == pgid && state != 'Z')
            members.append(pid);
    }
    return members;
}

qint64 peakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace TestSupport

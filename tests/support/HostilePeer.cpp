/*
 * Runs tests/support/hostile_peer.py under /usr/bin/python3 as a child process and reads its
 * standard output line by line (its standard error goes to the test's own). start() waits for the
 * peer's READY line and takes the listening port from it; nextLine() and nextSent() then read the
 * peer's later reports; the destructor kills a peer still running.
 */
#include "HostilePeer.h"

#include <QDeadlineTimer>

#include "TestSupport.h"

HostilePeer::~HostilePeer()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

QString HostilePeer::start(const QString &mode, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{TestSupport::sourceDir() + QStringLiteral("/tests/support/hostile_peer.py"), mode}
                      + arguments);
    if (!process.waitForStarted(5000))
        return QStringLiteral("cannot start the hostile peer: %1").arg(process.errorString());
    const QString ready = nextLine();
    if (!ready.startsWith(QStringLiteral("READY ")))
        return QStringLiteral("the hostile peer did not report READY: %1").arg(ready);
    // "READY " is six characters, so the rest is the port; text that is not a number gives port 0.
    listenPort = ready.mid(6).toUShort();
    return QString();
}

QString HostilePeer::nextLine(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!process.canReadLine() && !deadline.hasExpired())
        process.waitForReadyRead(int(deadline.remainingTime()));
    // With no whole line by the deadline, readLine() yields nothing, so the result is empty.
    return QString::fromUtf8(process.readLine()).trimmed();
}

qint64 HostilePeer::nextSent(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Each wait gets only what is left of the one deadline, so lines other than SENT are
        // skipped without extending the total wait.
        const QString line = nextLine(int(deadline.remainingTime()));
        if (line.startsWith(QStringLiteral("SENT ")))
            return line.mid(5).toLongLong();
    }
    return -1;
}

/*
 * Creates a pair of linked pseudo-terminals by running socat, with each end reached through a
 * symbolic link at a given path, and tears the pair down by ending that process. create first
 * removes any earlier pair and stale link files, then starts socat and polls until both links
 * exist. remove terminates the process and kills it if it does not finish. runtimeFolder gives an
 * owner-only directory under XDG_RUNTIME_DIR, or under the temporary location when that variable
 * is unset or not a directory.
 */
#include "SerialPortPair.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

SerialPortPair::SerialPortPair() = default;

SerialPortPair::~SerialPortPair()
{
    remove();
}

QString SerialPortPair::runtimeFolder()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (base.isEmpty() || !QFileInfo(base).isDir())
        base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString folder = QDir(base).filePath(QStringLiteral("quenderfall"));
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

bool SerialPortPair::create(const QString &first_link, const QString &second_link, int timeout_ms)
{
    remove();
    error_.clear();
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    if (socat.isEmpty()) {
        error_ = QStringLiteral("socat was not found on PATH");
        return false;
    }
    for (const QString &link : {first_link, second_link}) {
        const QFileInfo info(link);
        // Links left over from an earlier run would let the wait below pass at once, before socat
        // has made its own links.
        if (info.isSymLink() || info.exists())
            QFile::remove(link);
    }
    // Arguments are passed as a list: the link paths never meet a shell. socat splits its
    // address options at commas and colons, so such paths are refused.
    for (const QString &link : {first_link, second_link}) {
        if (link.contains(QLatin1Char(',')) || link.contains(QLatin1Char(':')) || link.contains(QLatin1Char('!'))) {
            error_ = QStringLiteral("port path not usable: %1").arg(link);
            return false;
        }
    }
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(socat, {QStringLiteral("pty,raw,echo=0,link=%1").arg(first_link),
                            QStringLiteral("pty,raw,echo=0,link=%1").arg(second_link)});
    if (!process_->waitForStarted(timeout_ms)) {
        error_ = process_->errorString();
        process_.reset();
        return false;
    }
    // A fresh timeout_ms counts from here. The loop polls every 10 ms and stops early if socat has
    // already exited.
    QDeadlineTimer deadline(timeout_ms);
    while (!(QFileInfo::exists(first_link) && QFileInfo::exists(second_link))) {
        if (deadline.hasExpired() || process_->state() != QProcess::Running) {
            error_ = QStringLiteral("the port pair did not come up in time");
            remove(timeout_ms);
            return false;
        }
        QThread::msleep(10);
    }
    first_ = first_link;
    second_ = second_link;
    return true;
}

void SerialPortPair::remove(int timeout_ms)
{
    if (process_) {
        process_->terminate();
        // A process that ignores terminate for timeout_ms is killed, so each wait takes at most
        // timeout_ms and the whole call at most twice that.
        if (!process_->waitForFinished(timeout_ms)) {
            process_->kill();
            process_->waitForFinished(timeout_ms);
        }
        process_.reset();
    }
    // The link names are cleared even when no process ran. This method deletes no link file
    // itself.
    first_.clear();
    second_.clear();
}

bool SerialPortPair::isActive() const
{
    return process_ && process_->state() == QProcess::Running;
}

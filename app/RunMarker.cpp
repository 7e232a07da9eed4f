/*
 * begin() makes the folder, then scans the "running-<pid>" files in name order. For each mark
 * whose pid parses, is not this process and is not alive, it reads the start time stored in the
 * file, logs the unclean stop and removes the file. It then writes this run's mark with the
 * current UTC time. end() removes that mark and clears path_, so calling it again does nothing.
 */
#include "RunMarker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>

#include "AppLogging.h"
#include "LogManager.h"

namespace {

const QString kPrefix = QStringLiteral("running-");

bool processAlive(qint64 pid)
{
    // EPERM: it exists, owned by another user.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

RunMarker::RunMarker(QString folder) : folder_(std::move(folder)) {}

QString RunMarker::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

int RunMarker::begin()
{
    QDir dir(folder_);
    // Without the folder no mark can be kept, so no earlier run is checked and zero is returned.
    if (!dir.mkpath(QStringLiteral(".")))
        return 0;
    int unclean = 0;
    for (const QString &name : dir.entryList({kPrefix + u'*'}, QDir::Files, QDir::Name)) {
        bool number = false;
        const qint64 pid = name.mid(kPrefix.size()).toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid() || processAlive(pid))
            continue;
        QFile mark(dir.filePath(name));
        const QString started = mark.open(QIODevice::ReadOnly) ? QString::fromUtf8(mark.readAll()).trimmed() : QString();
        mark.close();
        const QString details = QStringLiteral("pid=%1 started=%2").arg(pid).arg(started);
        LogManager::instance().logError(QStringLiteral("Application"), QStringLiteral("APP"),
                                        QStringLiteral("The last run did not stop cleanly: values it held in memory were lost"),
                                        QStringLiteral("UNCLEAN_STOP"), details);
        qCWarning(lcApp).noquote() << "The last run did not stop cleanly:" << details;
        QFile::remove(mark.fileName());
        ++unclean;
    }
    path_ = dir.filePath(kPrefix + QString::number(QCoreApplication::applicationPid()));
    QFile mark(path_);
    if (mark.open(QIODevice::WriteOnly | QIODevice::Truncate))
        mark.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8());
    return unclean;
}

void RunMarker::end()
{
    if (!path_.isEmpty())
        QFile::remove(path_);
    path_.clear();
}

#include "ResourceCompiler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>

#include <signal.h>
#include <unistd.h>

ResourceCompiler::ResourceCompiler(QString configured) : configured_(std::move(configured)) {}

QString ResourceCompiler::executableName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("rcc.exe");
#else
    return QStringLiteral("rcc");
#endif
}

bool ResourceCompiler::isUsable(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

QString ResourceCompiler::find() const
{
    const QString name = executableName();
    QStringList candidates;
    candidates << configured_ << qEnvironmentVariable("QUENDERFALL_RCC")
               << QDir(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath)).filePath(name)
               << QDir(QLibraryInfo::path(QLibraryInfo::BinariesPath)).filePath(name);
    const QDir app_dir(QCoreApplication::applicationDirPath());
    for (const QString &relative : {QStringLiteral("tools/%1"), QStringLiteral("../Resources/tools/%1"),
                                    QStringLiteral("../tools/%1")})
        candidates << app_dir.absoluteFilePath(relative.arg(name));
    candidates << QStandardPaths::findExecutable(name);

    for (const QString &candidate : std::as_const(candidates)) {
        if (isUsable(candidate))
            return QFileInfo(candidate).absoluteFilePath();
    }
    return QString();
}

ResourceCompiler::Result ResourceCompiler::run(const QString &program, const QStringList &arguments,
                                               const QString &working_dir, int start_ms, int finish_ms)
{
    Result result;
    QProcess process;
    process.setWorkingDirectory(working_dir);
    process.setProgram(program);
    process.setArguments(arguments);
    // The compiler leads a process group of its own, so that stopping it also stops every
    // process it started.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(start_ms)) {
        result.outcome = Outcome::NotStarted;
        return result;
    }
    if (!process.waitForFinished(finish_ms)) {
        // The leader is not reaped yet, so its id still names this group and no other.
        if (const qint64 group = process.processId(); group > 0)
            ::kill(-pid_t(group), SIGKILL);
        process.kill();
        process.waitForFinished(1000);
        result.outcome = Outcome::TimedOut;
        return result;
    }
    result.standardError = process.readAllStandardError();
    result.exitCode = process.exitCode();
    result.outcome = process.exitStatus() == QProcess::CrashExit ? Outcome::Crashed : Outcome::Finished;
    return result;
}

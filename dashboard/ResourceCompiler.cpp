/*
 * Locates the resource compiler by trying candidate paths in a fixed order. It runs the compiler
 * as a child process and reports one of four outcomes.
 */
#include "ResourceCompiler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStandardPaths>

#include "GroupedProcess.h"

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
    // Empty candidates, such as an unset configured path, a missing environment variable or a
    // failed search, are rejected here.
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

QString ResourceCompiler::find() const
{
    const QString name = executableName();
    QStringList candidates;
    // Order sets priority, because the first usable candidate wins. A configured path therefore
    // overrides the environment variable, which in turn overrides Qt's own folders.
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
    GroupedProcess process;
    process.setWorkingDirectory(working_dir);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadWrite);
    // On a failed start, exitCode stays -1 and standardError stays empty.
    if (!process.waitForStarted(start_ms)) {
        result.outcome = Outcome::NotStarted;
        return result;
    }
    if (!process.waitForFinished(finish_ms)) {
        // After a timeout the process is ended through GroupedProcess and no output or exit code
        // is collected.
        process.end();
        result.outcome = Outcome::TimedOut;
        return result;
    }
    result.standardError = process.readAllStandardError();
    result.exitCode = process.exitCode();
    // A crash still records the exit code and stderr, so callers must check outcome before
    // trusting exitCode.
    result.outcome = process.exitStatus() == QProcess::CrashExit ? Outcome::Crashed : Outcome::Finished;
    return result;
}

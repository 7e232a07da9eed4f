/*
 * Finds a Python interpreter and runs it under time limits. findInterpreter tries an explicit
 * override, then bundled copies near the application, then the PATH. run starts the program as a
 * GroupedProcess, waits first for the start and then for the finish, and returns the trimmed
 * standard output and standard error with a success flag.
 */
#include "ReportPythonProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "GroupedProcess.h"

namespace ReportPythonProcess {

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

} // namespace

QStringList bundledInterpreterCandidates(const QString &application_dir)
{
    // findInterpreter checks these in this order and takes the first executable one; the bin/
    // layouts come before the Scripts/ and python.exe layouts.
    static const char *const kPaths[] = {
        "../Resources/python-ai-report/bin/python3", "../Resources/python-ai-report/bin/python",
        "python-ai-report/bin/python3",              "python-ai-report/bin/python",
        "../python-ai-report/bin/python3",           "../python-ai-report/bin/python",
        "python-ai-report/Scripts/python.exe",       "python-ai-report/python.exe",
        "../python-ai-report/Scripts/python.exe",    "../python-ai-report/python.exe",
    };
    const QDir base(application_dir);
    QStringList candidates;
    for (const char *path : kPaths)
        candidates.append(QDir::cleanPath(base.absoluteFilePath(QString::fromLatin1(path))));
    return candidates;
}

QString findInterpreter(const QString &override_value, const QString &application_dir, QString *ignored_override)
{
    const QString forced = override_value.trimmed();
    // An override that is not an executable file does not fail the search: it is handed back
    // through ignored_override, and the search goes on.
    if (!forced.isEmpty()) {
        if (isExecutableFile(forced))
            return QFileInfo(forced).absoluteFilePath();
        if (ignored_override)
            *ignored_override = forced;
    }
    for (const QString &candidate : bundledInterpreterCandidates(application_dir)) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Empty when neither name is found on the PATH.
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("python"));
    return found;
}

QString timeLimitText(int finish_ms)
{
    // 'g' drops trailing zeros: 90000 ms gives "90", 1500 ms gives "1.5".
    const QString seconds = QString::number(finish_ms / 1000.0, 'g', 12);
    return QStringLiteral("Python process did not finish within %1 s.").arg(seconds);
}

RunResult run(const QString &program, const QStringList &arguments, int start_ms, int finish_ms)
{
    RunResult result;
    GroupedProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(start_ms)) {
        result.error = process.errorString();
        // The process is ended even when it never started.
        process.end();
        return result;
    }
    // On a timeout, the output is dropped and the error is the fixed time-limit text, not standard
    // error.
    if (!process.waitForFinished(finish_ms)) {
        process.end();
        result.error = timeLimitText(finish_ms);
        return result;
    }
    result.standardOutput = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // Standard error is returned even on success; ok needs a normal exit with code 0.
    result.error = QString::fromUtf8(process.readAllStandardError()).trimmed();
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return result;
}

} // namespace ReportPythonProcess

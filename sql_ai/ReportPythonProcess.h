// Runs the isolation-forest scripts: finds the Python interpreter (the QUENDERFALL_AI_PYTHON
// override, a private "python-ai-report" environment beside the program, then python3 or
// python on the search path) and runs one script as a child process within time limits.
// Thread: no state; run() blocks its caller, without processing events, until the child
// has ended or been killed.
#pragma once

#include <QString>
#include <QStringList>

namespace ReportPythonProcess {

// The private environment's interpreters, relative to the program's folder, in lookup order.
QStringList bundledInterpreterCandidates(const QString &application_dir);

// The interpreter to use, or empty when there is none. A non-blank override that does not
// name an executable regular file is skipped and handed back in ignored_override.
QString findInterpreter(const QString &override_value, const QString &application_dir,
                        QString *ignored_override);

// The error of a run ended at its time limit: "Python process did not finish within %1 s." with
// the limit in seconds as the shortest decimal ("300" for 300,000 ms, "0.3" for 300 ms).
QString timeLimitText(int finish_ms);

struct RunResult
{
    bool ok = false;        // started, ended normally, exit code 0
    QString standardOutput; // trimmed UTF-8
    QString error;          // standard error (trimmed UTF-8), or why the run failed
};

// Runs program with arguments in the application's working folder and environment; waits
// start_ms for the start and finish_ms for the end, then ends it with everything it started
// (see GroupedProcess).
RunResult run(const QString &program, const QStringList &arguments, int start_ms, int finish_ms);

} // namespace ReportPythonProcess

// One run of an isolation-forest script as a child process that does not block its thread:
// started at once, finished by its own exit or ended at its time limits, and its outcome handed
// to the done function once, on the object's thread; the object then deletes itself.
// Thread: lives on the thread that creates it (the report runner's); its signals, timers
// and the done function run there. Destroying the object ends a child still running with
// everything it started (see GroupedProcess), so a released runner leaves no script behind.
#pragma once

#include <QObject>
#include <QProcess>
#include <functional>

#include "ReportPythonProcess.h"

class GroupedProcess;
class QTimer;

class ReportScriptRun : public QObject
{
public:
    using Done = std::function<void(const ReportPythonProcess::RunResult &)>;

    // Most bytes kept of each of the child's output streams; the rest is read and let go.
    static constexpr qint64 kOutputLimitBytes = 1024 * 1024;

    ReportScriptRun(QObject *parent, Done done);
    ~ReportScriptRun() override;

    // Starts program with arguments in the application's working folder and environment;
    // start_ms for the start, finish_ms for the end, then it is ended. Once only.
    void start(const QString &program, const QStringList &arguments, int start_ms, int finish_ms);

private:
    void readOutput(QProcess::ProcessChannel channel);
    void finish(bool ok, const QString &error);

    GroupedProcess *process = nullptr;
    QTimer *limit = nullptr;
    Done done;
    QByteArray output;
    QByteArray errors;
    // Why the child was ended (a time limit), when it was.
    QString failure;
    bool started = false;
    bool over = false;
};

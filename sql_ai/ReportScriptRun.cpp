/*
 * Runs the child through Qt signals: the constructor wires output, start, error and exit, start()
 * arms the single-shot limit, and every ending goes through finish, which the over flag lets act
 * once before the object schedules its own deletion.
 */
#include "ReportScriptRun.h"

#include <QTimer>

#include "GroupedProcess.h"

ReportScriptRun::ReportScriptRun(QObject *parent, Done done_function)
    : QObject(parent), done(std::move(done_function))
{
    process = new GroupedProcess(this);
    limit = new QTimer(this);
    limit->setSingleShot(true);
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this] { readOutput(QProcess::StandardOutput); });
    connect(process, &QProcess::readyReadStandardError, this, [this] { readOutput(QProcess::StandardError); });
    connect(process, &QProcess::started, this, [this] { started = true; });
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failure to start ends the run here; a child that did start ends through finished.
        if (error == QProcess::FailedToStart)
            finish(false, process->errorString());
    });
    connect(process, &QProcess::finished, this, [this](int exit_code, QProcess::ExitStatus status) {
        readOutput(QProcess::StandardOutput);
        readOutput(QProcess::StandardError);
        // A child killed at its time limit ends with the limit as its error.
        if (!failure.isEmpty())
            finish(false, failure);
        else
            finish(status == QProcess::NormalExit && exit_code == 0, QString::fromUtf8(errors).trimmed());
    });
}

ReportScriptRun::~ReportScriptRun()
{
    // Set first so that ending the child here never calls done.
    over = true;
    process->end();
}

void ReportScriptRun::start(const QString &program, const QStringList &arguments, int start_ms, int finish_ms)
{
    connect(limit, &QTimer::timeout, this, [this, finish_ms] {
        // Set before end() so a finished signal it causes reports the limit rather than the exit
        // code; before the start, the process's own error text is used instead.
        failure = started ? ReportPythonProcess::timeLimitText(finish_ms) : process->errorString();
        process->end();
        finish(false, failure);
    });
    // QTimer::start restarts the single-shot timer, swapping the start limit for the finish limit
    // once the child is up.
    connect(process, &QProcess::started, this, [this, finish_ms] { limit->start(finish_ms); });
    limit->start(start_ms);
    process->start(program, arguments);
}

void ReportScriptRun::readOutput(QProcess::ProcessChannel channel)
{
    process->setReadChannel(channel);
    QByteArray &kept = channel == QProcess::StandardOutput ? output : errors;
    const QByteArray piece = process->readAll();
    // e.g. with 1,048,000 bytes kept, a 1,000-byte piece appends 576; the rest is read and
    // dropped, so the process buffer does not grow.
    if (kept.size() < kOutputLimitBytes)
        kept.append(piece.left(kOutputLimitBytes - kept.size()));
}

void ReportScriptRun::finish(bool ok, const QString &error)
{
    if (over)
        return;
    over = true;
    limit->stop();
    ReportPythonProcess::RunResult result;
    result.ok = ok;
    result.standardOutput = QString::fromUtf8(output).trimmed();
    result.error = error;
    // deleteLater waits for the event loop, so the object still exists while report runs.
    const Done report = std::move(done);
    deleteLater();
    report(result);
}

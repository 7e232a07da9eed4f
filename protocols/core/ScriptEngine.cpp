#include "ScriptEngine.h"

#include "GroupedProcess.h"

#include <QDebug>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QStandardPaths>
#include <QThread>

namespace {

// The runner's diagnostics of every run are debug lines, off unless asked for
// (QT_LOGGING_RULES="quenderfall.scripts.debug=true").
Q_LOGGING_CATEGORY(lcScripts, "quenderfall.scripts", QtInfoMsg)

// Indented text of an empty JSON object: the result of every failed JSON run.
QByteArray emptyJsonObjectText()
{
    return QJsonDocument(QJsonObject()).toJson(QJsonDocument::Indented);
}

} // namespace

ScriptEngine::ScriptEngine(QObject *parent)
    : QObject(parent)
    , timeoutTimer(new QTimer(this))
{
    qRegisterMetaType<ScriptRequest>("ScriptRequest");
    timeoutTimer->setSingleShot(true);
}

ScriptEngine::~ScriptEngine()
{
    // Queued runs are dropped without a signal. Every process still alive (the running
    // one, or a released one still ending) is ended here with whatever it started, so none
    // outlives the runner.
    requestQueue.clear();
    process = nullptr;
    const auto processes = findChildren<QProcess *>(Qt::FindDirectChildrenOnly);
    for (QProcess *child : processes) {
        disconnect(child, nullptr, this, nullptr);
        delete child;
    }
}

void ScriptEngine::registerScript(const ScriptRequest &request)
{
    if (registeredScripts.contains(request.name)) {
        qWarning() << "Skipped duplicate script registration:" << request.name;
        return;
    }
    registeredScripts.insert(request.name, request);
    qWarning() << "Registered script:" << request.name << "command:" << request.command
               << "path:" << request.path << "enabled:" << (request.enabled ? "true" : "false");
}

bool ScriptEngine::queueRegisteredScript(const QString &name, const QString &variable,
                                         const QVariant &value, const ValueProvenance &provenance,
                                         bool fromPeer)
{
    const auto it = registeredScripts.constFind(name);
    if (it == registeredScripts.constEnd()) {
        qWarning() << "Script not queued because no registered script matched:"
                   << "name:" << name << "variable:" << variable;
        return false;
    }
    ScriptRequest request = it.value();
    request.provenance = provenance;
    request.fromPeer = fromPeer;
    return queueScript(request, variable, value);
}

bool ScriptEngine::queueScript(ScriptRequest request, const QString &variable, const QVariant &value)
{
    request.variable = variable;
    if (!request.enabled) {
        qWarning() << "Script not queued because it is disabled:"
                   << "name:" << request.name << "variable:" << request.variable;
        return false;
    }
    const QString valueText = value.toString();
    request.args << QStringLiteral("--value") << valueText;
    request.value = valueText;
    requestQueue.enqueue(request);
    qCDebug(lcScripts) << "Queued script:" << "name:" << request.name << "variable:" << request.variable
                       << "queue_size:" << requestQueue.size();
    if (!busy)
        StartNextInQueue();
    return true;
}

void ScriptEngine::StartNextInQueue()
{
    if (thread() != QThread::currentThread()) {
        QMetaObject::invokeMethod(this, "StartNextInQueue", Qt::QueuedConnection);
        return;
    }
    // A late or duplicate call (posted from another thread, or made after a result handler
    // already started the next run) must not start a second process.
    if (busy)
        return;
    if (requestQueue.isEmpty()) {
        busy = false;
        return;
    }
    busy = true;
    const ScriptRequest request = requestQueue.head();

    releaseProcess();
    process = new GroupedProcess(this);
    connect(process, &QProcess::finished, this, &ScriptEngine::HandleProcessFinished);
    connect(process, &QProcess::errorOccurred, this, &ScriptEngine::HandleProcessError);

    // Armed before the start, so the limit covers the start itself. A negative limit is
    // treated as 0: the run ends as a time-out instead of running without a limit.
    timeoutTimer->disconnect(this);
    connect(timeoutTimer, &QTimer::timeout, this, &ScriptEngine::HandleTimeout);
    timeoutTimer->setSingleShot(true);
    timeoutTimer->start(qMax(0, request.timeoutMs));

    QStringList arguments;
    arguments << request.path << request.args;

    if (!request.path.isEmpty()) {
        const QFileInfo info(request.path);
        if (info.isDir())
            process->setWorkingDirectory(info.absoluteFilePath());
        else if (info.exists())
            process->setWorkingDirectory(info.absolutePath());
    }

    QString command = request.command;
    QString executable = QStandardPaths::findExecutable(command);
    if (executable.isEmpty() && command.compare(QLatin1String("python"), Qt::CaseInsensitive) == 0) {
        command = QStringLiteral("python3");
        executable = QStandardPaths::findExecutable(command);
    }
    if (executable.isEmpty()) {
        qWarning() << "Script command was not found on PATH:" << command << "script:" << request.name;
        executable = command;
    }

    qCDebug(lcScripts) << "Starting script command:" << command << "args:" << arguments
                       << "cwd:" << process->workingDirectory();

    // A start failure may be reported from inside start(); the handler releases the
    // process with deleteLater, so the object outlives the call, and `process` is not
    // touched afterwards.
    QProcess *started = process;
    const bool wasStarting = std::exchange(starting, true);
    started->start(executable, arguments, QIODevice::ReadWrite);
    starting = wasStarting;
}

void ScriptEngine::HandleProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // A run without time (a limit of 0) always ends as a time-out, also when the process
    // happens to finish within the same pass of the event loop as its timer.
    if (process && busy && !requestQueue.isEmpty() && requestQueue.head().timeoutMs <= 0) {
        HandleTimeout();
        return;
    }
    timeoutTimer->stop();
    if (!process)
        return;
    const QByteArray output = process->readAllStandardOutput();
    const QByteArray errors = process->readAllStandardError();
    if (!errors.isEmpty())
        qWarning() << "Script stderr:" << errors;

    const ScriptRequest request = requestQueue.isEmpty() ? ScriptRequest() : requestQueue.dequeue();
    busy = false;
    // Released before the result goes out, so that a run queued by a result handler
    // starts on a clean runner and is never mistaken for this one.
    releaseProcess();

    const auto [result, success] = convertOutput(request.returnType, output, exitCode, exitStatus);
    emit ScriptFinished(request, result, success);
    startNextAfterRun();
}

void ScriptEngine::HandleProcessError(QProcess::ProcessError error)
{
    {
        QDebug warning = qWarning();
        warning << "Script process error:"
                << QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error);
        if (process)
            warning << "QProcess errorString:" << process->errorString();
    }

    const ScriptRequest request = requestQueue.isEmpty() ? ScriptRequest() : requestQueue.dequeue();
    busy = false;
    timeoutTimer->stop();
    releaseProcess();

    emit ScriptError(request, error);
    startNextAfterRun();
}

void ScriptEngine::HandleTimeout()
{
    qWarning() << "Script timed out";
    if (!process || !busy)
        return;
    busy = false;
    const ScriptRequest request = requestQueue.isEmpty() ? ScriptRequest() : requestQueue.dequeue();
    timeoutTimer->stop();
    // Disconnects and kills the process; its own finish is never handled.
    releaseProcess();

    emit ScriptError(request, QProcess::Timedout);
    startNextAfterRun();
}

std::pair<QVariant, bool> ScriptEngine::convertOutput(qint32 returnType, const QByteArray &output,
                                                      int exitCode, QProcess::ExitStatus exitStatus)
{
    const bool exitedCleanly = exitCode == 0 && exitStatus == QProcess::NormalExit;
    switch (returnType) {
    case qint32(ScriptReturnType::Json): {
        if (!exitedCleanly) {
            qWarning() << "Script exited with code:" << exitCode;
            return {emptyJsonObjectText(), false};
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(output, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning() << "Invalid JSON from script:" << parseError.errorString() << output;
            return {emptyJsonObjectText(), false};
        }
        return {document.toJson(QJsonDocument::Indented), true};
    }
    case qint32(ScriptReturnType::String):
    case qint32(ScriptReturnType::Number):
        return {QString::fromUtf8(output).trimmed(), exitedCleanly};
    case qint32(ScriptReturnType::Raw):
        return {QString::fromUtf8(output), exitedCleanly};
    default:
        return {QVariant(), exitedCleanly};
    }
}

int ScriptEngine::cancelAll()
{
    const int count = int(requestQueue.size());
    requestQueue.clear();
    busy = false;
    timeoutTimer->stop();
    releaseProcess();
    return count;
}

void ScriptEngine::releaseProcess()
{
    if (!process)
        return;
    GroupedProcess *released = std::exchange(process, nullptr);
    disconnect(released, nullptr, this, nullptr);
    // The release may happen inside one of the process's own signals: the object outlives
    // that emission. A process still running is ended with whatever it started, and deleted
    // once reaped.
    released->endAndDelete();
}

void ScriptEngine::startNextAfterRun()
{
    // A start failure reported inside QProcess::start would otherwise start the next run
    // recursively, one stack level per failing request in the queue.
    if (starting)
        QMetaObject::invokeMethod(this, "StartNextInQueue", Qt::QueuedConnection);
    else
        StartNextInQueue();
}

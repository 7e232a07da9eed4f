// Runs the external scripts of one connection, one process at a time, in queue order.
// Thread: lives on its connection's thread (a child of the connection object) and is used
// only there; StartNextInQueue may be called from any thread and re-posts itself.
// Every queued request ends with exactly one ScriptFinished or one ScriptError, unless
// cancelAll() drops it.
#pragma once

#include <QMap>
#include <QObject>
#include <QProcess>
#include <QQueue>
#include <QTimer>
#include <memory>
#include <utility>

#include "ScriptRequest.h"

class GroupedProcess;

class ScriptEngine : public QObject
{
    Q_OBJECT
public:
    explicit ScriptEngine(QObject *parent = nullptr);
    ~ScriptEngine() override;

    // Keeps the first request registered under a name for the runner's whole life.
    void registerScript(const ScriptRequest &request);
    // provenance and fromPeer are copied into the queued run (see ScriptRequest).
    bool queueRegisteredScript(const QString &name, const QString &variable, const QVariant &value,
                               const ValueProvenance &provenance = {}, bool fromPeer = false);
    bool queueScript(ScriptRequest request, const QString &variable, const QVariant &value);

    bool isBusy() const { return busy; }
    // Queued runs, the running one included.
    int queuedCount() const { return requestQueue.size(); }
    // Drops every queued run and kills the running one, none of them signalled; answers
    // how many there were.
    int cancelAll();

    // Turns a finished run's standard output into its result and success flag by the
    // request's return type. Pure apart from the warnings it writes for a failed JSON run.
    static std::pair<QVariant, bool> convertOutput(qint32 returnType, const QByteArray &output,
                                                   int exitCode, QProcess::ExitStatus exitStatus);

public Q_SLOTS:
    void StartNextInQueue();

Q_SIGNALS:
    void ScriptFinished(const ScriptRequest &request, const QVariant &result, bool success);
    void ScriptError(const ScriptRequest &request, QProcess::ProcessError error);

private Q_SLOTS:
    void HandleProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void HandleProcessError(QProcess::ProcessError error);
    void HandleTimeout();

private:
    void releaseProcess();
    void startNextAfterRun();

    QTimer *timeoutTimer = nullptr;
    QMap<QString, ScriptRequest> registeredScripts;
    GroupedProcess *process = nullptr;
    QQueue<ScriptRequest> requestQueue;
    bool busy = false;
    // True while QProcess::start runs: a start failure reported inside it must not
    // start the next run recursively.
    bool starting = false;
};

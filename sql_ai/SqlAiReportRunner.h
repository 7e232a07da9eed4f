// The AI report runner of one SQL database connection: its copy of the connection's data,
// the hourly due check, the schedule anchors, the state it writes back into the connection's
// settings, and the steps a report cycle is made of (dataset export, isolation-forest
// training and analysis, tag context, language-model request, e-mail).
// Thread: a child of its SqlDatabaseClient and so lives on that connection's worker thread.
// Every member runs there only: the timer fires there and the cycle is driven from there, but
// no step of it holds that thread, so the connection goes on storing values while a cycle
// runs: the dataset export runs on a pool thread through a connection of its own (opened
// there with the settings of the connection's named Qt SQL connection, read here, so that a
// reopen of the storing session, which takes the name away for a moment, never meets it),
// the scripts are child processes whose end is a
// signal, the language model's reply is a signal and the SMTP dialogue runs on a pool
// thread. The end of each step carries the cycle on. The export's session has a watchdog of
// its own (SqlSessionWatchdog, as the storing session has): cutExports, the one member any
// thread may call, shortens its waits for a stop, under a lock of its own.
//
// Every text from outside that the runner logs, stores or mails has the connection's secrets
// cut out in every form they travel in (the API key, the user info, query and fragment of
// the API URL, the SMTP password and login lines, the database password): log lines,
// failure messages, the e-mail error, and the language model's reply and report. So a service that echoes them puts them in no log file, state key, export
// or e-mail. Texts the runner makes itself from its own data (the analysis, the renderings)
// are stored as they are.
//
// State keys the runner writes (texts; times are UTC, ISO 8601 with milliseconds and "Z"):
// "AiReportLastRunUtc", "AiReportIsolationLastTrainUtc" (schedule anchors), "AiReportIsolationLastError",
// "AiReportIsolationModelPath", "AiReportIsolationLastAnalysisJson", "AiReportIsolationLastAnalysisUtc",
// and the language-model and e-mail outcome keys of the cycle. All go through persistState().
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "LlmPrompt.h"
#include "ProtocolData.h"
#include "ReportDatasetExport.h"
#include "ReportPythonProcess.h"
#include "SmtpClient.h"
#include "SqlSessionWatchdog.h"

class LlmReportRequest;
class QThreadPool;
class QTimer;

class SqlAiReportRunner : public QObject
{
public:
    using PersistCallback = std::function<void(const QVariantMap &)>;
    using Clock = std::function<QDateTime()>;

    static constexpr int kDueCheckIntervalMs = 3600000;
    static constexpr qint64 kTrainingIntervalSeconds = 86400;
    static constexpr qint64 kDaySeconds = 86400;

    // sql_connection_name is the owning connection's Qt SQL connection; the callback writes
    // changed settings into the connection's own data (may be empty).
    SqlAiReportRunner(QString sql_connection_name, PersistCallback persist_callback, QObject *parent);
    ~SqlAiReportRunner() override;

    // ---- connection data and state --------------------------------------------------------
    void setProtocolData(const ProtocolData &data);
    const ProtocolData &connectionData() const { return protocolData; }
    QVariantMap settings() const { return protocolData.customData; }
    QString sqlConnectionName() const { return connectionName; }
    // Writes each key into the runner's copy, then hands the whole map to the callback.
    void persistState(const QVariantMap &updates);
    // The texts of the settings that no log or state may show (see the class comment).
    QStringList secretTexts() const;
    // Stores the trimmed message under "AiReportIsolationLastError"; logs it as an error when
    // not empty.
    void recordFailure(const QString &message);
    // Status event "AI_REPORT_RUNNER: <message>" of the connection.
    void log(const QString &message) const;
    bool isEnabled() const;

    // ---- scheduler ------------------------------------------------------------------------
    // Copies the data; enabled: sets missing anchors and starts the due-check timer (which
    // calls runCycle(false) on every timeout); disabled: stops it.
    void startScheduler(const ProtocolData &data);
    void stopScheduler();
    bool isSchedulerActive() const;
    void initScheduleAnchors(const QVariantMap &settings, const QDateTime &now);
    // Report period in seconds from "AiReportFrequency" and the custom keys; at least one day.
    qint64 reportPeriodSeconds() const;
    static qint64 reportPeriodSeconds(const QVariantMap &settings);
    static bool isIntervalElapsed(const QVariantMap &settings, const QString &key, qint64 period_seconds,
                                  const QDateTime &now, bool force);
    bool isTrainingDue(const QVariantMap &settings, const QDateTime &now, bool force) const;
    bool isReportDue(const QVariantMap &settings, const QDateTime &now, bool force) const;

    // The current UTC time of the schedule and the cycle (a test clock when one is set).
    QDateTime currentUtc() const;
    // Seams for tests and embedders; call before startScheduler.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setDueCheckInterval(int ms);
    void setScriptTimeLimits(int start_ms, int finish_ms);

    // ---- the report cycle -----------------------------------------------------------------
    // One report cycle (the due-check timer calls it with force false). Returns at once when
    // reports are disabled or a cycle is already running; outcome only in state and log. A
    // cycle that passes its checks returns once its export is started and goes on as each
    // step ends; isCycleRunning() stays true until the cycle is over.
    void runCycle(bool force);
    bool isCycleRunning() const { return cycleRunning; }

    // Tags the report covers: the enabled items of "AiReportItems", else "AiReportTags";
    // sorted, without duplicates.
    QStringList selectedTags() const;
    // The connection's artefact folder, created when missing; empty when it cannot be.
    QString artifactDirectory() const;
    // The model file of the cycle: "AiReportIsolationModelPath" when it lies inside the
    // artefact folder, else (logged) the default file in that folder.
    QString modelPath(const QVariantMap &settings, const QString &artifact_directory) const;
    // Writes "dataset_latest.json"; false with the reason in error. Blocks this thread.
    bool exportDataset(const QString &dataset_path, QString *error);
    // The same export on a pool thread through a connection of the same settings as the
    // connection's Qt SQL connection; done runs later on this thread, once, unless the runner goes first (the
    // export is then given up).
    using StepDone = std::function<void(bool, const QString &)>;
    void startDatasetExport(const QString &dataset_path, StepDone done);
    // Any thread: every export under way ends its waits for the server grace_ms after this
    // at the latest (a stop of the connection), and fails.
    void cutExports(int grace_ms);
    // Seam for tests: told of every export's progress, on the export's thread.
    void setExportProgress(ReportDatasetExport::Progress progress) { exportProgress = std::move(progress); }
    // Seam for tests: runs on every export's thread just before it opens its connection.
    void setExportOpeningSeam(std::function<void()> seam) { exportOpening = std::move(seam); }
    // Runs the interpreter with the script and arguments; true on a normal exit with code 0.
    // standard_output and error (standard error, or the failure) are handed back trimmed.
    bool runPythonScript(const QString &script_path, const QStringList &arguments, QString *standard_output,
                         QString *error);
    // Training and analysis scripts; on success persist the model path and training time, or
    // the analysis text and analysis time (cycle_time).
    bool trainModel(const QString &script_path, const QString &dataset_path, const QString &model_path,
                    const QDateTime &cycle_time, QString *error);
    bool analyzeDataset(const QString &script_path, const QString &dataset_path, const QString &model_path,
                        const QString &analysis_path, const QDateTime &cycle_time, QString *analysis_text,
                        QString *error);
    // The two scripts as child processes that do not block this thread; done runs later on
    // this thread, once, unless the runner goes first (the child is then killed). The analysis
    // text of a successful analysis is in the settings ("AiReportIsolationLastAnalysisJson").
    void startTraining(const QString &script_path, const QString &dataset_path, const QString &model_path,
                       const QDateTime &cycle_time, StepDone done);
    void startAnalysis(const QString &script_path, const QString &dataset_path, const QString &model_path,
                       const QString &analysis_path, const QDateTime &cycle_time,
                       std::function<void(bool, const QString &analysis_text, const QString &error)> done);
    // Logs every selected tag the analysis did not score, with its reason, and adds the tags
    // the dataset did not hold to the analysis's "unscoredTags" and "unscoredReasons", so the
    // renderings name them too.
    QJsonObject noteUnanalysedTags(QJsonObject analysis);
    // The selected tags described for the language model ("tagMetadata" of the request).
    QJsonObject buildTagContextJson() const;

    // ---- language model and e-mail ----------------------------------------------------------
    // Outcome of a language-model request: ok, the report text, the trimmed reply body and
    // the error text.
    using LlmDone = std::function<void(bool, const QString &, const QString &, const QString &)>;

    // The prompt for the context (analysis output or dataset) and the tag context text.
    QString buildLlmPrompt(const QString &context_text, const QString &tag_context_text, bool isolation) const;
    // Posts the request with the connection's "AiApi*" settings and returns at once; done runs
    // later on this thread, once, unless the runner goes or its connection is released first
    // (the cycle is then abandoned). False with error set when nothing could be posted.
    bool requestLlmReport(const QString &context_text, const QString &tag_context_text, bool isolation,
                          LlmDone done, QString *error);
    static bool extractReportText(const QByteArray &body, QString *report, QString *error);
    static QString extractJsonText(const QJsonValue &value);
    static QStringList parseRecipients(const QString &text);
    // Sends the report text by e-mail with the connection's e-mail settings (blocking); true
    // when delivered or skipped for want of sender or recipients.
    bool sendReportEmail(const QString &report_text, QString *error);
    // The same step without blocking this thread: the settings are read and the progress
    // logged here, the SMTP dialogue runs on a pool thread, and done runs later on this
    // thread, once (at once when nothing is to be sent), unless the runner goes first.
    using EmailDone = std::function<void(bool, const QString &)>;
    void startReportEmail(const QString &report_text, EmailDone done);
    // Seam for tests: the time and size limits of the SMTP dialogue.
    void setEmailLimits(const SmtpClient::Limits &limits) { emailLimits = limits; }
    // Seam for tests: the wait for the language model's reply (60000 ms).
    void setLlmTimeoutMs(int ms) { llmTimeoutMs = ms; }
    // The largest dataset file a cycle without the isolation forest sends to the language
    // model as it is; a larger one ends the cycle in failure. Settable for tests.
    static constexpr qint64 kRawDatasetLimitBytes = 4 * 1024 * 1024;
    void setRawDatasetLimitBytes(qint64 bytes) { rawDatasetLimitBytes = bytes; }

private:
    QString typeName() const;
    static QThreadPool *workPool();
    // What a report cycle carries from one step to the next.
    struct Cycle
    {
        QVariantMap settings;
        QDateTime now;
        bool isolation = false;
        bool trainDue = false;
        bool reportDue = false;
        QString trainScript;
        QString analyzeScript;
        QString datasetPath;
        QString analysisPath;
        QString modelPath;
    };
    void afterExport(const Cycle &cycle);
    void afterTraining(const Cycle &cycle);
    void analyse(const Cycle &cycle);
    void askLanguageModel(const Cycle &cycle, const QString &report_data);
    // Ends the cycle in failure.
    void failCycle(const QString &message);
    // Interpreter lookup and the progress line; the result of a run that could not start when
    // there is no interpreter.
    QString pythonInterpreter(const QString &script_path, ReportPythonProcess::RunResult *failure) const;
    bool trainingOutcome(const ReportPythonProcess::RunResult &run, const QString &model_path,
                         const QDateTime &cycle_time, QString *error);
    bool analysisOutcome(const ReportPythonProcess::RunResult &run, const QString &analysis_path,
                         const QDateTime &cycle_time, QString *analysis_text, QString *error);
    void startPythonScript(const QString &script_path, const QStringList &arguments,
                           std::function<void(const ReportPythonProcess::RunResult &)> done);
    // Set when the runner goes: an export under way on its pool thread gives up.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    ReportDatasetExport::Progress exportProgress;
    std::function<void()> exportOpening;
    // The watchdogs of the exports under way (each owned by its export), for cutExports.
    std::mutex exportsMutex;
    std::vector<std::weak_ptr<SqlSessionWatchdog>> exportWatchdogs;

    QString connectionName;
    ProtocolData protocolData;
    PersistCallback persistCallback;
    bool cycleRunning = false;
    QTimer *dueCheckTimer = nullptr;
    int dueCheckIntervalMs = kDueCheckIntervalMs;
    int scriptStartMs = 5000;
    int scriptFinishMs = 300000;
    Clock clock_;

    LlmPrompt::Inputs llmInputs(const QString &context_text, const QString &tag_context_text, bool isolation) const;
    // The second half of a cycle, once the language model has answered.
    void finishCycle(bool ok, const QString &llm_report, const QString &llm_raw_response, const QString &error,
                     const QDateTime &cycle_time, const QString &language, const QJsonObject &analysis);
    // The end of a cycle, once the e-mail step is over.
    void completeCycle(QVariantMap state, bool sent, const QString &email_error);
    LlmReportRequest *llmRequest = nullptr;
    int llmTimeoutMs = 60000;
    qint64 rawDatasetLimitBytes = kRawDatasetLimitBytes;
    SmtpClient::Limits emailLimits;
};

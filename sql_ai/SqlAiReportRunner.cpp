/*
 * Runs the AI report cycle of one SQL connection: a repeating due-check timer calls runCycle, and
 * due checks compare persisted UTC anchor timestamps with the current time. The cycle's steps are
 * a dataset export on a pool thread through its own clone of the connection, then Python training
 * and analysis scripts, run blocking or as ReportScriptRun children. Each step reports through
 * persistState, which writes into protocolData and hands the same updates to the persist callback.
 * Every logged or stored text first passes PeerText::redacted with the credentials of the current
 * settings. The released flag and the export watchdogs are shared with pool threads so that a
 * destroyed runner can cut exports still running.
 */
#include "SqlAiReportRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QSqlDatabase>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>

#include "DetachedWork.h"
#include "LlmReportRequest.h"
#include "LogManager.h"
#include "PeerText.h"
#include "ProtocolIf.h"
#include "ReportEmail.h"
#include "ReportArtifacts.h"
#include "ReportContentHelpers.h"
#include "ReportDatasetExport.h"
#include "ReportItems.h"
#include "ReportPythonProcess.h"
#include "ReportScriptRun.h"
#include "ReportTagContext.h"
#include "SqlConnectionCopy.h"

namespace {

// Anchor of the last report. initScheduleAnchors sets it to the start time when it is missing or
// unparsable, so the first report comes one period after start rather than at once.
const QString kLastRunKey = QStringLiteral("AiReportLastRunUtc");
const QString kLastTrainKey = QStringLiteral("AiReportIsolationLastTrainUtc");
// Only while this is true does initScheduleAnchors set a missing training anchor.
const QString kIsolationKey = QStringLiteral("AiReportIsolationForestEnabled");
// Used inside the artifact directory when no model path is configured or the configured one lies
// outside that directory.
const QString kDefaultModelFile = QStringLiteral("isolation_forest_model.joblib");

// Converts to UTC before formatting, so anchors written from clocks in other zones compare on one
// scale.
QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// Value returned from the pool thread to the watcher, so no runner state is touched off the
// runner's thread.
struct ExportOutcome
{
    bool ok = false;
    QString error;
};

} // namespace

// The threads of the cycle's long steps (dataset exports, SMTP dialogues), apart from Qt's
// global pool so that a slow database or mail server never holds up other pool work. A
// detached pool: a step the runner no longer waits for (an export a stop cut, a dialogue)
// ends on it, and the program's exit waits for it, bounded (DetachedWork).
QThreadPool *SqlAiReportRunner::workPool()
{
    return DetachedWork::pool("ReportWorkPool", 4);
}

// persistCallback receives every non-empty batch of state updates, after protocolData already
// holds them.
SqlAiReportRunner::SqlAiReportRunner(QString sql_connection_name, PersistCallback persist_callback, QObject *parent)
    : QObject(parent), connectionName(std::move(sql_connection_name)), persistCallback(std::move(persist_callback))
{
}

SqlAiReportRunner::~SqlAiReportRunner()
{
    // Set before the watchdogs are cut: exports still running hold their own shared copy of this
    // flag and see it after the runner is gone.
    released->store(true, std::memory_order_relaxed);
    cutExports(0);
}

// Holds exportsMutex while it walks the list. An entry whose export has ended and freed its
// watchdog fails lock() and is skipped.
void SqlAiReportRunner::cutExports(int grace_ms)
{
    std::lock_guard lock(exportsMutex);
    for (const std::weak_ptr<SqlSessionWatchdog> &each : exportWatchdogs) {
        if (const std::shared_ptr<SqlSessionWatchdog> watchdog = each.lock())
            watchdog->stopRequested(grace_ms);
    }
}

// ---- connection data and state ------------------------------------------------------------

void SqlAiReportRunner::setProtocolData(const ProtocolData &data)
{
    protocolData = data;
}

void SqlAiReportRunner::persistState(const QVariantMap &updates)
{
    // An empty batch neither changes state nor calls the callback.
    if (updates.isEmpty())
        return;
    // Written locally first, so later steps of the same cycle read the new values, for example the
    // training anchor.
    for (auto it = updates.cbegin(); it != updates.cend(); ++it)
        protocolData.SetCustomValue(it.key(), it.value());
    if (persistCallback)
        persistCallback(updates);
}

// Built anew on each call from the current customData, so credentials changed by setProtocolData
// are redacted from then on.
QStringList SqlAiReportRunner::secretTexts() const
{
    const QVariantMap &settings = protocolData.customData;
    return LlmReportRequest::secretTexts(settings.value(QStringLiteral("AiApiUrl")).toString().trimmed(),
                                         settings.value(QStringLiteral("AiApiKey")).toString().trimmed())
        + ReportEmail::secretTexts(settings)
        // The database's errors in the data export may quote its connection string.
        + PeerText::credentialSecrets(settings.value(QStringLiteral("User")).toString(),
                                      settings.value(QStringLiteral("Pass")).toString());
}

QString SqlAiReportRunner::typeName() const
{
    return ProtocolIf::ProtocolTypeToString(protocolData.type);
}

void SqlAiReportRunner::recordFailure(const QString &message)
{
    // Text that is blank after trimming is still stored, which clears the last error, but nothing
    // is logged for it.
    const QString text = PeerText::redacted(message.trimmed(), secretTexts());
    persistState({{QStringLiteral("AiReportIsolationLastError"), text}});
    if (!text.isEmpty()) {
        LogManager::instance().logError(protocolData.name, typeName(),
                                        QStringLiteral("AI report runner execution failed"), QString(), text);
    }
}

void SqlAiReportRunner::log(const QString &message) const
{
    LogManager::instance().logProtocolStatusChanged(protocolData.name, typeName(),
                                                    QStringLiteral("AI_REPORT_RUNNER: %1")
                                                        .arg(PeerText::redacted(message, secretTexts())));
}

bool SqlAiReportRunner::isEnabled() const
{
    return protocolData.customData.value(QStringLiteral("AiReportsEnabled")).toBool();
}

// ---- scheduler ----------------------------------------------------------------------------

QDateTime SqlAiReportRunner::currentUtc() const
{
    // A test clock may return any time zone; it is converted so every comparison is in UTC.
    return clock_ ? clock_().toUTC() : QDateTime::currentDateTimeUtc();
}

void SqlAiReportRunner::setDueCheckInterval(int ms)
{
    dueCheckIntervalMs = ms;
    // A running timer takes the new interval at once; before startScheduler the value only waits
    // for the timer's creation.
    if (dueCheckTimer)
        dueCheckTimer->setInterval(ms);
}

void SqlAiReportRunner::setScriptTimeLimits(int start_ms, int finish_ms)
{
    scriptStartMs = start_ms;
    scriptFinishMs = finish_ms;
}

void SqlAiReportRunner::startScheduler(const ProtocolData &data)
{
    // The new settings are taken even when they disable the runner, so a later isEnabled or
    // secretTexts sees them.
    setProtocolData(data);
    if (!isEnabled()) {
        log(QStringLiteral("AI report runner disabled by configuration; scheduler stopped."));
        stopScheduler();
        return;
    }
    // Runs on every call, and the anchors are filled only where missing, so a restart never moves
    // a valid anchor.
    initScheduleAnchors(protocolData.customData, currentUtc());
    if (!dueCheckTimer) {
        // Created once and owned by the runner. Later calls reuse it and start it only when it is
        // stopped, so a repeated start keeps the running countdown.
        dueCheckTimer = new QTimer(this);
        dueCheckTimer->setSingleShot(false);
        dueCheckTimer->setInterval(dueCheckIntervalMs);
        connect(dueCheckTimer, &QTimer::timeout, this, [this] { runCycle(false); });
    }
    if (!dueCheckTimer->isActive()) {
        dueCheckTimer->start();
        log(QStringLiteral("AI report scheduler started (%1 ms due-check interval).").arg(dueCheckTimer->interval()));
    }
}

void SqlAiReportRunner::stopScheduler()
{
    if (dueCheckTimer && dueCheckTimer->isActive()) {
        dueCheckTimer->stop();
        log(QStringLiteral("AI report scheduler stopped."));
    }
}

bool SqlAiReportRunner::isSchedulerActive() const
{
    return dueCheckTimer && dueCheckTimer->isActive();
}

void SqlAiReportRunner::initScheduleAnchors(const QVariantMap &settings, const QDateTime &now)
{
    const QString now_text = timeText(now);
    QVariantMap updates;
    // Both anchors get the same now text. With empty settings and isolation off, only the report
    // anchor is written.
    if (!ReportContentHelpers::parseUtcTimestamp(settings.value(kLastRunKey).toString()).isValid())
        updates.insert(kLastRunKey, now_text);
    if (settings.value(kIsolationKey).toBool()
        && !ReportContentHelpers::parseUtcTimestamp(settings.value(kLastTrainKey).toString()).isValid())
        updates.insert(kLastTrainKey, now_text);
    if (updates.isEmpty())
        return;
    log(QStringLiteral("Initialized AI report schedule anchor timestamps."));
    persistState(updates);
}

qint64 SqlAiReportRunner::reportPeriodSeconds() const
{
    return reportPeriodSeconds(protocolData.customData);
}

qint64 SqlAiReportRunner::reportPeriodSeconds(const QVariantMap &settings)
{
    // Matched trimmed and case-insensitively, defaulting to daily when the key is absent; any
    // unknown word also gives one day.
    const QString frequency =
        settings.value(QStringLiteral("AiReportFrequency"), QStringLiteral("Daily")).toString().trimmed().toLower();
    if (frequency == u"daily")
        return kDaySeconds;
    if (frequency == u"weekly")
        return 7 * kDaySeconds;
    if (frequency == u"monthly")
        return 30 * kDaySeconds;
    if (frequency != u"custom")
        return kDaySeconds;
    // Whole custom days take precedence over custom seconds whenever they are at least one.
    const qint64 days = settings.value(QStringLiteral("AiReportCustomDays")).toLongLong();
    if (days >= 1)
        return days * kDaySeconds;
    const qint64 seconds = settings.value(QStringLiteral("AiReportCustomSeconds"), kDaySeconds).toLongLong();
    // Seconds are only honoured from two days up and are rounded down to whole days: two and a
    // half days gives two days, while anything below two days gives one.
    if (seconds < 2 * kDaySeconds)
        return kDaySeconds;
    return (seconds / kDaySeconds) * kDaySeconds;
}

bool SqlAiReportRunner::isIntervalElapsed(const QVariantMap &settings, const QString &key, qint64 period_seconds,
                                          const QDateTime &now, bool force)
{
    // Forced runs and non-positive periods are always due.
    if (force || period_seconds <= 0)
        return true;
    const QDateTime anchor = ReportContentHelpers::parseUtcTimestamp(settings.value(key).toString());
    // A missing or unparsable anchor counts as due.
    if (!anchor.isValid())
        return true;
    // Due once the full period has passed since the anchor. With a one-day period and an anchor at
    // 10:00, the next day at 09:59 is not due and 10:00 is. An anchor in the future gives a
    // negative span and stays not due until the span reaches the period.
    return anchor.secsTo(now) >= period_seconds;
}

bool SqlAiReportRunner::isTrainingDue(const QVariantMap &settings, const QDateTime &now, bool force) const
{
    // Training uses a fixed interval, independent of the report frequency setting.
    return isIntervalElapsed(settings, kLastTrainKey, kTrainingIntervalSeconds, now, force);
}

bool SqlAiReportRunner::isReportDue(const QVariantMap &settings, const QDateTime &now, bool force) const
{
    // The anchor comes from the settings argument, but the period comes from the runner's current
    // protocolData.
    return isIntervalElapsed(settings, kLastRunKey, reportPeriodSeconds(), now, force);
}

// ---- steps of the report cycle --------------------------------------------------------------

QStringList SqlAiReportRunner::selectedTags() const
{
    return ReportItems::selectedTags(protocolData.customData);
}

QString SqlAiReportRunner::artifactDirectory() const
{
    return ReportArtifacts::aiReportDirectory(ReportArtifacts::dataRoot(), protocolData.name);
}

QString SqlAiReportRunner::modelPath(const QVariantMap &settings, const QString &artifact_directory) const
{
    const QString fallback = QDir(artifact_directory).absoluteFilePath(kDefaultModelFile);
    const QString configured = settings.value(QStringLiteral("AiReportIsolationModelPath")).toString().trimmed();
    if (configured.isEmpty())
        return fallback;
    // An empty result means the configured path escapes the artifact directory, and the default
    // model file is used instead.
    const QString confined = ReportArtifacts::confinedModelPath(configured, artifact_directory);
    if (!confined.isEmpty())
        return confined;
    log(QStringLiteral("Ignoring model path outside the artifacts directory: '%1'; using '%2'.")
            .arg(configured, fallback));
    return fallback;
}

bool SqlAiReportRunner::exportDataset(const QString &dataset_path, QString *error)
{
    // Runs on the calling thread, against the runner's own connection name.
    ReportDatasetExport exporter(connectionName, protocolData, [this](const QString &line) { log(line); },
                                 secretTexts());
    exporter.setProgress(exportProgress);
    return exporter.exportDataset(selectedTags(), currentUtc(), dataset_path, error);
}

void SqlAiReportRunner::startDatasetExport(const QString &dataset_path, StepDone done)
{
    // Without a registered connection the synchronous exporter produces the error text. done is
    // then called before this method returns, so the caller must accept a completion that arrives
    // inside its own call.
    if (!QSqlDatabase::contains(connectionName)) {
        QString error;
        exportDataset(dataset_path, &error); // says why, without touching the database
        done(false, error);
        return;
    }
    // The pool thread logs through copies: it must not read the runner.
    const QString name = protocolData.name;
    const QString type = typeName();
    const QStringList secrets = secretTexts();
    const auto logger = [name, type, secrets](const QString &line) {
        LogManager::instance().logProtocolStatusChanged(
            name, type, QStringLiteral("AI_REPORT_RUNNER: %1").arg(PeerText::redacted(line, secrets)));
    };
    // Parented to the runner: if the runner is destroyed first, the watcher goes with it and done
    // is never called.
    auto *watcher = new QFutureWatcher<ExportOutcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        // deleteLater defers the deletion, so the result is still readable inside this slot, which
        // runs on the runner's thread.
        const ExportOutcome outcome = watcher->result();
        done(outcome.ok, outcome.error);
    });
    // Static, so it is shared by every runner: two exports of connection "db" are named
    // "db_export_1" and "db_export_2", even when two runners use "db".
    static std::atomic<quint64> exports{0};
    const QString clone = QStringLiteral("%1_export_%2").arg(connectionName).arg(++exports);
    auto watchdog = std::make_shared<SqlSessionWatchdog>();
    {
        std::lock_guard lock(exportsMutex);
        // Entries of exports that have finished are pruned here, so the list does not grow with
        // each cycle.
        const auto ended = [](const std::weak_ptr<SqlSessionWatchdog> &each) { return each.expired(); };
        exportWatchdogs.erase(std::remove_if(exportWatchdogs.begin(), exportWatchdogs.end(), ended),
                              exportWatchdogs.end());
        exportWatchdogs.push_back(watchdog);
    }
    watcher->setFuture(QtConcurrent::run(
        workPool(), [source = SqlConnectionCopy::of(QSqlDatabase::database(connectionName, false)), clone,
                       data = protocolData, tags = selectedTags(), now = currentUtc(), dataset_path, logger, secrets,
                       cancelled = released, progress = exportProgress, opening = exportOpening, watchdog] {
            ExportOutcome outcome;
            if (opening)
                opening();
            // Added here: a connection belongs to the thread that opens it.
            source.add(clone);
            ReportDatasetExport exporter(clone, data, logger, secrets);
            exporter.setProgress(progress);
            exporter.setWatchdog(watchdog.get());
            // The raw pointer stays valid because the lambda holds the shared flag for as long as
            // the export runs.
            outcome.ok = exporter.exportDataset(tags, now, dataset_path, &outcome.error, cancelled.get());
            watchdog->setSocket(-1);
            // Before the export's statement goes (see ReportDatasetExport::statement).
            QSqlDatabase::removeDatabase(clone);
            return outcome;
        }));
}

QString SqlAiReportRunner::pythonInterpreter(const QString &script_path, ReportPythonProcess::RunResult *failure) const
{
    QString ignored;
    // An invalid override is reported through ignored and only logged, so the search can still
    // find an interpreter elsewhere.
    const QString interpreter = ReportPythonProcess::findInterpreter(
        qEnvironmentVariable("QUENDERFALL_AI_PYTHON"), QCoreApplication::applicationDirPath(), &ignored);
    if (!ignored.isEmpty())
        log(QStringLiteral("Ignoring invalid QUENDERFALL_AI_PYTHON override: '%1'.").arg(ignored));
    if (interpreter.isEmpty()) {
        *failure = ReportPythonProcess::RunResult();
        failure->error = QStringLiteral("Python executable was not found in PATH.");
        return QString();
    }
    log(QStringLiteral("Running Python script '%1' using '%2'.").arg(script_path, interpreter));
    return interpreter;
}

bool SqlAiReportRunner::runPythonScript(const QString &script_path, const QStringList &arguments,
                                        QString *standard_output, QString *error)
{
    ReportPythonProcess::RunResult result;
    const QString interpreter = pythonInterpreter(script_path, &result);
    if (!interpreter.isEmpty())
        result = ReportPythonProcess::run(interpreter, QStringList{script_path} + arguments, scriptStartMs,
                                          scriptFinishMs);
    if (standard_output)
        *standard_output = result.standardOutput;
    if (error)
        *error = result.error;
    return result.ok;
}

void SqlAiReportRunner::startPythonScript(const QString &script_path, const QStringList &arguments,
                                          std::function<void(const ReportPythonProcess::RunResult &)> done)
{
    ReportPythonProcess::RunResult failure;
    const QString interpreter = pythonInterpreter(script_path, &failure);
    // With no interpreter, done runs synchronously with the not-found error, before this method
    // returns.
    if (interpreter.isEmpty()) {
        done(failure);
        return;
    }
    // A child of the runner: when the runner goes, the child process is killed.
    auto *run = new ReportScriptRun(this, std::move(done));
    run->start(interpreter, QStringList{script_path} + arguments, scriptStartMs, scriptFinishMs);
}

namespace {

QStringList trainingArguments(const QString &dataset_path, const QString &model_path)
{
    return {QStringLiteral("--input"), dataset_path, QStringLiteral("--model"), model_path};
}

QStringList analysisArguments(const QString &dataset_path, const QString &model_path, const QString &analysis_path)
{
    return {QStringLiteral("--input"), dataset_path,          QStringLiteral("--model"),
            model_path,                QStringLiteral("--output"), analysis_path};
}

QString failureDetail(const ReportPythonProcess::RunResult &run)
{
    // The error text is preferred and the trimmed standard output is the fallback. A run with a
    // blank error that printed "model too small" reports "Training process failed. model too
    // small".
    return run.error.trimmed().isEmpty() ? run.standardOutput.trimmed() : run.error.trimmed();
}

} // namespace

bool SqlAiReportRunner::trainingOutcome(const ReportPythonProcess::RunResult &run, const QString &model_path,
                                        const QDateTime &cycle_time, QString *error)
{
    if (!run.ok) {
        *error = QStringLiteral("Training process failed. %1").arg(failureDetail(run));
        return false;
    }
    // Stores the model path actually used, such as the default file, so later cycles read it back.
    // The training anchor takes the cycle's start time, not the end of the process, so the next
    // training is measured from the cycle start.
    persistState({{QStringLiteral("AiReportIsolationModelPath"), model_path}, {kLastTrainKey, timeText(cycle_time)}});
    log(QStringLiteral("Training completed; model stored at '%1'.").arg(model_path));
    return true;
}

bool SqlAiReportRunner::analysisOutcome(const ReportPythonProcess::RunResult &run, const QString &analysis_path,
                                        const QDateTime &cycle_time, QString *analysis_text, QString *error)
{
    if (!run.ok) {
        *error = QStringLiteral("Analysis process failed. %1").arg(failureDetail(run));
        return false;
    }
    QFile file(analysis_path);
    // An unreadable or empty analysis file falls back to the script's standard output, and the
    // step fails only when both are empty.
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        *analysis_text = QString::fromUtf8(file.readAll()).trimmed();
    if (analysis_text->isEmpty())
        *analysis_text = run.standardOutput.trimmed();
    if (analysis_text->isEmpty()) {
        *error = QStringLiteral("Analysis process did not return output.");
        return false;
    }
    // The analysis text is persisted unchanged, together with the cycle's time.
    persistState({{QStringLiteral("AiReportIsolationLastAnalysisJson"), *analysis_text},
                  {QStringLiteral("AiReportIsolationLastAnalysisUtc"), timeText(cycle_time)}});
    log(QStringLiteral("Analysis output persisted at '%1'.").arg(analysis_path));
    return true;
}

bool SqlAiReportRunner::trainModel(const QString &script_path, const QString &dataset_path,
                                   const QString &model_path, const QDateTime &cycle_time, QString *error)
{
    error->clear();
    log(QStringLiteral("Training started using script '%1'.").arg(script_path));
    ReportPythonProcess::RunResult run;
    // The blocking form ends in trainingOutcome, as startTraining does, so both forms persist the
    // same state.
    run.ok = runPythonScript(script_path, trainingArguments(dataset_path, model_path), &run.standardOutput, &run.error);
    return trainingOutcome(run, model_path, cycle_time, error);
}

bool SqlAiReportRunner::analyzeDataset(const QString &script_path, const QString &dataset_path,
                                       const QString &model_path, const QString &analysis_path,
                                       const QDateTime &cycle_time, QString *analysis_text, QString *error)
{
    // Both outputs are cleared first, so a caller never sees text left over from an earlier call.
    analysis_text->clear();
    error->clear();
    log(QStringLiteral("Analysis started using script '%1'.").arg(script_path));
    ReportPythonProcess::RunResult run;
    run.ok = runPythonScript(script_path, analysisArguments(dataset_path, model_path, analysis_path),
                             &run.standardOutput, &run.error);
    return analysisOutcome(run, analysis_path, cycle_time, analysis_text, error);
}

void SqlAiReportRunner::startTraining(const QString &script_path, const QString &dataset_path,
                                      const QString &model_path, const QDateTime &cycle_time, StepDone done)
{
    log(QStringLiteral("Training started using script '%1'.").arg(script_path));
    startPythonScript(script_path, trainingArguments(dataset_path, model_path),
                      [this, model_path, cycle_time, done = std::move(done)](const ReportPythonProcess::RunResult &run) {
                          QString error;
                          const bool ok = trainingOutcome(run, model_path, cycle_time, &error);
                          done(ok, error);
                      });
}

void SqlAiReportRunner::startAnalysis(const QString &script_path, const QString &dataset_path,
                                      const QString &model_path, const QString &analysis_path,
                                      const QDateTime &cycle_time,
                                      std::function<void(bool, const QString &, const QString &)> done)
{
    log(QStringLiteral("Analysis started using script '%1'.").arg(script_path));
    startPythonScript(script_path, analysisArguments(dataset_path, model_path, analysis_path),
                      [this, analysis_path, cycle_time,
                       done = std::move(done)](const ReportPythonProcess::RunResult &run) {
                          QString text;
                          QString error;
                          const bool ok = analysisOutcome(run, analysis_path, cycle_time, &text, &error);
                          done(ok, text, error);
                      });
}

QJsonObject SqlAiReportRunner::buildTagContextJson() const
{
    // Built from the current selected tags and the current UTC time at the moment of the call.
    return ReportTagContext::buildTagContext(protocolData, selectedTags(), currentUtc());
}

// SqlAiReportRunner::runCycle: one report cycle, from the due checks to the e-mail. Kept
// apart from the runner's services (SqlAiReportRunner.cpp), which it calls step by step.
//
// The cycle runs in parts on the runner's thread, each started by the end of the step before:
// runCycle up to the dataset export, which runs on a pool thread; afterExport and
// afterTraining around the training script; analyse around the analysis script (both child
// processes); askLanguageModel, which posts the request; finishCycle when the reply is in, up
// to the e-mail, whose SMTP dialogue runs on a pool thread; completeCycle when the dialogue
// is over. The thread is free in between, so the connection stores values, and may change,
// disconnect or be released meanwhile; a released connection abandons the cycle (the export
// gives up, the script is killed, the request and the watchers are children of the runner and
// go with it), and cycleRunning stays set until the cycle really ends, so no second cycle
// starts in between.
#include "SqlAiReportRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent>

#include "LlmReportRequest.h"
#include "LogManager.h"
#include "MarkdownReport.h"
#include "PeerText.h"
#include "PlainTextAlert.h"
#include "ReportArtifacts.h"
#include "ReportContentHelpers.h"
#include "ReportEmail.h"
#include "ReportTexts.h"

namespace {

// File names handed to ReportArtifacts::findAiReportScript. When the isolation forest is on, both
// must be found, or the cycle fails before any export.
const QString kTrainScript = QStringLiteral("isolation_forest_train.py");
const QString kAnalyzeScript = QStringLiteral("isolation_forest_analyze.py");

// Renders the force flag and the due results as "true" or "false" in the cycle's log lines.
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// What the SMTP pool thread hands back to the runner's thread through the QFutureWatcher, returned
// by value from the pool lambda.
struct DeliveryOutcome
{
    bool sent = false;
    QString error;
};

// Whether the file holds anything but white space, read only as far as its first other byte
// (the dataset may run to gigabytes). A file that cannot be opened holds nothing.
bool holdsText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Reads the file in 4096-byte pieces and returns at the first byte that is not white space, so
    // a dataset with content near its start costs one read. A file of "  \n{" returns true at its
    // fourth byte; a file of only "\n\n" is read to its end and gives false.
    char piece[4096];
    for (qint64 read = 0; (read = file.read(piece, sizeof piece)) > 0;) {
        for (qint64 i = 0; i < read; ++i) {
            // The uchar cast keeps bytes of 0x80 and above from turning negative, and such bytes
            // count as text at once. Without that, QChar::isSpace would take a UTF-8 continuation
            // byte such as 0xA0 as a Latin-1 no-break space.
            if (uchar(piece[i]) >= 0x80 || !QChar::isSpace(uchar(piece[i])))
                return true;
        }
    }
    return false;
}

} // namespace

// Used by every step after the export, where no scope guard is left. It clears cycleRunning so
// that a later due check can start a new cycle.
void SqlAiReportRunner::failCycle(const QString &message)
{
    recordFailure(message);
    cycleRunning = false;
}

void SqlAiReportRunner::runCycle(bool force)
{
    // A timer tick that arrives while an earlier cycle waits on its export, a script, the language
    // model or the e-mail returns here without doing anything.
    if (!isEnabled() || cycleRunning)
        return;
    cycleRunning = true;
    // Cleared on every way out, unless the export takes the cycle over.
    auto running = qScopeGuard([this] { cycleRunning = false; });

    Cycle cycle;
    // A snapshot taken at the start. The due checks, the model path, the language and the
    // isolation choice all use it. requestLlmReport and startReportEmail read
    // protocolData.customData again at the time they run.
    cycle.settings = protocolData.customData;
    cycle.isolation = cycle.settings.value(QStringLiteral("AiReportIsolationForestEnabled")).toBool();
    // One time for the whole cycle. The training time, the analysis time and every outcome key
    // written later carry this start time, not the time a step ends.
    cycle.now = currentUtc();
    log(QStringLiteral("Runner cycle started at %1 (force=%2).")
            .arg(cycle.now.toString(Qt::ISODateWithMs), boolText(force)));

    // Training can only be due with the isolation forest on. For example, with isolation off and
    // the report period elapsed, trainDue is false and reportDue true, so the raw dataset goes to
    // the language model.
    cycle.trainDue = cycle.isolation && isTrainingDue(cycle.settings, cycle.now, force);
    cycle.reportDue = isReportDue(cycle.settings, cycle.now, force);
    // Nothing is persisted on this path, and the scope guard clears cycleRunning.
    if (!cycle.trainDue && !cycle.reportDue) {
        log(QStringLiteral("No training/report task is due in this cycle."));
        return;
    }
    log(QStringLiteral("Cycle due-check: train=%1 report=%2")
            .arg(boolText(cycle.trainDue), boolText(cycle.reportDue)));

    // Checked after the due checks, so a tick with nothing due records no failure for a connection
    // without tags.
    if (selectedTags().isEmpty()) {
        recordFailure(QStringLiteral("No tags were selected for AI report analysis."));
        return;
    }

    // Both scripts are resolved even when this cycle trains only or reports only. A report cycle
    // may still have to train first when the model file is missing.
    if (cycle.isolation) {
        cycle.trainScript = ReportArtifacts::findAiReportScript(kTrainScript);
        cycle.analyzeScript = ReportArtifacts::findAiReportScript(kAnalyzeScript);
        if (cycle.trainScript.isEmpty() || cycle.analyzeScript.isEmpty()) {
            recordFailure(QStringLiteral("Could not find isolation forest scripts under scripts/ai_report."));
            return;
        }
        log(QStringLiteral("Resolved AI scripts successfully."));
    } else {
        log(QStringLiteral("Isolation forest is disabled; training and anomaly analysis will be skipped."));
    }

    const QString folder = artifactDirectory();
    if (folder.isEmpty()) {
        recordFailure(QStringLiteral("Could not create local artifacts folder for AI report analysis."));
        return;
    }
    log(QStringLiteral("Artifacts directory ready: %1").arg(folder));
    const QDir dir(folder);
    cycle.datasetPath = dir.absoluteFilePath(QStringLiteral("dataset_latest.json"));
    cycle.analysisPath = dir.absoluteFilePath(QStringLiteral("analysis_latest.json"));
    // modelPath falls back to the default file in this folder when the setting points outside it.
    cycle.modelPath = modelPath(cycle.settings, folder);

    log(QStringLiteral("Exporting SQL dataset for AI analysis."));
    // From here the export callback owns cycleRunning, and each of its ways out must clear it,
    // through failCycle or a later step. If the runner goes first, the callback never runs.
    running.dismiss();
    // The cycle is captured by value so that it outlives runCycle's return and is copied into each
    // later step's callback.
    startDatasetExport(cycle.datasetPath, [this, cycle](bool ok, const QString &error) {
        if (!ok) {
            failCycle(error);
            return;
        }
        afterExport(cycle);
    });
}

void SqlAiReportRunner::afterExport(const Cycle &cycle)
{
    log(QStringLiteral("Dataset export finished: %1").arg(cycle.datasetPath));
    // An export that reports success but wrote nothing, or only white space, fails here before any
    // script runs.
    if (!holdsText(cycle.datasetPath)) {
        failCycle(QStringLiteral("Dataset export succeeded but dataset file is empty: %1").arg(cycle.datasetPath));
        return;
    }
    // Without training, afterTraining is reached at once. It handles both the raw-dataset path and
    // the report step.
    if (!cycle.trainDue) {
        afterTraining(cycle);
        return;
    }
    startTraining(cycle.trainScript, cycle.datasetPath, cycle.modelPath, cycle.now,
                  [this, cycle](bool ok, const QString &error) {
                      if (!ok)
                          failCycle(error);
                      else
                          afterTraining(cycle);
                  });
}

void SqlAiReportRunner::afterTraining(const Cycle &cycle)
{
    // Three routes from here: without the isolation forest, the raw dataset goes to the language
    // model; with it and no report due, the cycle ends after training; otherwise comes analysis,
    // with training first when the model file is missing.
    if (!cycle.isolation) {
        // The dataset itself goes to the language model, which takes only so much.
        const qint64 size = QFileInfo(cycle.datasetPath).size();
        // The test is strictly greater. With the default 4 MiB limit, a dataset of exactly 4194304
        // bytes passes, while one of 5000000 bytes fails.
        if (size > rawDatasetLimitBytes) {
            failCycle(QStringLiteral("Dataset is too large to send to the language model without the isolation "
                                     "forest: %1 bytes, at most %2. Turn on the isolation forest or shorten the "
                                     "report window (AiReportPastDataDays).")
                          .arg(size)
                          .arg(rawDatasetLimitBytes));
            return;
        }
        QString report_data;
        QFile file(cycle.datasetPath);
        // The read is capped at the limit. A file that cannot be opened leaves the context empty,
        // and the request is still made with it.
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            report_data = QString::fromUtf8(file.read(rawDatasetLimitBytes)).trimmed();
        log(QStringLiteral("Using raw dataset context for LLM request because isolation forest is disabled."));
        askLanguageModel(cycle, report_data);
        return;
    }
    if (!cycle.reportDue) {
        // A training-only cycle clears the last error but writes no AiReportLastRunUtc, so the
        // report anchor does not move. The training time was persisted by startTraining.
        persistState({{QStringLiteral("AiReportIsolationLastError"), QString()}});
        log(QStringLiteral("Cycle completed after training; report generation not due."));
        cycleRunning = false;
        return;
    }
    // A missing model file, for example on the first report when training was not due, is trained
    // first with the cycle's time. A failure there gets its own prefix.
    if (QFileInfo::exists(cycle.modelPath)) {
        analyse(cycle);
        return;
    }
    startTraining(cycle.trainScript, cycle.datasetPath, cycle.modelPath, cycle.now,
                  [this, cycle](bool ok, const QString &error) {
                      if (!ok)
                          failCycle(QStringLiteral("Could not bootstrap model before report run. %1").arg(error));
                      else
                          analyse(cycle);
                  });
}

void SqlAiReportRunner::analyse(const Cycle &cycle)
{
    startAnalysis(cycle.analyzeScript, cycle.datasetPath, cycle.modelPath, cycle.analysisPath, cycle.now,
                  [this, cycle](bool ok, const QString &analysis_text, const QString &error) {
                      if (!ok) {
                          failCycle(error);
                          return;
                      }
                      log(QStringLiteral("Anomaly analysis step completed."));
                      // The analysis script's text, not the dataset, becomes the language model's
                      // context.
                      askLanguageModel(cycle, analysis_text);
                  });
}

void SqlAiReportRunner::askLanguageModel(const Cycle &cycle, const QString &report_data)
{
    const QString tag_context =
        QString::fromUtf8(QJsonDocument(buildTagContextJson()).toJson(QJsonDocument::Compact));
    QJsonObject analysis;
    // Text that does not parse as a JSON object leaves analysis empty. finishCycle then mails the
    // cleaned language-model report instead of the rendered alert. Without the isolation forest,
    // analysis is always empty.
    if (cycle.isolation) {
        QJsonParseError parse_error;
        const QJsonDocument document = QJsonDocument::fromJson(report_data.toUtf8(), &parse_error);
        if (parse_error.error == QJsonParseError::NoError && document.isObject())
            analysis = noteUnanalysedTags(document.object());
    }
    // A missing "AiReportLanguage" means English. The name is made canonical before the renderers
    // use it.
    const QString language = ReportTexts::canonicalReportLanguage(
        cycle.settings.value(QStringLiteral("AiReportLanguage"), QStringLiteral("English")).toString());

    QString error;
    const QDateTime now = cycle.now;
    const bool posted = requestLlmReport(
        report_data, tag_context, cycle.isolation,
        [this, now, language, analysis](bool ok, const QString &report, const QString &raw, const QString &llm_error) {
            finishCycle(ok, report, raw, llm_error, now, language, analysis);
        },
        &error);
    // When nothing was posted, done never runs, so the cycle must end here.
    if (!posted)
        failCycle(error);
}

// Example: selected tags A, B and C, "unscoredTags" [B] without a reason, and "tagSummaries"
// naming A. Then seen is {A, B}, C is added with the dataset reason, and B gets the model reason.
// Both are logged, and the analysis returns with "unscoredTags" [B, C] and both reasons.
QJsonObject SqlAiReportRunner::noteUnanalysedTags(QJsonObject analysis)
{
    QStringList unanalysed;
    for (const QJsonValue &tag : analysis.value(QLatin1String("unscoredTags")).toArray())
        unanalysed.append(tag.toString());
    QJsonObject reasons = analysis.value(QLatin1String("unscoredReasons")).toObject();
    // An analysis that says which tags it scored also tells which selected tags never reached
    // the dataset (the export logged why).
    if (analysis.value(QLatin1String("tagSummaries")).isArray()) {
        QSet<QString> seen(unanalysed.cbegin(), unanalysed.cend());
        for (const QJsonValue &summary : analysis.value(QLatin1String("tagSummaries")).toArray())
            seen.insert(summary.toObject().value(QLatin1String("tag")).toString());
        for (const QString &tag : selectedTags()) {
            if (seen.contains(tag))
                continue;
            unanalysed.append(tag);
            reasons.insert(tag, QStringLiteral("no numeric value of it in the report window reached the dataset"));
        }
    }
    // Non-string entries become empty strings and are dropped. Sorting before removeDuplicates
    // gives a stable order in which each tag appears once.
    unanalysed.removeAll(QString());
    unanalysed.sort();
    unanalysed.removeDuplicates();
    for (const QString &tag : std::as_const(unanalysed)) {
        QString reason = reasons.value(tag).toString().trimmed();
        if (reason.isEmpty()) {
            reason = QStringLiteral("the model has no part for it; it is trained at the next training");
            reasons.insert(tag, reason);
        }
        LogManager::instance().logError(protocolData.name, typeName(), QStringLiteral("AI report tag not analyzed"),
                                        QStringLiteral("AI_REPORT_TAG_NOT_ANALYZED"),
                                        PeerText::redacted(QStringLiteral("tag=%1 reason=%2").arg(tag, reason),
                                                           secretTexts()));
    }
    // An analysis with nothing unscored is returned with its keys untouched.
    if (!unanalysed.isEmpty()) {
        analysis.insert(QStringLiteral("unscoredTags"), QJsonArray::fromStringList(unanalysed));
        analysis.insert(QStringLiteral("unscoredReasons"), reasons);
    }
    return analysis;
}

void SqlAiReportRunner::finishCycle(bool ok, const QString &llm_report, const QString &llm_raw_response,
                                    const QString &error, const QDateTime &cycle_time, const QString &language,
                                    const QJsonObject &analysis)
{
    // It clears the flag on the failure path; it is dismissed before the e-mail step takes over.
    auto running = qScopeGuard([this] { cycleRunning = false; });
    if (!ok) {
        recordFailure(error);
        return;
    }
    log(QStringLiteral("LLM report request completed successfully."));
    // The service's words reach the state and the e-mail: whatever of ours it echoes goes.
    const QStringList secrets = secretTexts();
    const QString report = PeerText::redacted(llm_report, secrets);
    const QString raw_response = PeerText::redacted(llm_raw_response, secrets);

    // All outcome keys share the cycle's start time. The reply's arrival time is stored nowhere.
    const QString time = cycle_time.toString(Qt::ISODateWithMs);
    QVariantMap state{{QStringLiteral("AiReportLastRunUtc"), time},
                      {QStringLiteral("AiReportLastLlmUtc"), time},
                      {QStringLiteral("AiReportLastLlmRawResponse"), raw_response},
                      {QStringLiteral("AiReportLastLlmReport"), report}};
    QString body;
    // With an analysis, the mail body is the plain-text alert rendered from the analysis in the
    // report language, and the language-model report is only stored. Without one, the mail body is
    // the cleaned language-model report.
    if (!analysis.isEmpty()) {
        state.insert(QStringLiteral("AiReportLastFullTechnicalReport"), MarkdownReport::renderMarkdownReport(analysis));
        body = PlainTextAlert::renderPlainTextAlert(analysis, language);
        state.insert(QStringLiteral("AiReportLastEmailAlert"), body);
    } else {
        body = ReportContentHelpers::cleanReportText(report);
    }

    // The state map travels by value and is persisted only in completeCycle. A cycle abandoned
    // during the e-mail therefore writes none of its outcome keys, including AiReportLastRunUtc.
    running.dismiss();
    startReportEmail(body, [this, state](bool sent, const QString &email_error) {
        completeCycle(state, sent, email_error);
    });
}

void SqlAiReportRunner::completeCycle(QVariantMap state, bool sent, const QString &email_error)
{
    const auto running = qScopeGuard([this] { cycleRunning = false; });
    // The e-mail time is the cycle's start time carried in the state, not the moment of sending.
    const QString time = state.value(QStringLiteral("AiReportLastLlmUtc")).toString();
    state.insert(QStringLiteral("AiReportLastEmailUtc"), time);
    const QString shown_error = PeerText::redacted(email_error, secretTexts());
    // A skipped e-mail arrives as sent, so it clears both error keys just as a delivery does.
    state.insert(QStringLiteral("AiReportLastEmailError"), sent ? QString() : shown_error);
    if (sent) {
        log(QStringLiteral("Report e-mail step completed successfully."));
        state.insert(QStringLiteral("AiReportIsolationLastError"), QString());
        persistState(state);
        log(QStringLiteral("Runner cycle completed successfully."));
        return;
    }
    // The report state is persisted before the failure is recorded. The run time and the
    // language-model report are kept, and the run anchor advances, even when the mail fails.
    persistState(state);
    recordFailure(QStringLiteral("Report e-mail send failed. %1").arg(shown_error));
}

// ---- language model and e-mail -------------------------------------------------------

LlmPrompt::Inputs SqlAiReportRunner::llmInputs(const QString &context_text, const QString &tag_context_text,
                                               bool isolation) const
{
    LlmPrompt::Inputs inputs;
    inputs.connectionName = protocolData.name;
    inputs.settings = protocolData.customData;
    inputs.contextText = context_text;
    inputs.tagContextText = tag_context_text;
    inputs.isolationForest = isolation;
    // The prompt's time is taken when the inputs are built, not the cycle's start time.
    inputs.now = currentUtc();
    return inputs;
}

QString SqlAiReportRunner::buildLlmPrompt(const QString &context_text, const QString &tag_context_text,
                                          bool isolation) const
{
    return LlmPrompt::buildLlmPrompt(llmInputs(context_text, tag_context_text, isolation));
}

bool SqlAiReportRunner::requestLlmReport(const QString &context_text, const QString &tag_context_text, bool isolation,
                                         LlmDone done, QString *error)
{
    // It is cleared so that a true return always leaves it empty.
    error->clear();
    const QString url = protocolData.customData.value(QStringLiteral("AiApiUrl")).toString().trimmed();
    const QString key = protocolData.customData.value(QStringLiteral("AiApiKey")).toString().trimmed();
    log(QStringLiteral("Preparing LLM request to '%1'.").arg(LlmReportRequest::displayUrl(url)));
    if (!url.isEmpty() && !key.isEmpty() && LlmReportRequest::chooseDialect(url) == LlmReportRequest::Dialect::Gemini)
        log(QStringLiteral("Using Gemini API key header: X-goog-api-key."));

    const LlmPrompt::Inputs inputs = llmInputs(context_text, tag_context_text, isolation);
    // Deleting an earlier request disconnects its signals, so its finished and abandoned handlers
    // never run.
    delete llmRequest;
    llmRequest = new LlmReportRequest(this);
    llmRequest->setTimeoutMs(llmTimeoutMs);
    // The handlers capture their own request. They clear llmRequest only while it still points
    // there, so a newer request is never dropped.
    LlmReportRequest *request = llmRequest;
    connect(request, &LlmReportRequest::finished, this,
            [this, request, done = std::move(done)](bool ok, const QString &report, const QString &raw,
                                                    const QString &request_error) {
                // The handler runs inside the request's own signal, so deleteLater is used rather
                // than delete.
                request->deleteLater();
                if (llmRequest == request)
                    llmRequest = nullptr;
                done(ok, report, raw, request_error);
            });
    // An abandoned request never calls done. This handler is then the only place that ends the
    // cycle, and it persists nothing.
    connect(request, &LlmReportRequest::abandoned, this, [this, request] {
        log(QStringLiteral("Runner cycle abandoned: the connection was released while waiting for the language model."));
        if (llmRequest == request)
            llmRequest = nullptr;
        request->deleteLater();
        cycleRunning = false;
    });
    // A request that failed to start has no signal pending, so it is deleted at once. start has
    // set the error.
    if (!request->start(inputs, error)) {
        delete request;
        llmRequest = nullptr;
        return false;
    }
    return true;
}

// These three statics forward unchanged to LlmReportRequest and ReportEmail, so they need no
// runner's data.
bool SqlAiReportRunner::extractReportText(const QByteArray &body, QString *report, QString *error)
{
    return LlmReportRequest::extractReportText(body, report, error);
}

QString SqlAiReportRunner::extractJsonText(const QJsonValue &value)
{
    return LlmReportRequest::extractJsonText(value);
}

QStringList SqlAiReportRunner::parseRecipients(const QString &text)
{
    return ReportEmail::parseRecipients(text);
}

bool SqlAiReportRunner::sendReportEmail(const QString &report_text, QString *error)
{
    // The blocking form: the whole SMTP dialogue runs on the calling thread.
    return ReportEmail::sendReportEmail(protocolData.customData, protocolData.name, report_text,
                                        [this](const QString &line) { log(line); }, error);
}

void SqlAiReportRunner::startReportEmail(const QString &report_text, EmailDone done)
{
    ReportEmail::Delivery delivery;
    QString error;
    // Settings are read and progress logged here on the runner's thread. Skip and Fail call done
    // at once, before this method returns.
    switch (ReportEmail::prepareReportEmail(protocolData.customData, protocolData.name, report_text,
                                            [this](const QString &line) { log(line); }, &delivery, &error)) {
    case ReportEmail::Step::Skip:
        done(true, QString());
        return;
    case ReportEmail::Step::Fail:
        done(false, error);
        return;
    case ReportEmail::Step::Send:
        break;
    }
    // The runner's limits replace whatever limits prepareReportEmail set.
    delivery.smtp.limits = emailLimits;
    // A child of the runner: when the runner goes, so does the watcher, and the outcome of a
    // dialogue still under way is dropped.
    auto *watcher = new QFutureWatcher<DeliveryOutcome>(this);
    // deleteLater defers the deletion, so the result is still read from a live watcher.
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        const DeliveryOutcome outcome = watcher->result();
        done(outcome.sent, outcome.error);
    });
    // The pool lambda owns its moved copy of the delivery and never touches the runner. A runner
    // that goes first only loses the watcher and, with it, the outcome.
    watcher->setFuture(QtConcurrent::run(workPool(), [delivery = std::move(delivery)] {
        DeliveryOutcome outcome;
        outcome.sent = SmtpClient::sendSmtpMail(delivery.smtp, delivery.subject, delivery.body, &outcome.error);
        return outcome;
    }));
}

// SqlAiReportRunner::runCycle: one report cycle, from the due checks to the e-mail. Kept
// apart from the runner's services (SqlAiReportRunner.cpp), which it calls step by step.
//
// The cycle runs in three parts on the runner's thread: runCycle up to the language-model
// request, which it posts and leaves; finishCycle when the reply is in, up to the e-mail,
// whose SMTP dialogue it hands to a pool thread; completeCycle when the dialogue is over. The
// thread is free in between, so the connection may change, disconnect or be released
// meanwhile; a released connection abandons the cycle (the request and the e-mail's watcher
// are children of the runner and go with it), and cycleRunning stays set until the cycle
// really ends, so no second cycle starts in between.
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
#include "MarkdownReport.h"
#include "PeerText.h"
#include "PlainTextAlert.h"
#include "ReportArtifacts.h"
#include "ReportContentHelpers.h"
#include "ReportEmail.h"
#include "ReportTexts.h"

namespace {

const QString kTrainScript = QStringLiteral("isolation_forest_train.py");
const QString kAnalyzeScript = QStringLiteral("isolation_forest_analyze.py");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The threads that hold SMTP dialogues, apart from Qt's global pool so that slow mail
// servers never hold up other pool work. Never destroyed: a dialogue still under way when the
// program ends must not hold up its exit.
QThreadPool *deliveryPool()
{
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(4);
        created->setObjectName(QStringLiteral("ReportEmailPool"));
        return created;
    }();
    return pool;
}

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
    char piece[4096];
    for (qint64 read = 0; (read = file.read(piece, sizeof piece)) > 0;) {
        for (qint64 i = 0; i < read; ++i) {
            if (uchar(piece[i]) >= 0x80 || !QChar::isSpace(uchar(piece[i])))
                return true;
        }
    }
    return false;
}

} // namespace

void SqlAiReportRunner::runCycle(bool force)
{
    if (!isEnabled() || cycleRunning)
        return;
    cycleRunning = true;
    // Cleared on every way out, unless the language-model request takes the cycle over.
    auto running = qScopeGuard([this] { cycleRunning = false; });

    const QVariantMap settings = protocolData.customData;
    const bool isolation = settings.value(QStringLiteral("AiReportIsolationForestEnabled")).toBool();
    const QDateTime now = currentUtc();
    log(QStringLiteral("Runner cycle started at %1 (force=%2).")
            .arg(now.toString(Qt::ISODateWithMs), boolText(force)));

    bool train_due = isolation && isTrainingDue(settings, now, force);
    const bool report_due = isReportDue(settings, now, force);
    if (!train_due && !report_due) {
        log(QStringLiteral("No training/report task is due in this cycle."));
        return;
    }
    log(QStringLiteral("Cycle due-check: train=%1 report=%2").arg(boolText(train_due), boolText(report_due)));

    if (selectedTags().isEmpty()) {
        recordFailure(QStringLiteral("No tags were selected for AI report analysis."));
        return;
    }

    QString train_script;
    QString analyze_script;
    if (isolation) {
        train_script = ReportArtifacts::findAiReportScript(kTrainScript);
        analyze_script = ReportArtifacts::findAiReportScript(kAnalyzeScript);
        if (train_script.isEmpty() || analyze_script.isEmpty()) {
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
    const QString dataset_path = dir.absoluteFilePath(QStringLiteral("dataset_latest.json"));
    const QString analysis_path = dir.absoluteFilePath(QStringLiteral("analysis_latest.json"));
    const QString model_path = modelPath(settings, folder);

    log(QStringLiteral("Exporting SQL dataset for AI analysis."));
    QString error;
    if (!exportDataset(dataset_path, &error)) {
        recordFailure(error);
        return;
    }
    log(QStringLiteral("Dataset export finished: %1").arg(dataset_path));
    if (!holdsText(dataset_path)) {
        recordFailure(QStringLiteral("Dataset export succeeded but dataset file is empty: %1").arg(dataset_path));
        return;
    }

    if (train_due && !trainModel(train_script, dataset_path, model_path, now, &error)) {
        recordFailure(error);
        return;
    }

    QString report_data;
    if (!isolation) {
        // The dataset itself goes to the language model, which takes only so much.
        const qint64 size = QFileInfo(dataset_path).size();
        if (size > rawDatasetLimitBytes) {
            recordFailure(QStringLiteral("Dataset is too large to send to the language model without the isolation "
                                         "forest: %1 bytes, at most %2. Turn on the isolation forest or shorten the "
                                         "report window (AiReportPastDataDays).")
                              .arg(size)
                              .arg(rawDatasetLimitBytes));
            return;
        }
        QFile file(dataset_path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            report_data = QString::fromUtf8(file.read(rawDatasetLimitBytes)).trimmed();
        log(QStringLiteral("Using raw dataset context for LLM request because isolation forest is disabled."));
    } else if (!report_due) {
        persistState({{QStringLiteral("AiReportIsolationLastError"), QString()}});
        log(QStringLiteral("Cycle completed after training; report generation not due."));
        return;
    } else {
        if (!QFileInfo::exists(model_path) && !trainModel(train_script, dataset_path, model_path, now, &error)) {
            recordFailure(QStringLiteral("Could not bootstrap model before report run. %1").arg(error));
            return;
        }
        if (!analyzeDataset(analyze_script, dataset_path, model_path, analysis_path, now, &report_data, &error)) {
            recordFailure(error);
            return;
        }
        log(QStringLiteral("Anomaly analysis step completed."));
    }

    const QString tag_context =
        QString::fromUtf8(QJsonDocument(buildTagContextJson()).toJson(QJsonDocument::Compact));
    QJsonObject analysis;
    if (isolation) {
        QJsonParseError parse_error;
        const QJsonDocument document = QJsonDocument::fromJson(report_data.toUtf8(), &parse_error);
        if (parse_error.error == QJsonParseError::NoError && document.isObject())
            analysis = document.object();
    }
    const QString language = ReportTexts::canonicalReportLanguage(
        settings.value(QStringLiteral("AiReportLanguage"), QStringLiteral("English")).toString());

    const bool posted = requestLlmReport(
        report_data, tag_context, isolation,
        [this, now, language, analysis](bool ok, const QString &report, const QString &raw, const QString &llm_error) {
            finishCycle(ok, report, raw, llm_error, now, language, analysis);
        },
        &error);
    if (!posted) {
        recordFailure(error);
        return;
    }
    running.dismiss();
}

void SqlAiReportRunner::finishCycle(bool ok, const QString &llm_report, const QString &llm_raw_response,
                                    const QString &error, const QDateTime &cycle_time, const QString &language,
                                    const QJsonObject &analysis)
{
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

    const QString time = cycle_time.toString(Qt::ISODateWithMs);
    QVariantMap state{{QStringLiteral("AiReportLastRunUtc"), time},
                      {QStringLiteral("AiReportLastLlmUtc"), time},
                      {QStringLiteral("AiReportLastLlmRawResponse"), raw_response},
                      {QStringLiteral("AiReportLastLlmReport"), report}};
    QString body;
    if (!analysis.isEmpty()) {
        state.insert(QStringLiteral("AiReportLastFullTechnicalReport"), MarkdownReport::renderMarkdownReport(analysis));
        body = PlainTextAlert::renderPlainTextAlert(analysis, language);
        state.insert(QStringLiteral("AiReportLastEmailAlert"), body);
    } else {
        body = ReportContentHelpers::cleanReportText(report);
    }

    running.dismiss();
    startReportEmail(body, [this, state](bool sent, const QString &email_error) {
        completeCycle(state, sent, email_error);
    });
}

void SqlAiReportRunner::completeCycle(QVariantMap state, bool sent, const QString &email_error)
{
    const auto running = qScopeGuard([this] { cycleRunning = false; });
    const QString time = state.value(QStringLiteral("AiReportLastLlmUtc")).toString();
    state.insert(QStringLiteral("AiReportLastEmailUtc"), time);
    const QString shown_error = PeerText::redacted(email_error, secretTexts());
    state.insert(QStringLiteral("AiReportLastEmailError"), sent ? QString() : shown_error);
    if (sent) {
        log(QStringLiteral("Report e-mail step completed successfully."));
        state.insert(QStringLiteral("AiReportIsolationLastError"), QString());
        persistState(state);
        log(QStringLiteral("Runner cycle completed successfully."));
        return;
    }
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
    error->clear();
    const QString url = protocolData.customData.value(QStringLiteral("AiApiUrl")).toString().trimmed();
    const QString key = protocolData.customData.value(QStringLiteral("AiApiKey")).toString().trimmed();
    log(QStringLiteral("Preparing LLM request to '%1'.").arg(LlmReportRequest::displayUrl(url)));
    if (!url.isEmpty() && !key.isEmpty() && LlmReportRequest::chooseDialect(url) == LlmReportRequest::Dialect::Gemini)
        log(QStringLiteral("Using Gemini API key header: X-goog-api-key."));

    const LlmPrompt::Inputs inputs = llmInputs(context_text, tag_context_text, isolation);
    delete llmRequest;
    llmRequest = new LlmReportRequest(this);
    llmRequest->setTimeoutMs(llmTimeoutMs);
    LlmReportRequest *request = llmRequest;
    connect(request, &LlmReportRequest::finished, this,
            [this, request, done = std::move(done)](bool ok, const QString &report, const QString &raw,
                                                    const QString &request_error) {
                request->deleteLater();
                if (llmRequest == request)
                    llmRequest = nullptr;
                done(ok, report, raw, request_error);
            });
    connect(request, &LlmReportRequest::abandoned, this, [this, request] {
        log(QStringLiteral("Runner cycle abandoned: the connection was released while waiting for the language model."));
        if (llmRequest == request)
            llmRequest = nullptr;
        request->deleteLater();
        cycleRunning = false;
    });
    if (!request->start(inputs, error)) {
        delete request;
        llmRequest = nullptr;
        return false;
    }
    return true;
}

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
    return ReportEmail::sendReportEmail(protocolData.customData, protocolData.name, report_text,
                                        [this](const QString &line) { log(line); }, error);
}

void SqlAiReportRunner::startReportEmail(const QString &report_text, EmailDone done)
{
    ReportEmail::Delivery delivery;
    QString error;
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
    delivery.smtp.limits = emailLimits;
    // A child of the runner: when the runner goes, so does the watcher, and the outcome of a
    // dialogue still under way is dropped.
    auto *watcher = new QFutureWatcher<DeliveryOutcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        const DeliveryOutcome outcome = watcher->result();
        done(outcome.sent, outcome.error);
    });
    watcher->setFuture(QtConcurrent::run(deliveryPool(), [delivery = std::move(delivery)] {
        DeliveryOutcome outcome;
        outcome.sent = SmtpClient::sendSmtpMail(delivery.smtp, delivery.subject, delivery.body, &outcome.error);
        return outcome;
    }));
}

// SqlAiReportRunner::runCycle: one report cycle, from the due checks to the e-mail. Kept
// apart from the runner's services (SqlAiReportRunner.cpp), which it calls step by step.
#include "SqlAiReportRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedValueRollback>

#include "ReportArtifacts.h"
#include "ReportContentHelpers.h"

namespace {

const QString kTrainScript = QStringLiteral("isolation_forest_train.py");
const QString kAnalyzeScript = QStringLiteral("isolation_forest_analyze.py");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

void SqlAiReportRunner::runCycle(bool force)
{
    if (!isEnabled() || cycleRunning)
        return;
    const QScopedValueRollback<bool> running(cycleRunning, true);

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
    QString dataset_text;
    {
        QFile file(dataset_path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            dataset_text = QString::fromUtf8(file.readAll()).trimmed();
    }
    if (dataset_text.isEmpty()) {
        recordFailure(QStringLiteral("Dataset export succeeded but dataset file is empty: %1").arg(dataset_path));
        return;
    }

    if (train_due && !trainModel(train_script, dataset_path, model_path, now, &error)) {
        recordFailure(error);
        return;
    }

    QString report_data;
    if (!isolation) {
        report_data = dataset_text;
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

    // Language-model report, renderings and e-mail: not built yet.
    recordFailure(QStringLiteral("The language-model report step is not available."));
}

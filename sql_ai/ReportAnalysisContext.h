// The deterministic report context: counts, time window, severity, classification, key
// evidence and interpretation of one isolation-forest run, computed from the analysis output
// alone. All its texts are English; only "reportLanguage" carries the language.
// Thread: pure functions without state, callable from any thread.
#pragma once

#include "ReportContentHelpers.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ReportAnalysisContext {

QJsonObject buildDeterministicReportContext(const QJsonObject &analysis, const QString &language);
// Key-evidence lines from "method", "samplesAnalyzed", "totalAnomalies", "anomaliesByTag",
// "classification" and "duplicateTimestampNote" of the context built so far.
QStringList buildIsolationForestSummary(const QJsonObject &context);
QString classifyAnomalies(const QJsonArray &anomalies);
// Sorted distinct names from the analysis output's "tags", the per-tag counts and the anomalies.
QStringList affectedTagNames(const QJsonArray &anomalies, const QJsonObject &anomaliesByTag,
                             const QJsonObject &analysis);
QString overallSeverity(const QJsonArray &anomalies);
// The value ranges of the listed anomalies per tag, each replaced by the range the analysis
// gives over all the tag's anomalies ("anomalyRangesByTag": tag to "lowest" and "highest")
// where it gives one: the list may hold only a tag's strongest anomalies.
ReportContentHelpers::TagValueStatsHash anomalyRanges(const QJsonArray &anomalies, const QJsonObject &analysis);
// The tags the analysis did not score, sorted, each with its reason ("unscoredTags",
// "unscoredReasons"; an empty reason when it gives none).
QList<QPair<QString, QString>> unanalysedTags(const QJsonObject &analysis);

// What both executive alerts read: the context for the canonical language, the value ranges
// of its anomalies, the affected tag names and each one's anomaly count (the analysis's own
// per-tag count when it lists fewer anomalies than it found).
struct AlertInputs
{
    QString language;
    QJsonObject context;
    ReportContentHelpers::TagValueStatsHash ranges;
    QStringList affected;
    QHash<QString, int> counts;
    QString classification;
    QString severity;
    QList<QPair<QString, QString>> unanalysed;
};
AlertInputs buildAlertInputs(const QJsonObject &analysis, const QString &language);

} // namespace ReportAnalysisContext

/*
 * Builds the nine-section Markdown technical report from the report context that
 * ReportAnalysisContext derives from the analysis object; no language is passed.
 * renderMarkdownReport asks for that context once and then appends each section in a fixed order,
 * reading counts, the tag list, evidence lines, anomaly rows, the window, the severity and the
 * classification from it. correlationParagraph picks the text of section 5 by classification, and
 * anomalyRow renders one table row with every cell escaped. Sections 6 to 8 are fixed text. The
 * result is trimmed, so it ends with the classification and has no trailing newline.
 */
#include "MarkdownReport.h"

#include "ReportAnalysisContext.h"
#include "ReportContentHelpers.h"
#include "ReportValueText.h"

#include <QJsonArray>

namespace MarkdownReport {

namespace {

// Compares the classification by exact string against the names that ReportAnalysisContext
// produces. Any other value, such as "Single-Tag Statistical Anomaly" or "Possible Process
// Disturbance", gets the fallback paragraph. Each paragraph ends with a blank line so the next
// heading starts its own block.
QString correlationParagraph(const QString &classification)
{
    if (classification == QLatin1String("Synchronized Multi-Tag Anomaly"))
        return QStringLiteral(
            "Correlation is high because anomalies occur across two or more tags at the same timestamp. "
            "Identical timestamps across multiple readings may suggest a telemetry or timestamping issue, but "
            "a real process disturbance also requires verification.\n\n");
    if (classification == QLatin1String("Clustered Time-Window Anomaly"))
        return QStringLiteral(
            "Anomalies are clustered in time but are not all synchronized to the exact same timestamp. This "
            "could suggest a short process disturbance, buffered ingestion behavior, or communication timing "
            "effects.\n\n");
    return QStringLiteral(
        "No synchronized multi-tag anomaly was detected from the provided anomaly records. Correlation with "
        "process logs and equipment state is still required before interpreting root cause.\n\n");
}

// A key missing from the anomaly object reads as an empty string, so the row keeps all five
// columns. Every cell goes through escapeMarkdownTableCell before substitution.
QString anomalyRow(const QJsonObject &anomaly)
{
    using ReportContentHelpers::escapeMarkdownTableCell;
    // All cells are substituted in one pass, so a "%n" inside a value is never replaced.
    return QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
        .arg(escapeMarkdownTableCell(anomaly.value(QLatin1String("tag")).toString()),
             escapeMarkdownTableCell(ReportValueText::valueText(anomaly.value(QLatin1String("value")))),
             escapeMarkdownTableCell(ReportValueText::scoreText(anomaly.value(QLatin1String("score")))),
             escapeMarkdownTableCell(anomaly.value(QLatin1String("severity")).toString()),
             escapeMarkdownTableCell(anomaly.value(QLatin1String("timestamp")).toString()));
}

} // namespace

QString renderMarkdownReport(const QJsonObject &analysis)
{
    // The context is computed once and read by both lambdas. For text, a missing key yields an
    // empty string, while integer passes the value through ReportValueText::wholeNumber before
    // printing it.
    const QJsonObject context = ReportAnalysisContext::buildDeterministicReportContext(analysis, QString());
    const auto text = [&context](const char *key) { return context.value(QLatin1String(key)).toString(); };
    const auto integer = [&context](const char *key) {
        return QString::number(ReportValueText::wholeNumber(context.value(QLatin1String(key))));
    };

    QString report;
    report += QLatin1String("# Quenderfall Anomaly Report\n\n");
    report += QLatin1String("## 1. Executive Summary\n");
    // Example: method "Isolation Forest", 4 anomalies and 1000 samples give "Isolation Forest
    // detected 4 anomalous sample(s) out of 1000 analyzed sample(s). " followed by the
    // interpretation sentence for the classification.
    report += QStringLiteral("%1 detected %2 anomalous sample(s) out of %3 analyzed sample(s). %4\n\n")
                  .arg(text("method"), integer("totalAnomalies"), integer("samplesAnalyzed"),
                       text("interpretation"));

    report += QLatin1String("## 2. Detection Metadata\n");
    report += QStringLiteral("- Detection method: %1\n").arg(text("method"));
    report += QStringLiteral("- Samples analyzed: %1\n").arg(integer("samplesAnalyzed"));
    report += QStringLiteral("- Total anomalies: %1\n").arg(integer("totalAnomalies"));
    // The context's affectedTags list is already sorted and free of empty names, so it is joined
    // as it stands; an empty list prints "None reported".
    QStringList affected;
    for (const QJsonValue &tag : context.value(QLatin1String("affectedTags")).toArray())
        affected.append(tag.toString());
    report += QStringLiteral("- Affected tags: %1\n")
                  .arg(affected.isEmpty() ? QStringLiteral("None reported") : affected.join(QLatin1String(", ")));
    report += QStringLiteral("- Timestamp or time window: %1\n").arg(text("timestampWindow"));
    report += QStringLiteral("- Overall severity: %1\n\n").arg(text("overallSeverity"));

    report += QLatin1String("## 3. Key Evidence\n");
    const QJsonArray evidence = context.value(QLatin1String("keyEvidence")).toArray();
    // When there is no evidence the placeholder bullet is printed and the loop below adds nothing.
    if (evidence.isEmpty())
        report += QLatin1String("- No objective anomaly evidence was provided.\n");
    for (const QJsonValue &line : evidence)
        report += QStringLiteral("- %1\n").arg(line.toString());
    report += QLatin1Char('\n');

    report += QLatin1String("## 4. Detected Anomalies\n");
    report += QLatin1String("| tag | value | anomaly score | severity | timestamp |\n");
    report += QLatin1String("| --- | --- | --- | --- | --- |\n");
    const QJsonArray anomalies = context.value(QLatin1String("anomalies")).toArray();
    // The placeholder row keeps five cells so the table stays well-formed with no data.
    if (anomalies.isEmpty())
        report += QLatin1String("| None reported |  |  |  |  |\n");
    // Rows follow the order of the context's anomalies array, which is the order
    // buildAnomalySummary returned.
    for (const QJsonValue &anomaly : anomalies)
        report += anomalyRow(anomaly.toObject());
    report += QLatin1Char('\n');

    report += QLatin1String("## 5. Correlation Analysis\n");
    // The classification drives both this paragraph and section 9, so both always agree.
    report += correlationParagraph(text("classification"));

    report += QLatin1String(
        "## 6. Possible Explanations\n"
        "- Telemetry/data acquisition issue: one possible explanation is timestamp precision loss, buffering, "
        "duplicated writes, or ingestion behavior.\n"
        "- Communication/network issue: packet delays, reconnect behavior, or buffered delivery could suggest "
        "clustered or repeated readings.\n"
        "- Real process disturbance: the readings may indicate a process event, but this is not confirmed by "
        "the anomaly data alone.\n"
        "- Sensor/electrical noise: repeated or isolated outliers could suggest wiring, grounding, shielding, or "
        "calibration issues that require verification.\n\n");

    report += QLatin1String("## 7. Recommended Actions\n");
    // Fixed, language-independent steps, each written as one bullet.
    static const char *const actions[] = {
        "Review available control-system, telemetry, broker, historian, and database logs around the detected "
        "timestamp or time window.",
        "Verify timestamp generation, buffering, duplicate writes, and ingestion behavior.",
        "Compare with process alarms, valve states, pump status, and operator actions.",
        "Inspect wiring, grounding, shielding, and sensor calibration if the pattern repeats.",
    };
    for (const char *action : actions)
        report += QStringLiteral("- %1\n").arg(QLatin1String(action));
    report += QLatin1Char('\n');

    report += QLatin1String("## 8. Confidence and Limitations\n");
    report += QLatin1String(
        "Isolation Forest detects statistical deviations but does not identify root cause by itself. The data "
        "alone is not enough to confirm the root cause. Root cause requires correlation with logs, process "
        "context, alarm history, operator actions, and equipment state.\n\n");
    report += QLatin1String("## 9. Final Classification\n");
    // If the classification is empty, the report would end with "## 9. Final Classification\n";
    // trimmed() then removes that last newline as well as any other trailing whitespace.
    report += text("classification");
    return report.trimmed();
}

} // namespace MarkdownReport

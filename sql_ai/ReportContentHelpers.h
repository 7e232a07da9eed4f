// Reading the isolation-forest analysis output, ranking and labelling its anomalies,
// formatting numbers and times, and cleaning model text for plain e-mail.
// Thread: pure functions without state, callable from any thread.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ReportContentHelpers {

// Per-tag count of entries and the range of their numeric "value" members.
struct TagValueStats
{
    int count = 0;
    double min = 0.0;
    double max = 0.0;
    bool hasValue = false;
};
using TagValueStatsHash = QHash<QString, TagValueStats>;

// C locale, general format, 12 significant digits ("12.5", "-0.0731", "1e-05").
QString formatReportNumber(double value);
// "Critical" at or below -0.05, "Moderate" at or below -0.02, else "Low".
QString severityForScore(double score);
// ISO 8601 with or without milliseconds, converted to UTC; invalid when unparsable.
QDateTime parseUtcTimestamp(const QString &text);
// "|" becomes "\|", line feeds become blanks, then trimmed.
QString escapeMarkdownTableCell(QString text);
// Trimmed text of the first key holding a non-blank string; else the fallback unchanged.
QString firstNonEmptyString(const QJsonObject &object, const QStringList &keys,
                            const QString &fallback);
// First key holding a number (whole 32-bit value, else 0; ends the walk) or a string
// holding a base-10 integer; 0 when no key qualifies.
int firstIntValue(const QJsonObject &object, const QStringList &keys);
// Actual column name of the first candidate present in the lower-cased column map.
QString firstMatchingColumn(const QHash<QString, QString> &columns, const QStringList &candidates);
TagValueStatsHash buildTagValueStats(const QJsonArray &entries);
bool anomalyScoreLess(const QJsonObject &a, const QJsonObject &b);
// Normalised anomalies ("tag", "timestamp", "value", "score", "severity"), lowest score first.
QJsonArray buildAnomalySummary(const QJsonObject &analysis);
// True when two anomalies share the same non-empty tag and non-empty timestamp text.
bool groupAnomaliesByTimestamp(const QJsonArray &anomalies);
// Strips code fences, bold marks, back-ticks, table bars, heading hashes and "* " bullets.
QString cleanReportText(QString text);

} // namespace ReportContentHelpers

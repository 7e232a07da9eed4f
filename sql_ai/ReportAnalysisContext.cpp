/*
 * Derives from the raw analysis object the JSON context both report renderers read. This covers
 * the summarised anomaly list, per-tag counts, sorted affected tag names, value ranges, the
 * timestamp window, overall severity, classification and evidence lines.
 * buildDeterministicReportContext computes these in order and stores several of them under two
 * keys each. buildIsolationForestSummary then reads back the partly built context to form the
 * evidence, so its input keys must be inserted first. buildAlertInputs builds that context and
 * adds what the plain-text alert needs: recomputed ranges, unanalysed tags with reasons, affected
 * names and counts per tag.
 */
#include "ReportAnalysisContext.h"

#include "ReportContentHelpers.h"
#include "ReportTexts.h"
#include "ReportValueText.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace ReportAnalysisContext {

namespace {

using namespace ReportContentHelpers;
using ReportValueText::wholeNumber;

// These names are compared as exact strings here and in the Markdown and plain-text renderers, so
// changing any text breaks those matches.
const QString kSynchronized = QStringLiteral("Synchronized Multi-Tag Anomaly");
const QString kProcessDisturbance = QStringLiteral("Possible Process Disturbance");
const QString kSingleTag = QStringLiteral("Single-Tag Statistical Anomaly");
const QString kClustered = QStringLiteral("Clustered Time-Window Anomaly");
// Timestamps up to 900 seconds (15 minutes) apart still count as one cluster.
constexpr qint64 kClusterWindowSeconds = 900;

// A missing or non-string member yields an empty string.
QString trimmedMember(const QJsonObject &object, QLatin1String key)
{
    return object.value(key).toString().trimmed();
}

// True when at least one timestamp carries two or more distinct tags.
bool someTimestampHasTwoTags(const QHash<QString, QSet<QString>> &tags_by_timestamp)
{
    return std::any_of(tags_by_timestamp.cbegin(), tags_by_timestamp.cend(),
                       [](const QSet<QString> &tags) { return tags.size() >= 2; });
}

// Distinct non-empty timestamps are sorted as strings, so the order is chronological only when all
// timestamps share one fixed-width format. Example: "t2", "t1", "t2" give "t1 to t2"; a single
// distinct value is returned alone, and none gives "Not provided".
QString timestampWindow(const QJsonArray &anomalies)
{
    QSet<QString> distinct;
    for (const QJsonValue &anomaly : anomalies) {
        const QString timestamp = trimmedMember(anomaly.toObject(), QLatin1String("timestamp"));
        if (!timestamp.isEmpty())
            distinct.insert(timestamp);
    }
    if (distinct.isEmpty())
        return QStringLiteral("Not provided");
    QStringList sorted(distinct.cbegin(), distinct.cend());
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() == 1)
        return sorted.first();
    return QStringLiteral("%1 to %2").arg(sorted.first(), sorted.last());
}

// "Possible Process Disturbance" and any unknown classification share the general sentence.
QString interpretationFor(const QString &classification)
{
    if (classification == kSynchronized)
        return QStringLiteral("Multiple tags produced anomalous readings at the same timestamp. This may "
                              "indicate a real process event or a telemetry/data acquisition issue, and the "
                              "data alone is not enough to confirm the root cause.");
    if (classification == kSingleTag)
        return QStringLiteral("The anomaly is limited to one tag. This could suggest a localized process "
                              "change, sensor behavior, or data quality issue that requires verification.");
    if (classification == kClustered)
        return QStringLiteral("Anomalies are grouped within a time window. This may indicate a short process "
                              "disturbance, communication issue, or buffered data behavior.");
    return QStringLiteral("The anomaly pattern requires verification with process context, logs, and "
                          "equipment state before any root cause can be confirmed.");
}

} // namespace

QJsonObject buildDeterministicReportContext(const QJsonObject &analysis, const QString &language)
{
    const QJsonArray anomalies = buildAnomalySummary(analysis);

    // A non-empty anomaliesByTag from the analysis is used as it stands. Only when it is missing
    // or empty are counts rebuilt from the summary list, skipping tags that are blank after
    // trimming. Example: tags A, A, B give {A: 2, B: 1}.
    QJsonObject by_tag = analysis.value(QLatin1String("anomaliesByTag")).toObject();
    if (by_tag.isEmpty()) {
        QHash<QString, int> counts;
        for (const QJsonValue &anomaly : anomalies) {
            const QString tag = trimmedMember(anomaly.toObject(), QLatin1String("tag"));
            if (!tag.isEmpty())
                ++counts[tag];
        }
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            by_tag.insert(it.key(), it.value());
    }

    const QStringList affected = affectedTagNames(anomalies, by_tag, analysis);
    const TagValueStatsHash ranges = anomalyRanges(anomalies, analysis);

    QJsonObject context;
    // The method is the first non-empty of "method" and "detectionMethod", with "Isolation Forest"
    // passed as the fallback.
    context.insert(QStringLiteral("method"),
                   firstNonEmptyString(analysis, {QStringLiteral("method"), QStringLiteral("detectionMethod")},
                                       QStringLiteral("Isolation Forest")));
    context.insert(QStringLiteral("reportLanguage"), ReportTexts::canonicalReportLanguage(language));
    context.insert(QStringLiteral("samplesAnalyzed"),
                   firstIntValue(analysis, {QStringLiteral("samplesAnalyzed"), QStringLiteral("sampleCount")}));
    // The analysis may list only its strongest anomalies: its own count, when larger, is the
    // number found.
    const int declared = firstIntValue(analysis, {QStringLiteral("anomaliesDetected"), QStringLiteral("anomalyCount")});
    context.insert(QStringLiteral("totalAnomalies"),
                   anomalies.isEmpty() ? declared : std::max(int(anomalies.size()), declared));
    context.insert(QStringLiteral("affectedTags"), QJsonArray::fromStringList(affected));
    context.insert(QStringLiteral("affectedTagCount"), int(affected.size()));
    context.insert(QStringLiteral("anomalies"), anomalies);
    QJsonArray top;
    // The first three summary entries, in list order, go under both "topAnomalies" and
    // "top3AnomaliesByScore".
    for (qsizetype i = 0; i < std::min<qsizetype>(3, anomalies.size()); ++i)
        top.append(anomalies.at(i));
    context.insert(QStringLiteral("topAnomalies"), top);
    context.insert(QStringLiteral("top3AnomaliesByScore"), top);
    context.insert(QStringLiteral("anomaliesByTag"), by_tag);
    context.insert(QStringLiteral("anomalyCountPerTag"), by_tag);

    // Each affected tag gets its count from the ranges, or the count of a default entry when it
    // has none. Min and max are numbers, or the text "not provided" when no value is known.
    QJsonObject tag_statistics;
    for (const QString &tag : affected) {
        const TagValueStats stats = ranges.value(tag);
        QJsonObject entry{{QStringLiteral("anomalyCount"), stats.count}};
        if (stats.hasValue) {
            entry.insert(QStringLiteral("min"), stats.min);
            entry.insert(QStringLiteral("max"), stats.max);
        } else {
            entry.insert(QStringLiteral("min"), QStringLiteral("not provided"));
            entry.insert(QStringLiteral("max"), QStringLiteral("not provided"));
        }
        tag_statistics.insert(tag, entry);
    }
    context.insert(QStringLiteral("tagStatistics"), tag_statistics);

    const QString window = timestampWindow(anomalies);
    context.insert(QStringLiteral("timestampWindow"), window);
    context.insert(QStringLiteral("timestampOrTimeWindow"), window);

    const QString severity = overallSeverity(anomalies);
    context.insert(QStringLiteral("overallSeverity"), severity);
    context.insert(QStringLiteral("severity"), severity);
    const QString classification = classifyAnomalies(anomalies);
    context.insert(QStringLiteral("classification"), classification);
    // The explanatory note is added only when groupAnomaliesByTimestamp returns true, and
    // buildIsolationForestSummary repeats it as an evidence line.
    const bool duplicate = groupAnomaliesByTimestamp(anomalies);
    context.insert(QStringLiteral("hasDuplicateTagTimestamp"), duplicate);
    if (duplicate)
        context.insert(QStringLiteral("duplicateTimestampNote"),
                       QStringLiteral("Multiple readings for the same tag share the same timestamp. This may "
                                      "indicate timestamp precision loss, buffering, duplicated writes, or "
                                      "ingestion behavior that requires verification."));

    // This must stay after the method, totals, anomaliesByTag, classification and note are
    // inserted, because the summary reads them from this same context.
    context.insert(QStringLiteral("keyEvidence"),
                   QJsonArray::fromStringList(buildIsolationForestSummary(context)));
    context.insert(QStringLiteral("interpretation"), interpretationFor(classification));
    return context;
}

// The first line is always present; a method that is not a string prints as "Isolation Forest".
// Per-tag entries are sorted as strings: {B: 1, A: 2} gives "Affected tags: A (2), B (1).". Only
// the synchronized and clustered classifications add a pattern line.
QStringList buildIsolationForestSummary(const QJsonObject &context)
{
    const QJsonValue method = context.value(QLatin1String("method"));
    QStringList lines;
    lines.append(QStringLiteral("%1 detected %2 anomalous sample(s) out of %3 analyzed sample(s).")
                     .arg(method.isString() ? method.toString() : QStringLiteral("Isolation Forest"),
                          QString::number(wholeNumber(context.value(QLatin1String("totalAnomalies")))),
                          QString::number(wholeNumber(context.value(QLatin1String("samplesAnalyzed"))))));

    const QJsonObject by_tag = context.value(QLatin1String("anomaliesByTag")).toObject();
    if (!by_tag.isEmpty()) {
        QStringList entries;
        for (auto it = by_tag.constBegin(); it != by_tag.constEnd(); ++it)
            entries.append(QStringLiteral("%1 (%2)").arg(it.key(), QString::number(wholeNumber(it.value()))));
        std::sort(entries.begin(), entries.end());
        lines.append(QStringLiteral("Affected tags: %1.").arg(entries.join(QLatin1String(", "))));
    }

    const QString classification = context.value(QLatin1String("classification")).toString();
    if (classification == kSynchronized)
        lines.append(QStringLiteral("Anomalies occurred across two or more tags at the same timestamp."));
    else if (classification == kClustered)
        lines.append(QStringLiteral("Anomaly timestamps are clustered in a time window rather than exactly identical."));

    const QString note = trimmedMember(context, QLatin1String("duplicateTimestampNote"));
    if (!note.isEmpty())
        lines.append(note);
    return lines;
}

// The checks run in order. Any timestamp shared by two distinct tags gives Synchronized; no tags
// gives Process Disturbance; one tag gives Single-Tag. Otherwise, when the lexically first and
// last timestamps both parse and lie at most 900 s apart, the result is Clustered. Example: tag A
// at 10:00:00 and tag B at 10:10:00 are 600 s apart, so Clustered. Unparsable timestamps, a single
// distinct timestamp or a wider span give Process Disturbance.
QString classifyAnomalies(const QJsonArray &anomalies)
{
    QSet<QString> tags;
    QSet<QString> timestamps;
    QHash<QString, QSet<QString>> tags_by_timestamp;
    for (const QJsonValue &anomaly : anomalies) {
        const QJsonObject object = anomaly.toObject();
        const QString tag = trimmedMember(object, QLatin1String("tag"));
        const QString timestamp = trimmedMember(object, QLatin1String("timestamp"));
        if (!tag.isEmpty())
            tags.insert(tag);
        if (!timestamp.isEmpty())
            timestamps.insert(timestamp);
        if (!tag.isEmpty() && !timestamp.isEmpty())
            tags_by_timestamp[timestamp].insert(tag);
    }
    if (someTimestampHasTwoTags(tags_by_timestamp))
        return kSynchronized;
    if (tags.isEmpty())
        return kProcessDisturbance;
    if (tags.size() == 1)
        return kSingleTag;
    if (timestamps.size() >= 2) {
        QStringList sorted(timestamps.cbegin(), timestamps.cend());
        std::sort(sorted.begin(), sorted.end());
        const QDateTime first = parseUtcTimestamp(sorted.first());
        const QDateTime last = parseUtcTimestamp(sorted.last());
        if (first.isValid() && last.isValid() && first.secsTo(last) <= kClusterWindowSeconds)
            return kClustered;
    }
    return kProcessDisturbance;
}

// Union of the analysis's "tags" entries (strings, or objects' "tag" or "name"), the keys of
// anomaliesByTag and the anomaly tags, trimmed. Empty names are dropped and the rest sorted, so a
// tag named in several places appears once.
QStringList affectedTagNames(const QJsonArray &anomalies, const QJsonObject &anomaliesByTag,
                             const QJsonObject &analysis)
{
    QSet<QString> names;
    for (const QJsonValue &element : analysis.value(QLatin1String("tags")).toArray()) {
        if (element.isString())
            names.insert(element.toString().trimmed());
        else if (element.isObject())
            names.insert(firstNonEmptyString(element.toObject(),
                                             {QStringLiteral("tag"), QStringLiteral("name")}, {}));
    }
    for (auto it = anomaliesByTag.constBegin(); it != anomaliesByTag.constEnd(); ++it)
        names.insert(it.key().trimmed());
    for (const QJsonValue &anomaly : anomalies)
        names.insert(trimmedMember(anomaly.toObject(), QLatin1String("tag")));
    names.remove(QString());

    QStringList sorted(names.cbegin(), names.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// An anomaly without a severity string is rated from its score, with 0.0 when the score is
// missing. High means three or more "Critical" anomalies or a timestamp shared by two tags. Medium
// means any tag with two anomalies or at least one Critical. Example: two Critical anomalies on
// different tags and timestamps give Medium. Untagged anomalies count toward Critical only.
QString overallSeverity(const QJsonArray &anomalies)
{
    int critical = 0;
    QHash<QString, int> per_tag;
    QHash<QString, QSet<QString>> tags_by_timestamp;
    for (const QJsonValue &anomaly : anomalies) {
        const QJsonObject object = anomaly.toObject();
        const QJsonValue severity = object.value(QLatin1String("severity"));
        const QString level = severity.isString()
                                  ? severity.toString()
                                  : severityForScore(object.value(QLatin1String("score")).toDouble(0.0));
        if (level == QLatin1String("Critical"))
            ++critical;
        const QString tag = trimmedMember(object, QLatin1String("tag"));
        if (tag.isEmpty())
            continue;
        ++per_tag[tag];
        const QString timestamp = trimmedMember(object, QLatin1String("timestamp"));
        if (!timestamp.isEmpty())
            tags_by_timestamp[timestamp].insert(tag);
    }
    if (critical >= 3 || someTimestampHasTwoTags(tags_by_timestamp))
        return QStringLiteral("High");
    if (std::any_of(per_tag.cbegin(), per_tag.cend(), [](int count) { return count >= 2; }) || critical >= 1)
        return QStringLiteral("Medium");
    return QStringLiteral("Low");
}

// Ranges start from the listed anomalies. A declared range overrides min and max only when both
// "lowest" and "highest" are numbers and the tag is not blank, and it keeps the computed count. A
// declared tag with no listed anomaly gets a default-constructed entry.
TagValueStatsHash anomalyRanges(const QJsonArray &anomalies, const QJsonObject &analysis)
{
    TagValueStatsHash ranges = buildTagValueStats(anomalies);
    const QJsonObject declared = analysis.value(QLatin1String("anomalyRangesByTag")).toObject();
    for (auto it = declared.constBegin(); it != declared.constEnd(); ++it) {
        const QJsonObject range = it.value().toObject();
        const QJsonValue lowest = range.value(QLatin1String("lowest"));
        const QJsonValue highest = range.value(QLatin1String("highest"));
        const QString tag = it.key().trimmed();
        if (tag.isEmpty() || !lowest.isDouble() || !highest.isDouble())
            continue;
        TagValueStats &stats = ranges[tag];
        stats.min = lowest.toDouble();
        stats.max = highest.toDouble();
        stats.hasValue = true;
    }
    return ranges;
}

// Names are trimmed, blank ones skipped, then sorted before removeDuplicates. Reasons are looked
// up by the trimmed name, so an untrimmed key in unscoredReasons is not found; a missing reason
// becomes an empty string.
QList<QPair<QString, QString>> unanalysedTags(const QJsonObject &analysis)
{
    const QJsonObject reasons = analysis.value(QLatin1String("unscoredReasons")).toObject();
    QStringList tags;
    for (const QJsonValue &tag : analysis.value(QLatin1String("unscoredTags")).toArray()) {
        const QString name = tag.toString().trimmed();
        if (!name.isEmpty())
            tags.append(name);
    }
    tags.sort();
    tags.removeDuplicates();
    QList<QPair<QString, QString>> named;
    for (const QString &tag : std::as_const(tags))
        named.append({tag, reasons.value(tag).toString().trimmed()});
    return named;
}

// The language is canonicalized once and the same value goes into the context. Each count takes
// the larger of the range count and the declared per-tag count: ranges 3 and declared 5 give 5.
AlertInputs buildAlertInputs(const QJsonObject &analysis, const QString &language)
{
    AlertInputs inputs;
    inputs.language = ReportTexts::canonicalReportLanguage(language);
    inputs.context = buildDeterministicReportContext(analysis, inputs.language);
    const QJsonArray anomalies = inputs.context.value(QLatin1String("anomalies")).toArray();
    inputs.ranges = anomalyRanges(anomalies, analysis);
    inputs.unanalysed = unanalysedTags(analysis);
    const QJsonObject by_tag = inputs.context.value(QLatin1String("anomaliesByTag")).toObject();
    inputs.affected = affectedTagNames(anomalies, by_tag, analysis);
    for (const QString &tag : inputs.affected)
        inputs.counts.insert(tag, std::max(inputs.ranges.value(tag).count, wholeNumber(by_tag.value(tag))));
    inputs.classification = inputs.context.value(QLatin1String("classification")).toString();
    inputs.severity = inputs.context.value(QLatin1String("overallSeverity")).toString();
    return inputs;
}

} // namespace ReportAnalysisContext

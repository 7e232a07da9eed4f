/*
 * Reads the loosely shaped isolation-forest output and turns it into uniform values.
 * buildAnomalySummary takes the anomaly list, uses anomalyScore and firstNonEmptyString to accept
 * alternative key spellings, labels each entry with severityForScore and sorts by
 * anomalyScoreLess. buildTagValueStats and groupAnomaliesByTimestamp then read the "tag", "value"
 * and "timestamp" keys that the summary writes. The other functions format numbers, parse times
 * and strip markdown from model text, and none of them keep state.
 */
#include "ReportContentHelpers.h"

#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ReportContentHelpers {

QString formatReportNumber(double value)
{
    QLocale c_locale = QLocale::c();
    // The copy from QLocale::c() is local, so the option does not change any global locale. Large
    // values come out as "1234567", with no separators.
    c_locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return c_locale.toString(value, 'g', 12);
}

QString severityForScore(double score)
{
    // Both bounds are inclusive. For example, -0.05 gives "Critical" and -0.03 gives "Moderate".
    if (score <= -0.05)
        return QStringLiteral("Critical");
    if (score <= -0.02)
        return QStringLiteral("Moderate");
    return QStringLiteral("Low");
}

QDateTime parseUtcTimestamp(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    // Qt treats a text without a zone offset as local time, so toUTC shifts it by the local
    // offset.
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(trimmed, Qt::ISODate);
    if (!parsed.isValid())
        return {};
    return parsed.toUTC();
}

QString escapeMarkdownTableCell(QString text)
{
    text.replace(QLatin1Char('|'), QLatin1String("\\|"));
    // A raw line feed would end the table row early.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.trimmed();
}

QString firstNonEmptyString(const QJsonObject &object, const QStringList &keys,
                            const QString &fallback)
{
    for (const QString &key : keys) {
        const QJsonValue value = object.value(key);
        // Numbers and nulls are skipped rather than converted.
        if (!value.isString())
            continue;
        const QString trimmed = value.toString().trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return fallback;
}

int firstIntValue(const QJsonObject &object, const QStringList &keys)
{
    for (const QString &key : keys) {
        const QJsonValue value = object.value(key);
        if (value.isDouble()) {
            const double number = value.toDouble();
            // For example, with keys a and b and {"a":2.5,"b":7}, the result is 0, because a
            // non-whole number ends the walk.
            if (std::isfinite(number) && number == std::floor(number)
                && number >= std::numeric_limits<int>::min()
                && number <= std::numeric_limits<int>::max())
                return static_cast<int>(number);
            return 0;
        }
        if (value.isString()) {
            bool ok = false;
            // " 42 " gives 42; "4.2" fails and the walk moves on to the next key.
            const int parsed = value.toString().trimmed().toInt(&ok, 10);
            if (ok)
                return parsed;
        }
    }
    return 0;
}

QString firstMatchingColumn(const QHash<QString, QString> &columns, const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        // The map's keys are lower-cased, so the candidate is lowered too; the stored value keeps
        // the column's own spelling.
        const auto found = columns.constFind(candidate.trimmed().toLower());
        if (found != columns.constEnd())
            return found.value();
    }
    return {};
}

TagValueStatsHash buildTagValueStats(const QJsonArray &entries)
{
    TagValueStatsHash stats;
    for (const QJsonValue &entry : entries) {
        const QJsonObject object = entry.toObject();
        const QString tag = object.value(QLatin1String("tag")).toString().trimmed();
        if (tag.isEmpty())
            continue;
        // operator[] creates the entry, so a tag with no numeric values still gets a count and
        // keeps hasValue false.
        TagValueStats &tag_stats = stats[tag];
        ++tag_stats.count;
        const QJsonValue value = object.value(QLatin1String("value"));
        if (!value.isDouble())
            continue;
        const double number = value.toDouble();
        // Without hasValue, the default 0.0 would take part in the range: values 5 and 9 would
        // report a minimum of 0.
        if (!tag_stats.hasValue) {
            tag_stats.min = tag_stats.max = number;
            tag_stats.hasValue = true;
        } else {
            tag_stats.min = std::min(tag_stats.min, number);
            tag_stats.max = std::max(tag_stats.max, number);
        }
    }
    return stats;
}

bool anomalyScoreLess(const QJsonObject &a, const QJsonObject &b)
{
    // Only "score" is read, and buildAnomalySummary always writes that key; a missing score counts
    // as 0.0.
    return a.value(QLatin1String("score")).toDouble(0.0)
           < b.value(QLatin1String("score")).toDouble(0.0);
}

namespace {

double anomalyScore(const QJsonObject &element)
{
    // The first key that holds a number or a parsable string wins; when none does, the score is 0,
    // which severityForScore labels "Low".
    static const QStringList keys{QStringLiteral("score"), QStringLiteral("anomalyScore"),
                                  QStringLiteral("anomaly_score")};
    for (const QString &key : keys) {
        const QJsonValue value = element.value(key);
        if (value.isDouble())
            return value.toDouble();
        if (value.isString()) {
            bool ok = false;
            const double parsed = QLocale::c().toDouble(value.toString().trimmed(), &ok);
            if (ok)
                return parsed;
        }
    }
    return 0.0;
}

} // namespace

QJsonArray buildAnomalySummary(const QJsonObject &analysis)
{
    QJsonArray source;
    // "anomalies" takes precedence over "topAnomalies"; when neither is an array, the summary is
    // empty.
    if (analysis.value(QLatin1String("anomalies")).isArray())
        source = analysis.value(QLatin1String("anomalies")).toArray();
    else if (analysis.value(QLatin1String("topAnomalies")).isArray())
        source = analysis.value(QLatin1String("topAnomalies")).toArray();

    QList<QJsonObject> entries;
    for (const QJsonValue &element : source) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        const double score = anomalyScore(object);
        QJsonObject entry;
        entry.insert(QStringLiteral("tag"),
                     firstNonEmptyString(object, {QStringLiteral("tag"), QStringLiteral("name")}, {}));
        entry.insert(QStringLiteral("timestamp"),
                     firstNonEmptyString(object,
                                         {QStringLiteral("timestamp"), QStringLiteral("timestampUtc"),
                                          QStringLiteral("timestamp_utc")},
                                         {}));
        // The value is kept as given, so buildTagValueStats can skip values that are not numbers.
        // An absent value becomes an explicit null, so every entry has the key.
        entry.insert(QStringLiteral("value"), object.contains(QLatin1String("value"))
                                                  ? object.value(QLatin1String("value"))
                                                  : QJsonValue(QJsonValue::Null));
        entry.insert(QStringLiteral("score"), score);
        entry.insert(QStringLiteral("severity"), severityForScore(score));
        entries.append(entry);
    }
    // Lowest score first, which means the strongest anomalies lead. std::sort is not stable, so
    // entries with equal scores may come in any order.
    std::sort(entries.begin(), entries.end(), anomalyScoreLess);

    QJsonArray result;
    for (const QJsonObject &entry : entries)
        result.append(entry);
    return result;
}

bool groupAnomaliesByTimestamp(const QJsonArray &anomalies)
{
    QSet<QString> seen;
    for (const QJsonValue &element : anomalies) {
        const QJsonObject object = element.toObject();
        const QString tag = object.value(QLatin1String("tag")).toString().trimmed();
        const QString timestamp = object.value(QLatin1String("timestamp")).toString().trimmed();
        if (tag.isEmpty() || timestamp.isEmpty())
            continue;
        // The line feed separates the parts, so tag "a" with time "bc" gives a different key from
        // tag "ab" with time "c".
        const QString key = QStringLiteral("%1\n%2").arg(tag, timestamp);
        if (seen.contains(key))
            return true;
        seen.insert(key);
    }
    return false;
}

QString cleanReportText(QString text)
{
    // CRLF is folded first, so "\r\n" becomes one line feed instead of two.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Triple back-ticks go before single ones, and "**" is removed while a single "*" stays for
    // bullet detection below.
    text.remove(QLatin1String("```"));
    text.remove(QLatin1String("**"));
    text.remove(QLatin1Char('`'));
    text.replace(QLatin1Char('|'), QLatin1Char(' '));

    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        // "  ## Title" becomes "Title": the hashes and the indentation are both dropped.
        if (line.trimmed().startsWith(QLatin1Char('#'))) {
            QString heading = line.trimmed();
            while (heading.startsWith(QLatin1Char('#')))
                heading.remove(0, 1);
            line = heading.trimmed();
        }
        if (line.trimmed().startsWith(QLatin1String("* ")))
            line.remove(line.indexOf(QLatin1String("* ")), 2);
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}

} // namespace ReportContentHelpers

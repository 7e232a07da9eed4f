/*
 * Maps free-form report settings texts onto fixed spellings and filters report item lists against
 * a set of known tag names. Each function only transforms its arguments. The language and
 * frequency tables are static and built on first use.
 */
#include "ReportConfigNormalizers.h"

#include <QHash>
#include <QVariantMap>

namespace ReportConfigNormalizers {

QString normalizeReportFrequency(const QString &frequency)
{
    // Keys are lower case and lookup uses the trimmed, lower-cased text, so " WEEKLY " gives
    // "Weekly". A miss returns a default-constructed, empty QString.
    static const QHash<QString, QString> frequencies = {
        {QStringLiteral("daily"), QStringLiteral("Daily")},
        {QStringLiteral("weekly"), QStringLiteral("Weekly")},
        {QStringLiteral("monthly"), QStringLiteral("Monthly")},
        {QStringLiteral("custom"), QStringLiteral("Custom")},
    };
    return frequencies.value(frequency.trimmed().toLower());
}

QString normalizeReportLanguage(const QString &language)
{
    static const QHash<QString, QString> languages = {
        {QString(), QStringLiteral("English")},
        {QStringLiteral("english"), QStringLiteral("English")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("portuguese"), QStringLiteral("Portuguese")},
        {QStringLiteral("portugues"), QStringLiteral("Portuguese")},
        {QStringLiteral("português"), QStringLiteral("Portuguese")},
        {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("pt-br"), QStringLiteral("Portuguese")},
        {QStringLiteral("brazilian portuguese"), QStringLiteral("Portuguese")},
        {QStringLiteral("spanish"), QStringLiteral("Spanish")},
        {QStringLiteral("espanol"), QStringLiteral("Spanish")},
        {QStringLiteral("español"), QStringLiteral("Spanish")},
        {QStringLiteral("es"), QStringLiteral("Spanish")},
    };
    // Trimming happens before the lookup, so the text returned on a miss has no surrounding blanks
    // either.
    const QString trimmed = language.trimmed();
    const auto it = languages.constFind(trimmed.toLower());
    // On a miss the trimmed input is returned as typed, not an empty string: " Deutsch " gives
    // "Deutsch", while " PT-BR " gives "Portuguese".
    return it != languages.cend() ? *it : trimmed;
}

QString smtpHostPort(const QString &host, int port)
{
    const QString trimmed = host.trimmed();
    // An empty result, never ":587", when there is no host.
    if (trimmed.isEmpty())
        return QStringLiteral("");
    // Example: (" mailhost ", 587) gives "mailhost:587"; ("mailhost", 0) gives "mailhost".
    return port > 0 ? QStringLiteral("%1:%2").arg(trimmed).arg(port) : trimmed;
}

QVariantList normalizeReportItems(const QSet<QString> &available, const QVariantList &items,
                                  const QVariantList &extra_tags)
{
    QVariantList out;
    QSet<QString> seen;
    // Every accepted tag goes into seen, which is shared by both loops below. A tag already taken
    // from items is therefore not appended again from extra_tags, and the reverse.
    auto passes = [&](const QString &tag) {
        if (tag.isEmpty() || !available.contains(tag) || seen.contains(tag))
            return false;
        seen.insert(tag);
        return true;
    };
    for (const QVariant &element : items) {
        // A non-map element becomes an empty map, so its tag is empty and it is skipped.
        const QVariantMap item = element.toMap();
        const QString tag = item.value(QStringLiteral("tag")).toString().trimmed();
        if (!passes(tag))
            continue;
        // Only the three known keys are kept; any other key of the stored item is dropped, and a
        // missing observation becomes empty text.
        out.append(QVariantMap{
            {QStringLiteral("tag"), tag},
            {QStringLiteral("enabled"), item.value(QStringLiteral("enabled"), false).toBool()},
            {QStringLiteral("observation"), item.value(QStringLiteral("observation"), QStringLiteral("")).toString()},
        });
    }
    // Extra tags come after all stored items, in their given order.
    for (const QVariant &element : extra_tags) {
        const QString tag = element.toString().trimmed();
        if (passes(tag))
            out.append(QVariantMap{{QStringLiteral("tag"), tag},
                                   {QStringLiteral("enabled"), true},
                                   {QStringLiteral("observation"), QStringLiteral("")}});
    }
    return out;
}

} // namespace ReportConfigNormalizers

/*
 * Picks the tags a report covers from the "AiReportItems" list, with "AiReportTags" as the
 * fallback list.
 */
#include "ReportItems.h"

#include <QSet>

#include <algorithm>

namespace ReportItems {

bool isEnabled(const QVariantMap &item)
{
    // A missing or non-boolean "enabled" gives false.
    return item.value(QStringLiteral("enabled"), false).toBool();
}

QStringList selectedTags(const QVariantMap &settings)
{
    QSet<QString> tags;
    for (const QVariant &element : settings.value(QStringLiteral("AiReportItems")).toList()) {
        const QVariantMap item = element.toMap();
        const QString tag = item.value(QStringLiteral("tag")).toString().trimmed();
        if (isEnabled(item) && !tag.isEmpty())
            tags.insert(tag);
    }
    // The fallback applies only when no enabled item has a non-blank tag.
    if (tags.isEmpty()) {
        for (const QVariant &element : settings.value(QStringLiteral("AiReportTags")).toList()) {
            const QString tag = element.toString().trimmed();
            if (!tag.isEmpty())
                tags.insert(tag);
        }
    }
    // A QSet has no fixed order; sorting makes the list stable between calls.
    QStringList sorted(tags.cbegin(), tags.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace ReportItems

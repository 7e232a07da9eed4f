/*
 * Reads one links-list element from a variant map: a missing key reads as empty or false, and only
 * hasScriptConfig records whether scriptConfig was present at all.
 */
#include "LinkListEntry.h"

LinkListEntry LinkListEntry::fromVariant(const QVariant &element)
{
    const QVariantMap map = element.toMap();
    LinkListEntry entry;
    entry.protocol = map.value(QStringLiteral("protocol")).toString().trimmed();
    entry.tag = map.value(QStringLiteral("tag")).toString().trimmed();
    entry.hasScriptConfig = map.contains(QStringLiteral("scriptConfig"));
    entry.scriptConfig = map.value(QStringLiteral("scriptConfig")).toMap();
    entry.bidirectional = map.value(QStringLiteral("bidirectional")).toBool();
    return entry;
}

/*
 * Builds the JSON tag context: buildTagContext indexes the report items stored under
 * "AiReportItems" in the connection's custom data by trimmed tag, then calls tagObject for each
 * selected tag with its item, if any, and the connection data. tagObject always gives the tag and
 * its value table name and adds the other keys only when there is something to put in them.
 */
#include "ReportTagContext.h"

#include "ReportItems.h"
#include "SqlNaming.h"

#include <QJsonArray>
#include <QVariantList>

namespace ReportTagContext {

namespace {

QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject tagObject(const QString &name, const QVariantMap &item, const ProtocolData &data)
{
    QJsonObject object{{QStringLiteral("tag"), name},
                       {QStringLiteral("table"), SqlNaming::tagLogTableName(name)}};
    // An empty map, as for a tag with no report item, adds neither "enabled" nor "observation".
    if (!item.isEmpty()) {
        object.insert(QStringLiteral("enabled"), ReportItems::isEnabled(item));
        const QString observation = item.value(QStringLiteral("observation")).toString().trimmed();
        if (!observation.isEmpty())
            object.insert(QStringLiteral("observation"), observation);
    }

    const auto found = data.tags.constFind(name);
    // A tag unknown to the connection data keeps only its name, table and item keys.
    if (found == data.tags.constEnd())
        return object;
    const TagData &tag = found.value();
    object.insert(QStringLiteral("scriptConfigured"), tag.scriptConfigured);
    object.insert(QStringLiteral("customParameters"), QJsonObject::fromVariantMap(tag.customData));

    QJsonObject last;
    const QString value = tag.value.trimmed();
    if (!value.isEmpty())
        last.insert(QStringLiteral("value"), value);
    if (tag.timestamp.isValid())
        last.insert(QStringLiteral("timestampUtc"), utcText(tag.timestamp));
    // "lastDataReceived" appears only with a non-blank value or a valid timestamp; either can
    // appear alone.
    if (!last.isEmpty())
        object.insert(QStringLiteral("lastDataReceived"), last);

    QJsonArray links;
    for (auto it = tag.links.constBegin(); it != tag.links.constEnd(); ++it) {
        const LinkData &link = it.value();
        QJsonObject entry{{QStringLiteral("name"), link.linkName},
                          {QStringLiteral("destinationProtocol"), link.destinationProtocol},
                          {QStringLiteral("destinationTag"), link.destinationTag}};
        if (!link.scriptConfig.isEmpty())
            entry.insert(QStringLiteral("scriptConfig"), QJsonObject::fromVariantMap(link.scriptConfig));
        links.append(entry);
    }
    if (!links.isEmpty())
        object.insert(QStringLiteral("links"), links);
    return object;
}

} // namespace

QJsonObject buildTagContext(const ProtocolData &data, const QStringList &selected_tags, const QDateTime &now)
{
    QJsonObject context{{QStringLiteral("protocol"), data.name},
                        {QStringLiteral("generatedAtUtc"), utcText(now)}};

    // A later item for the same tag replaces an earlier one.
    QHash<QString, QVariantMap> items;
    for (const QVariant &element : data.customData.value(QStringLiteral("AiReportItems")).toList()) {
        const QVariantMap item = element.toMap();
        const QString tag = item.value(QStringLiteral("tag")).toString().trimmed();
        // Items with a blank or missing tag are skipped.
        if (!tag.isEmpty())
            items.insert(tag, item);
    }

    context.insert(QStringLiteral("selectedTags"), QJsonArray::fromStringList(selected_tags));
    QJsonArray tags;
    for (const QString &name : selected_tags)
        tags.append(tagObject(name, items.value(name), data));
    context.insert(QStringLiteral("tags"), tags);
    return context;
}

} // namespace ReportTagContext

/*
 * Converts one connection's ProtocolData to and from its JSON object in the configuration file.
 * toJson moves the "id" custom value up to a top-level "Id". It writes the other custom values,
 * the icon, the type name and the tags with their links. fromJson reverses this and merges both
 * "CustomData" and "ConnectionData" into the custom values. It drops tags that fail the name or
 * address checks and reports each one through the optional list.
 */
#include "ProtocolConfigCodec.h"

#include <QJsonArray>

#include "ProtocolIf.h"
#include "TagAddressCheck.h"

namespace {
const QString kId = QStringLiteral("id");

QVariantMap objectToMap(const QJsonValue &value)
{
    // A value that is not an object, or a missing key, becomes an empty map.
    return value.toObject().toVariantMap();
}
} // namespace

QJsonObject ProtocolConfigCodec::toJson(const ProtocolData &data)
{
    QJsonObject object;
    object.insert(QStringLiteral("Type"), ProtocolIf::ProtocolTypeToString(data.type));
    object.insert(QStringLiteral("Id"), data.customData.value(kId).toString());
    QVariantMap settings = data.customData;
    // Removing "id" from the copy keeps it from appearing both as "Id" and inside "CustomData".
    settings.remove(kId);
    object.insert(QStringLiteral("CustomData"), QJsonObject::fromVariantMap(settings));
    object.insert(QStringLiteral("Icon"), data.icon);

    QJsonArray tags;
    for (const TagData &tag : data.tags) {
        QJsonArray links;
        for (const LinkData &link : tag.links) {
            links.append(QJsonObject{
                {QStringLiteral("DestinationProtocol"), link.destinationProtocol},
                {QStringLiteral("DestinationTag"), link.destinationTag},
                {QStringLiteral("ScriptConfig"), QJsonObject::fromVariantMap(link.scriptConfig)},
            });
        }
        tags.append(QJsonObject{
            {QStringLiteral("Name"), tag.name},
            {QStringLiteral("CustomData"), QJsonObject::fromVariantMap(tag.customData)},
            {QStringLiteral("Links"), links},
        });
    }
    object.insert(QStringLiteral("Tags"), tags);
    return object;
}

ProtocolData ProtocolConfigCodec::fromJson(const QString &name, const QJsonValue &value, QList<LeftOutTag> *left_out)
{
    const auto leave_out = [left_out](const QString &tag, const QString &reason) {
        if (left_out)
            left_out->append(LeftOutTag{tag, reason});
    };
    const QJsonObject object = value.toObject();
    ProtocolData data;
    data.name = name.trimmed();
    // This is set first, so an "id" key in either settings section overwrites it:
    // {"Id":"a","CustomData":{"id":"b"}} reads back with id "b".
    data.SetCustomValue(kId, object.value(QStringLiteral("Id")).toString());
    data.icon = object.value(QStringLiteral("Icon")).toString();
    // An unregistered name resolves to type 0.
    data.type = ProtocolIf::ProtocolTypeFromString(object.value(QStringLiteral("Type")).toString());
    // The sections merge in this order, so a key present in both takes its "ConnectionData" value.
    for (const QString &section : {QStringLiteral("CustomData"), QStringLiteral("ConnectionData")}) {
        const QVariantMap settings = objectToMap(object.value(section));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            data.SetCustomValue(it.key(), it.value());
    }
    const QJsonArray tags = object.value(QStringLiteral("Tags")).toArray();
    for (const QJsonValue &tag_value : tags) {
        const QJsonObject tag_object = tag_value.toObject();
        TagData tag;
        tag.name = tag_object.value(QStringLiteral("Name")).toString().trimmed();
        // This is checked before the rest of the tag is read, so a rejected tag's custom data and
        // links are never parsed.
        if (LinkData::containsSeparator(tag.name)) {
            leave_out(tag.name, QStringLiteral("a tag name cannot hold \"::\""));
            continue;
        }
        tag.customData = objectToMap(tag_object.value(QStringLiteral("CustomData")));
        // This check needs the type resolved above and the custom data just read. A non-empty text
        // is the reason for leaving the tag out.
        const QString unusable = TagAddressCheck::problem(data.type, tag);
        if (!unusable.isEmpty()) {
            leave_out(tag.name, unusable);
            continue;
        }
        const QJsonArray links = tag_object.value(QStringLiteral("Links")).toArray();
        for (const QJsonValue &link_value : links) {
            const QJsonObject link_object = link_value.toObject();
            LinkData link;
            link.destinationProtocol = link_object.value(QStringLiteral("DestinationProtocol")).toString().trimmed();
            link.destinationTag = link_object.value(QStringLiteral("DestinationTag")).toString().trimmed();
            link.scriptConfig = objectToMap(link_object.value(QStringLiteral("ScriptConfig")));
            link.key();
            // Links are keyed by name, so a later link with the same name replaces an earlier one.
            tag.links.insert(link.linkName, link);
        }
        // A later tag with the same trimmed name replaces an earlier one.
        data.tags.insert(tag.name, tag);
    }
    data.status = ConnectionState::Disconnected;
    data.modified = true;
    return data;
}

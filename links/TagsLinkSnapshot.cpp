/*
 * Builds and splits the "sender::protocol::tag" keys that index links, moves keyed links onto
 * their sender tags, and turns a connection's snapshot map into a TagsLinkSnapshot record.
 * fromSnapshotMap keys each link with makeLinkKey, and placeKeyedLinks and the working model read
 * those keys back through splitLinkKey, so both sides must use the same separator.
 */
#include "TagsLinkSnapshot.h"

#include <algorithm>

QString makeLinkKey(const QString &sender_tag, const QString &destination_protocol, const QString &destination_tag)
{
    const QString separator = QStringLiteral("::");
    return sender_tag + separator + destination_protocol + separator + destination_tag;
}

bool splitLinkKey(const QString &key, QString &sender_tag, QString &destination_protocol, QString &destination_tag)
{
    const QString separator = QStringLiteral("::");
    // KeepEmptyParts keeps positions stable: "a::::c" gives ["a", "", "c"], so the empty protocol
    // fails the final check instead of the parts shifting.
    const QStringList parts = key.split(separator, Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return false;
    sender_tag = parts.at(0);
    destination_protocol = parts.at(1);
    // A destination tag that contains "::" is rejoined: "s::p::x::y" gives sender "s", protocol
    // "p" and tag "x::y".
    destination_tag = parts.mid(2).join(separator);
    return !sender_tag.isEmpty() && !destination_protocol.isEmpty() && !destination_tag.isEmpty();
}

void placeKeyedLinks(const QMap<QString, LinkData> &links, QMap<QString, TagData> &tags)
{
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        QString sender, destination_protocol, destination_tag;
        if (!splitLinkKey(it.key(), sender, destination_protocol, destination_tag))
            continue;
        // Links whose sender tag is not among tags are dropped without notice.
        const auto tag = tags.find(sender);
        if (tag == tags.end())
            continue;
        LinkData link = it.value();
        if (link.destinationProtocol.isEmpty())
            link.destinationProtocol = destination_protocol;
        if (link.destinationTag.isEmpty())
            link.destinationTag = destination_tag;
        // key() runs after the destination is filled in from the key and before linkName is read
        // as the tag's link key.
        link.key();
        // insert replaces, so of two links with equal linkName on one tag only the one later in
        // key order remains.
        tag->links.insert(link.linkName, link);
    }
}

QStringList sortedUniqueNames(QStringList names)
{
    names.removeDuplicates();
    std::sort(names.begin(), names.end());
    return names;
}

LinkData makeLinkData(const QString &destination_protocol, const QString &destination_tag,
                      const QVariantMap &script_config)
{
    LinkData link;
    link.destinationProtocol = destination_protocol;
    link.destinationTag = destination_tag;
    link.scriptConfig = script_config;
    link.key();
    return link;
}

TagsLinkSnapshot TagsLinkSnapshot::fromSnapshotMap(const QString &name, const QVariantMap &snapshot)
{
    TagsLinkSnapshot record;
    record.name = name;
    record.typeName = snapshot.value(QStringLiteral("protocolType")).toString();
    record.customData = snapshot.value(QStringLiteral("protocolCustomData")).toMap();
    record.tags = snapshot.value(QStringLiteral("tags")).toStringList();
    for (const QVariant &element : snapshot.value(QStringLiteral("tagConfigs")).toList()) {
        const QVariantMap entry = element.toMap();
        const QString tag = entry.value(QStringLiteral("tag")).toString();
        if (!tag.isEmpty())
            record.tagConfigs.insert(tag, entry.value(QStringLiteral("customData")).toMap());
    }
    for (const QVariant &element : snapshot.value(QStringLiteral("links")).toList()) {
        const QVariantMap entry = element.toMap();
        const QString src_tag = entry.value(QStringLiteral("srcTag")).toString();
        const QString dst_protocol = entry.value(QStringLiteral("dstProtocol")).toString();
        const QString dst_tag = entry.value(QStringLiteral("dstTag")).toString();
        // All three parts are required because splitLinkKey would later reject a key built with
        // any empty part.
        if (src_tag.isEmpty() || dst_protocol.isEmpty() || dst_tag.isEmpty())
            continue;
        record.links.insert(makeLinkKey(src_tag, dst_protocol, dst_tag),
                            makeLinkData(dst_protocol, dst_tag, entry.value(QStringLiteral("scriptConfig")).toMap()));
    }
    return record;
}

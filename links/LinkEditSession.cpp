/*
 * Stages edits of tag names and tag links across all connections of a ProtocolManager, touching
 * none of them until commit. begin loads one LinkEditRecord per connection, keyed by connection
 * name, and editorData builds the map the editor view reads. The stage methods change only these
 * in-memory records and keep mirrored reverse links in step. commit checks every connection,
 * writes only those whose tags or links changed, and ends the session; cancel drops all staged
 * changes. The message and tag callbacks are optional and checked before each call.
 */
#include "LinkEditSession.h"

#include <QCoreApplication>
#include <QSet>

#include "LinkListEntry.h"
#include "ProtocolDataFetch.h"
#include "ProtocolManager.h"
#include "TagsLinkEquality.h"
#include "TagsLinkSnapshot.h"

namespace {

QString text(const char *source)
{
    return QCoreApplication::translate("ViewModel", source);
}

QVariantMap noProtocols()
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text("No protocols available.")}};
}

// Drops every link of the record whose key splits and matches.
template <typename Match>
void removeLinksWhere(LinkEditRecord &record, Match match)
{
    // erase returns the next iterator, so the loop advances only when nothing was erased. Keys
    // that do not split are kept.
    for (auto it = record.links.begin(); it != record.links.end();) {
        QString sender, destination_protocol, destination_tag;
        if (splitLinkKey(it.key(), sender, destination_protocol, destination_tag)
            && match(sender, destination_protocol, destination_tag))
            it = record.links.erase(it);
        else
            ++it;
    }
}

} // namespace

LinkEditSession::LinkEditSession(ProtocolManager *manager, MessageSink show_message, TagsSink set_tags)
    : manager(manager), showMessage(std::move(show_message)), setTags(std::move(set_tags))
{
}

LinkEditRecord LinkEditSession::recordOf(const ProtocolData &data)
{
    LinkEditRecord record;
    record.name = data.name;
    record.tags = sortedUniqueNames(data.tags.keys());
    for (const QString &tag : std::as_const(record.tags)) {
        // Links lacking a destination connection or tag are not staged. Each kept link is copied
        // and keyed by the sender tag it was found under.
        for (LinkData link : data.tags.value(tag).links) {
            if (link.destinationProtocol.isEmpty() || link.destinationTag.isEmpty())
                continue;
            if (link.linkName.isEmpty())
                link.key();
            record.links.insert(makeLinkKey(tag, link.destinationProtocol, link.destinationTag), link);
        }
    }
    return record;
}

bool LinkEditSession::begin()
{
    // The session is cleared first, so a begin that finds no connections leaves it inactive and
    // empty.
    active = false;
    linkEditRecords.clear();
    if (manager->ProtocolCount() == 0)
        return false;
    for (const QString &name : sortedUniqueNames(manager->ProtocolNames())) {
        // Connections whose data cannot be fetched get no record.
        if (const auto data = fetchProtocolData(*manager, name))
            linkEditRecords.insert(name, recordOf(*data));
    }
    active = true;
    return true;
}

QVariantMap LinkEditSession::editorData(const QString &sender_protocol, const QString &sender_tag)
{
    // The first request starts a session on demand.
    if (!active && !begin())
        return noProtocols();
    const QStringList protocols = linkEditRecords.keys();
    if (protocols.isEmpty())
        return noProtocols();
    // An unknown sender falls back to the first connection name. An unknown tag falls back to the
    // sender's first tag, or to an empty tag when it has none, which leaves existingLinks empty.
    const QString sender = linkEditRecords.contains(sender_protocol) ? sender_protocol : protocols.first();
    const QStringList sender_tags = sortedUniqueNames(linkEditRecords.value(sender).tags);
    const QString tag = sender_tags.contains(sender_tag) ? sender_tag : sender_tags.value(0);

    QVariantList all_tags;
    for (const LinkEditRecord &record : std::as_const(linkEditRecords)) {
        for (const QString &name : sortedUniqueNames(record.tags)) {
            all_tags.append(QVariantMap{{QStringLiteral("protocol"), record.name},
                                        {QStringLiteral("tag"), name},
                                        {QStringLiteral("label"), LinkData::makeKey(record.name, name)},
                                        {QStringLiteral("tagScriptConfig"), QVariantMap()},
                                        {QStringLiteral("hasTagScript"), false}});
        }
    }
    QVariantList existing;
    if (!tag.isEmpty()) {
        const QMap<QString, LinkData> links = linkEditRecords.value(sender).links;
        for (auto it = links.cbegin(); it != links.cend(); ++it) {
            QString source, destination_protocol, destination_tag;
            if (!splitLinkKey(it.key(), source, destination_protocol, destination_tag) || source != tag)
                continue;
            const auto destination = linkEditRecords.constFind(destination_protocol);
            // A link is reported as bidirectional when the destination record holds the mirror key
            // pointing back at this sender tag.
            const bool reverse = destination != linkEditRecords.cend()
                && destination->links.contains(makeLinkKey(destination_tag, sender, tag));
            existing.append(QVariantMap{{QStringLiteral("protocol"), destination_protocol},
                                        {QStringLiteral("tag"), destination_tag},
                                        {QStringLiteral("label"), LinkData::makeKey(destination_protocol, destination_tag)},
                                        {QStringLiteral("scriptConfig"), it->scriptConfig},
                                        {QStringLiteral("hasScript"), !it->scriptConfig.isEmpty()},
                                        {QStringLiteral("bidirectional"), reverse}});
        }
    }
    return {{QStringLiteral("protocols"), protocols},         {QStringLiteral("allTags"), all_tags},
            {QStringLiteral("senderProtocol"), sender},       {QStringLiteral("senderTags"), sender_tags},
            {QStringLiteral("senderTag"), tag},               {QStringLiteral("existingLinks"), existing},
            {QStringLiteral("ok"), true}};
}

bool LinkEditSession::stageAddTag(const QString &protocol, const QString &tag)
{
    const QString name = protocol.trimmed();
    const QString tag_name = tag.trimmed();
    // A blank name, a tag holding LinkData's separator, an unknown connection or a tag already
    // present is refused.
    if (!active || name.isEmpty() || tag_name.isEmpty() || LinkData::containsSeparator(tag_name))
        return false;
    const auto record = linkEditRecords.find(name);
    if (record == linkEditRecords.end() || record->tags.contains(tag_name))
        return false;
    record->tags = sortedUniqueNames(record->tags << tag_name);
    return true;
}

void LinkEditSession::removeLinksTo(const QString &protocol, const QString &tag)
{
    for (LinkEditRecord &record : linkEditRecords) {
        removeLinksWhere(record, [&](const QString &, const QString &destination_protocol,
                                     const QString &destination_tag) {
            return destination_protocol == protocol && destination_tag == tag;
        });
    }
}

bool LinkEditSession::stageRemoveTag(const QString &protocol, const QString &tag)
{
    const QString name = protocol.trimmed();
    if (!active || name.isEmpty() || !linkEditRecords.contains(name))
        return false;
    LinkEditRecord &record = linkEditRecords[name];
    const QStringList tags = sortedUniqueNames(record.tags);
    if (tags.isEmpty())
        return false;
    const QString requested = tag.trimmed();
    if (!requested.isEmpty() && !tags.contains(requested))
        return false;
    // An empty tag removes the last name in sorted order; with tags a, b and c it removes c.
    const QString removed = requested.isEmpty() ? tags.last() : requested;
    record.tags.removeAll(removed);
    // Both the links sent from the removed tag and the links in every record that point at it are
    // dropped.
    removeLinksWhere(record, [&](const QString &sender, const QString &, const QString &) { return sender == removed; });
    removeLinksTo(name, removed);
    return true;
}

bool LinkEditSession::stageSetTagLinks(const QString &sender_protocol, const QString &sender_tag,
                                       const QVariantList &links)
{
    const QString sender = sender_protocol.trimmed();
    const QString tag = sender_tag.trimmed();
    if (!active || sender.isEmpty() || tag.isEmpty() || !linkEditRecords.contains(sender)
        || !linkEditRecords.value(sender).tags.contains(tag))
        return false;
    LinkEditRecord &record = linkEditRecords[sender];
    // The old links are copied before clearing, so the script stored under the same key can still
    // be passed to scriptOr.
    const QMap<QString, LinkData> previous = record.links;
    removeLinksWhere(record, [&](const QString &source, const QString &, const QString &) { return source == tag; });

    QMap<QString, QPair<QString, QString>> destinations;
    QSet<QString> bidirectional;
    for (const QVariant &element : links) {
        const LinkListEntry entry = LinkListEntry::fromVariant(element);
        // Blank entries, self-links and destinations that are not tags of a staged connection are
        // skipped.
        if (entry.protocol.isEmpty() || entry.tag.isEmpty() || (entry.protocol == sender && entry.tag == tag))
            continue;
        const auto destination = linkEditRecords.constFind(entry.protocol);
        if (destination == linkEditRecords.cend() || !destination->tags.contains(entry.tag))
            continue;
        const QString key = makeLinkKey(tag, entry.protocol, entry.tag);
        record.links.insert(key, makeLinkData(entry.protocol, entry.tag, entry.scriptOr(previous.value(key).scriptConfig)));
        destinations.insert(key, {entry.protocol, entry.tag});
        if (entry.bidirectional)
            bidirectional.insert(key);
    }

    // Only destinations in the new list are visited. For each one, a bidirectional entry adds or
    // refreshes the reverse link, keeping that link's existing script, and any other entry removes
    // it. Reverse links of destinations left out of the list are not touched.
    for (auto it = destinations.cbegin(); it != destinations.cend(); ++it) {
        const auto &[destination_protocol, destination_tag] = it.value();
        LinkEditRecord &destination = linkEditRecords[destination_protocol];
        const QString reverse_key = makeLinkKey(destination_tag, sender, tag);
        if (bidirectional.contains(it.key()) && destination.tags.contains(destination_tag))
            destination.links.insert(reverse_key,
                                     makeLinkData(sender, tag, destination.links.value(reverse_key).scriptConfig));
        else
            destination.links.remove(reverse_key);
    }
    return true;
}

void LinkEditSession::applyRecord(const LinkEditRecord &record, ProtocolData &data)
{
    const QStringList tags = sortedUniqueNames(record.tags);
    // Tags missing from the record are removed. Each kept tag is created if needed and emptied of
    // links, then placeKeyedLinks refills them from the record's keys.
    for (const QString &name : data.tags.keys()) {
        if (!tags.contains(name))
            data.RemoveTag(name);
    }
    for (const QString &name : tags) {
        TagData &tag = data.tags[name];
        tag.name = name;
        tag.links.clear();
    }
    placeKeyedLinks(record.links, data.tags);
}

bool LinkEditSession::commit()
{
    // Without an active session there is nothing to write, which counts as success.
    if (!active)
        return true;
    // Every connection is checked before any is written: a half-written session would
    // leave links pointing one way only.
    for (const QString &name : linkEditRecords.keys()) {
        if (!manager->ProtocolExists(name)) {
            if (showMessage)
                showMessage(text("Invalid links configuration"), text("Protocol '%1' no longer exists.").arg(name));
            return false;
        }
    }
    for (auto record = linkEditRecords.cbegin(); record != linkEditRecords.cend(); ++record) {
        const auto fetched = fetchProtocolData(*manager, record.key());
        // A connection whose data cannot be fetched is skipped, not treated as a failure.
        if (!fetched)
            continue;
        ProtocolData data = *fetched;
        applyRecord(record.value(), data);
        // Connections whose tags and links compare equal to the stored ones are neither written
        // nor reported.
        if (tagLinkConfigsEqual(fetched->tags, data.tags))
            continue;
        data.modified = true;
        QString name = record.key();
        manager->UpdateProtocol(name, data, false);
        // setTags receives the connection name and its tag names after the update.
        if (setTags)
            setTags(record.key(), data.tags.keys());
    }
    // A successful commit ends the session, so the next editorData call reloads from the manager.
    cancel();
    return true;
}

void LinkEditSession::cancel()
{
    active = false;
    linkEditRecords.clear();
}

/*
 * Carries out tag and link edits on copies of connection data and hands the changed copies to the
 * protocol manager. Pending holds each connection fetched during one operation, so an edit made to
 * a copy stays visible to later steps instead of being replaced by a fresh fetch. Each operation
 * collects the names it changed, and applyProtocolData writes exactly those and reports their tag
 * names. Adding, removing and replacing links defer to the session while it is active; the script
 * configuration calls never do.
 */
#include "ProtocolTagOperations.h"

#include <QCoreApplication>

#include "LinkListEntry.h"
#include "ProtocolDataFetch.h"
#include "ProtocolManager.h"
#include "TagsLinkSnapshot.h"

namespace {

QString text(const char *source)
{
    return QCoreApplication::translate("ViewModel", source);
}

const char *kInvalidTag = "Invalid tag configuration";
const char *kInvalidLinks = "Invalid links configuration";
const char *kInvalidScript = "Invalid script configuration";

} // namespace

ProtocolTagOperations::ProtocolTagOperations(ProtocolManager *manager, LinkEditSession &session,
                                             LinkEditSession::MessageSink show_message,
                                             LinkEditSession::TagsSink set_tags)
    : manager(manager), session(session), showMessage(std::move(show_message)), setTags(std::move(set_tags))
{
}

void ProtocolTagOperations::show(const char *title, const char *message) const
{
    if (showMessage)
        showMessage(text(title), text(message));
}

// A name already in pending returns true without refetching, so edits made to that copy are kept;
// false when the connection is missing or gave no data, with pending left unchanged.
bool ProtocolTagOperations::fetchProtocolDataSync(const QString &name, Pending &pending) const
{
    if (pending.contains(name))
        return true;
    const auto data = fetchProtocolData(*manager, name);
    if (!data)
        return false;
    pending.insert(name, *data);
    return true;
}

void ProtocolTagOperations::applyProtocolData(const QSet<QString> &changed, const Pending &pending)
{
    // changed is a QSet, so connections are handed over in no set order; a name without a pending
    // copy is skipped.
    for (const QString &name : changed) {
        if (!pending.contains(name))
            continue;
        const ProtocolData data = pending.value(name);
        QString key = name;
        manager->UpdateProtocol(key, data, false);
        if (setTags)
            setTags(name, data.tags.keys());
    }
}

bool ProtocolTagOperations::addProtocolTag(const QString &protocol_name, const QString &tag_name)
{
    // While a session is active the request is only staged, and none of the checks below run.
    if (session.isActive())
        return session.stageAddTag(protocol_name, tag_name);
    const QString name = protocol_name.trimmed();
    const QString tag = tag_name.trimmed();
    if (name.isEmpty() || tag.isEmpty()) {
        show(kInvalidTag, "Protocol name and tag name are required.");
        return false;
    }
    // Link names are split on "::" into connection and tag, so a tag containing it could not be
    // told apart.
    if (LinkData::containsSeparator(tag)) {
        show(kInvalidTag, "Tag names cannot contain \"::\".");
        return false;
    }
    auto data = fetchProtocolData(*manager, name);
    if (!data) {
        show(kInvalidTag, "Protocol does not exist.");
        return false;
    }
    if (data->tags.contains(tag)) {
        show(kInvalidTag, "Tag already exists in this protocol.");
        return false;
    }
    TagData record;
    record.name = tag;
    data->tags.insert(tag, record);
    data->modified = true;
    applyProtocolData({name}, {{name, *data}});
    return true;
}

bool ProtocolTagOperations::removeProtocolTag(const QString &protocol, const QString &tag)
{
    if (session.isActive())
        return session.stageRemoveTag(protocol, tag);
    const QString name = protocol.trimmed();
    if (name.isEmpty()) {
        show(kInvalidTag, "Protocol name is required.");
        return false;
    }
    auto data = fetchProtocolData(*manager, name);
    if (!data) {
        show(kInvalidTag, "Protocol does not exist.");
        return false;
    }
    // Duplicates are dropped first; with no tags there is nothing to remove, and false comes back
    // without a message.
    const QStringList tags = sortedUniqueNames(data->tags.keys());
    if (tags.isEmpty())
        return false;
    // Only an empty name means "the last tag": a name the connection lacks must not cost
    // another tag.
    const QString requested = tag.trimmed();
    if (!requested.isEmpty() && !tags.contains(requested)) {
        show(kInvalidTag, "Tag does not exist.");
        return false;
    }
    // An empty request takes the last entry of the list from sortedUniqueNames.
    const QString removed = requested.isEmpty() ? tags.last() : requested;
    if (!data->RemoveTag(removed))
        return false;
    data->modified = true;
    // The edited copy goes into pending before the sweep, so removeLinksToTag uses it instead of a
    // fetch that still has the tag, and this connection's own links to the removed tag go too.
    Pending pending{{name, *data}};
    QSet<QString> changed{name};
    removeLinksToTag(LinkData::makeKey(name, removed), pending, changed);
    applyProtocolData(changed, pending);
    return true;
}

void ProtocolTagOperations::removeLinksToTag(const QString &removed_key, Pending &pending,
                                             QSet<QString> &changed) const
{
    // Every connection is visited, those already in pending included; one that cannot be fetched
    // is skipped without a message.
    for (const QString &name : sortedUniqueNames(manager->ProtocolNames())) {
        if (!fetchProtocolDataSync(name, pending))
            continue;
        ProtocolData &data = pending[name];
        bool removed = false;
        for (TagData &tag : data.tags)
            removed = tag.links.remove(removed_key) > 0 || removed;
        if (removed) {
            data.modified = true;
            changed.insert(name);
        }
    }
}

bool ProtocolTagOperations::retargetLinks(ProtocolData &data, const QString &old_name, const QString &new_name)
{
    bool changed = false;
    for (TagData &tag : data.tags) {
        // The loop walks the copy of link names returned by keys(), so removing and re-inserting
        // links inside it does not disturb the iteration.
        for (const QString &link_name : tag.links.keys()) {
            LinkData link = tag.links.value(link_name);
            if (link.destinationProtocol != old_name)
                continue;
            tag.links.remove(link_name);
            link.destinationProtocol = new_name;
            // The result of key() is dropped; the link is re-inserted under linkName as it stands
            // after that call.
            link.key();
            tag.links.insert(link.linkName, link);
            changed = true;
        }
    }
    return changed;
}

void ProtocolTagOperations::renameLinkDestinations(const QString &old_name, ProtocolData &renamed)
{
    retargetLinks(renamed, old_name, renamed.name);
    Pending pending;
    QSet<QString> changed;
    for (const QString &name : manager->ProtocolNames()) {
        // Entries under the old or the new name are skipped, since renamed covers that connection;
        // any other connection is handed over only when one of its links moved.
        if (name == old_name || name == renamed.name || !fetchProtocolDataSync(name, pending))
            continue;
        if (retargetLinks(pending[name], old_name, renamed.name)) {
            pending[name].modified = true;
            changed.insert(name);
        }
    }
    applyProtocolData(changed, pending);
}

ProtocolTagOperations::ParsedLinkList ProtocolTagOperations::parseLinksList(const QVariantList &links,
                                                                            const QString &sender_protocol,
                                                                            const QString &sender_tag,
                                                                            const QMap<QString, LinkData> &current)
{
    ParsedLinkList parsed;
    for (const QVariant &element : links) {
        const LinkListEntry entry = LinkListEntry::fromVariant(element);
        // Elements lacking a destination connection or tag, and a link from the sender tag to
        // itself, are dropped.
        if (entry.protocol.isEmpty() || entry.tag.isEmpty()
            || (entry.protocol == sender_protocol && entry.tag == sender_tag))
            continue;
        const QString link_name = LinkData::makeKey(entry.protocol, entry.tag);
        // A later element for the same destination replaces an earlier one, but a recorded
        // bidirectional wish stays; without scriptConfig the link keeps current's script under
        // that name, empty for a new link.
        parsed.links.insert(link_name,
                            makeLinkData(entry.protocol, entry.tag, entry.scriptOr(current.value(link_name).scriptConfig)));
        if (entry.bidirectional)
            parsed.bidirectional.insert(link_name);
    }
    return parsed;
}

void ProtocolTagOperations::saveProtocolTagLinks(const QString &sender_protocol, const QString &sender_tag,
                                                 const QVariantList &links)
{
    if (session.isActive()) {
        session.stageSetTagLinks(sender_protocol, sender_tag, links);
        return;
    }
    if (sender_protocol.isEmpty() || sender_tag.isEmpty()) {
        show(kInvalidLinks, "Sender protocol/tag must be selected.");
        return;
    }
    if (!manager->ProtocolExists(sender_protocol)) {
        show(kInvalidLinks, "Sender protocol does not exist.");
        return;
    }
    Pending pending;
    if (!fetchProtocolDataSync(sender_protocol, pending))
        return;
    ProtocolData &sender = pending[sender_protocol];
    if (!sender.tags.contains(sender_tag)) {
        show(kInvalidLinks, "Sender tag does not exist.");
        return;
    }
    const ParsedLinkList parsed = parseLinksList(links, sender_protocol, sender_tag, sender.tags[sender_tag].links);
    // The links are replaced wholesale; only destinations still in the list are visited below, so
    // a destination dropped from the list keeps any reverse link it has.
    sender.tags[sender_tag].links = parsed.links;
    sender.modified = true;
    QSet<QString> changed{sender_protocol};
    const QString sender_key = LinkData::makeKey(sender_protocol, sender_tag);

    for (auto it = parsed.links.cbegin(); it != parsed.links.cend(); ++it) {
        // The link name is split at its first "::": the part before is the destination connection,
        // everything after is the tag.
        const QString destination_protocol = it.key().section(QStringLiteral("::"), 0, 0);
        const QString destination_tag = it.key().section(QStringLiteral("::"), 1);
        // When the destination is the sender's own connection, the same pending copy comes back,
        // so the reverse link lands in the already edited sender data.
        if (destination_protocol.isEmpty() || destination_tag.isEmpty()
            || !fetchProtocolDataSync(destination_protocol, pending))
            continue;
        ProtocolData &destination = pending[destination_protocol];
        if (!destination.tags.contains(destination_tag))
            continue;
        QMap<QString, LinkData> &reverse_links = destination.tags[destination_tag].links;
        // A wished reverse link is written with its existing script, or an empty one; otherwise an
        // existing reverse link is removed, and a destination with none stays unmarked.
        if (parsed.bidirectional.contains(it.key()))
            reverse_links.insert(sender_key,
                                 makeLinkData(sender_protocol, sender_tag, reverse_links.value(sender_key).scriptConfig));
        else if (reverse_links.remove(sender_key) == 0)
            continue;
        destination.modified = true;
        changed.insert(destination_protocol);
    }
    applyProtocolData(changed, pending);
}

QVariantMap ProtocolTagOperations::getProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name)
{
    // Errors come back in the map under error with ok false; no message is shown.
    QVariantMap result{{QStringLiteral("ok"), false}};
    const QString name = protocol_name.trimmed();
    const QString tag = tag_name.trimmed();
    const auto error = [&result](const char *message) {
        result.insert(QStringLiteral("error"), text(message));
        return result;
    };
    if (name.isEmpty() || tag.isEmpty())
        return error("Protocol and tag are required.");
    const auto data = fetchProtocolData(*manager, name);
    if (!data)
        return error("Protocol does not exist.");
    if (!data->tags.contains(tag))
        return error("Tag does not exist.");
    result.insert(QStringLiteral("ok"), true);
    result.insert(QStringLiteral("scriptConfig"),
                  data->tags.value(tag).customData.value(QStringLiteral("ScriptConfig")).toMap());
    return result;
}

bool ProtocolTagOperations::setProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name,
                                                       const QVariantMap &script_config)
{
    const QString name = protocol_name.trimmed();
    const QString tag = tag_name.trimmed();
    if (name.isEmpty() || tag.isEmpty()) {
        show(kInvalidScript, "Protocol and tag are required.");
        return false;
    }
    auto data = fetchProtocolData(*manager, name);
    if (!data) {
        show(kInvalidScript, "Protocol does not exist.");
        return false;
    }
    if (!data->tags.contains(tag)) {
        show(kInvalidScript, "Tag does not exist.");
        return false;
    }
    QVariantMap &options = data->tags[tag].customData;
    // An empty configuration removes the option, so absent and empty both read back as an empty
    // map.
    if (script_config.isEmpty())
        options.remove(QStringLiteral("ScriptConfig"));
    else
        options.insert(QStringLiteral("ScriptConfig"), script_config);
    data->modified = true;
    // Written at once even while a link-edit session is active; setTags is not called because tag
    // names do not change.
    QString key = name;
    manager->UpdateProtocol(key, *data, false);
    return true;
}

/*
 * Applies an editor payload of per-connection change sets to the protocol manager. Every
 * connection's data is fetched first, blocking on each in turn; the payload is then parsed as a
 * whole and rejected before any change when it names a connection without data. Each change set
 * rebuilds its connection's options, tags and links, other connections' links follow renamed tags
 * and lose links to removed ones, and only connections whose link data then differ from the
 * fetched copies are handed over.
 */
#include "TagsLinkApplier.h"

#include <QCoreApplication>
#include <QFuture>

#include "ProtocolManager.h"
#include "TagsLinkEquality.h"
#include "TagsLinkSnapshot.h"

TagsLinkApplier::TagsLinkApplier(ProtocolManager *manager, MessageSink show_message, TagsSink set_tags)
    : manager(manager), showMessage(std::move(show_message)), setTags(std::move(set_tags))
{
}

QMap<QString, ProtocolData> TagsLinkApplier::waitForProtocolData() const
{
    QMap<QString, ProtocolData> collected;
    // A connection whose future yields no result is left out, so a payload naming it is rejected
    // during parsing.
    for (const QString &name : manager->ProtocolNames()) {
        const std::shared_ptr<ProtocolIf> protocol = manager->Protocol(name);
        if (!protocol)
            continue;
        QFuture<ProtocolData> future = protocol->GetProperties();
        future.waitForFinished();
        if (future.resultCount() > 0)
            collected.insert(name, future.result());
    }
    return collected;
}

bool TagsLinkApplier::applyTagsLinkChanges(const QVariantList &payload)
{
    // An empty payload succeeds without fetching anything.
    if (payload.isEmpty())
        return true;
    QMap<QString, ProtocolData> collected = waitForProtocolData();
    QList<TagsLinkChangeSet> change_sets;
    QSet<QString> removed_tag_keys;
    QString bad_protocol;
    if (!parseTagsLinkChanges(payload, collected, change_sets, removed_tag_keys, bad_protocol)) {
        if (showMessage)
            showMessage(QCoreApplication::translate("ViewModel", "Invalid links configuration"),
                        QCoreApplication::translate("ViewModel", "Protocol '%1' does not exist.").arg(bad_protocol));
        return false;
    }
    // The untouched copies are the reference for deciding which connections to write.
    const QMap<QString, ProtocolData> before = collected;
    for (const TagsLinkChangeSet &change_set : std::as_const(change_sets))
        applyTagsLinkChangeSet(change_set, collected[change_set.protocol]);
    // Renames run before removals: a tag t renamed to u in P whose key is in removed_tag_keys
    // would otherwise have its links erased, whereas here they move to u first.
    renameLinksToRenamedTags(change_sets, collected);
    removeLinksToRemovedTags(removed_tag_keys, collected);

    for (auto it = collected.cbegin(); it != collected.cend(); ++it) {
        // A connection equal to its fetched copy by protocolLinkDataEqual is neither written nor
        // reported.
        if (protocolLinkDataEqual(it.value(), before.value(it.key())))
            continue;
        ProtocolData data = it.value();
        data.modified = true;
        QString name = it.key();
        manager->UpdateProtocol(name, data, false);
        if (setTags)
            setTags(it.key(), data.tags.keys());
    }
    return true;
}

bool TagsLinkApplier::parseTagsLinkChanges(const QVariantList &payload, const QMap<QString, ProtocolData> &collected,
                                           QList<TagsLinkChangeSet> &change_sets, QSet<QString> &removed_tag_keys,
                                           QString &bad_protocol)
{
    QList<TagsLinkChangeSet> parsed;
    QSet<QString> removed;
    for (const QVariant &element : payload) {
        const QVariantMap entry = element.toMap();
        TagsLinkChangeSet change_set;
        change_set.protocol = entry.value(QStringLiteral("protocol")).toString().trimmed();
        // A missing or unknown connection fails the whole parse; bad_protocol names it, empty when
        // the entry had none, and the output lists keep their previous contents.
        if (change_set.protocol.isEmpty() || !collected.contains(change_set.protocol)) {
            bad_protocol = change_set.protocol;
            return false;
        }
        change_set.originalTags = sortedUniqueNames(entry.value(QStringLiteral("originalTags")).toStringList());
        change_set.workingTags = sortedUniqueNames(entry.value(QStringLiteral("workingTags")).toStringList());
        change_set.hasOriginalCustomData = entry.contains(QStringLiteral("originalProtocolCustomData"));
        change_set.originalCustomData = entry.value(QStringLiteral("originalProtocolCustomData")).toMap();
        change_set.workingCustomData = entry.value(QStringLiteral("workingProtocolCustomData")).toMap();

        // Renames with an empty side or the same name on both sides are dropped; a repeated from
        // keeps its last target.
        for (const QVariant &item : entry.value(QStringLiteral("renamedTags")).toList()) {
            const QVariantMap rename = item.toMap();
            const QString from = rename.value(QStringLiteral("from")).toString().trimmed();
            const QString to = rename.value(QStringLiteral("to")).toString().trimmed();
            if (!from.isEmpty() && !to.isEmpty() && from != to)
                change_set.renamedTags.insert(from, to);
        }
        for (const QVariant &item : entry.value(QStringLiteral("workingTagConfigs")).toList()) {
            const QVariantMap config = item.toMap();
            const QString tag = config.value(QStringLiteral("tag")).toString().trimmed();
            if (!tag.isEmpty())
                change_set.tagConfigs.insert(tag, config.value(QStringLiteral("customData")).toMap());
        }
        for (const QVariant &item : entry.value(QStringLiteral("workingLinks")).toList()) {
            const QVariantMap link = item.toMap();
            const QString src_tag = link.value(QStringLiteral("srcTag")).toString().trimmed();
            const QString dst_protocol = link.value(QStringLiteral("dstProtocol")).toString().trimmed();
            const QString dst_tag = link.value(QStringLiteral("dstTag")).toString().trimmed();
            if (src_tag.isEmpty() || dst_protocol.isEmpty() || dst_tag.isEmpty())
                continue;
            // Links are keyed by source tag and destination, so a repeated triple keeps the last
            // script; a missing scriptConfig gives an empty one.
            change_set.links.insert(makeLinkKey(src_tag, dst_protocol, dst_tag),
                                    makeLinkData(dst_protocol, dst_tag, link.value(QStringLiteral("scriptConfig")).toMap()));
        }
        // Tags in the original list but not in the working one become removed keys in the form
        // used for link names.
        for (const QString &tag : std::as_const(change_set.originalTags)) {
            if (!change_set.workingTags.contains(tag))
                removed.insert(LinkData::makeKey(change_set.protocol, tag));
        }
        parsed.append(change_set);
    }
    change_sets = parsed;
    removed_tag_keys = removed;
    return true;
}

void TagsLinkApplier::applyTagsLinkChangeSet(const TagsLinkChangeSet &change_set, ProtocolData &data)
{
    // A working option is written when it is new or differs from the original, or whenever no
    // original was sent; options only in the original stay as they are.
    for (auto it = change_set.workingCustomData.cbegin(); it != change_set.workingCustomData.cend(); ++it) {
        const auto original = change_set.originalCustomData.constFind(it.key());
        if (!change_set.hasOriginalCustomData || original == change_set.originalCustomData.cend()
            || original.value() != it.value())
            data.SetCustomValue(it.key(), it.value());
    }
    for (const QString &tag : data.tags.keys()) {
        if (!change_set.workingTags.contains(tag))
            data.RemoveTag(tag);
    }
    // Every working tag, kept or new, is replaced by a fresh TagData holding only its name and
    // configuration, empty when none was sent; links return only through placeKeyedLinks.
    for (const QString &name : change_set.workingTags) {
        TagData tag;
        tag.name = name;
        tag.customData = change_set.tagConfigs.value(name);
        data.tags.insert(name, tag);
    }
    placeKeyedLinks(change_set.links, data.tags);
}

void TagsLinkApplier::renameLinksToRenamedTags(const QList<TagsLinkChangeSet> &change_sets,
                                               QMap<QString, ProtocolData> &collected)
{
    QSet<QString> payload_protocols;
    for (const TagsLinkChangeSet &change_set : change_sets)
        payload_protocols.insert(change_set.protocol);
    for (const TagsLinkChangeSet &change_set : change_sets) {
        if (change_set.renamedTags.isEmpty())
            continue;
        for (auto data = collected.begin(); data != collected.end(); ++data) {
            // A connection of the payload was rebuilt from the editor's working copy, whose
            // links already follow every rename; sweeping it again would move a link that
            // points at a new tag reusing a renamed tag's old name.
            if (payload_protocols.contains(data.key()))
                continue;
            for (TagData &tag : data->tags) {
                for (const QString &link_name : tag.links.keys()) {
                    LinkData link = tag.links.value(link_name);
                    // A link moves only when it points at this change set's connection and its
                    // destination tag has a rename; the loop walks the copy from keys(), so
                    // re-filing is allowed.
                    const QString renamed = change_set.renamedTags.value(link.destinationTag);
                    if (link.destinationProtocol != change_set.protocol || renamed.isEmpty()
                        || renamed == link.destinationTag)
                        continue;
                    tag.links.remove(link_name);
                    link.destinationTag = renamed;
                    link.key();
                    tag.links.insert(link.linkName, link);
                }
            }
        }
    }
}

void TagsLinkApplier::removeLinksToRemovedTags(const QSet<QString> &removed_tag_keys,
                                               QMap<QString, ProtocolData> &collected)
{
    if (removed_tag_keys.isEmpty())
        return;
    for (ProtocolData &data : collected) {
        for (TagData &tag : data.tags) {
            // Each link whose name is a removed key is erased through the iterator erase returns,
            // which keeps the walk valid.
            for (auto it = tag.links.begin(); it != tag.links.end();) {
                if (removed_tag_keys.contains(it.key()))
                    it = tag.links.erase(it);
                else
                    ++it;
            }
        }
    }
}

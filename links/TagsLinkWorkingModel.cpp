/*
 * Holds the links editor's state per connection: names lists the known connections, loaded the
 * ones imported, originals each snapshot as imported and working its edited copy. Edits change
 * working only and are refused when isLoaded is false; tag renames and removals rewrite link keys
 * across every loaded connection so senders and destinations stay consistent. buildCommitPayload
 * sets each loaded connection's original and working state side by side, with the renames made
 * since import.
 */
#include "TagsLinkWorkingModel.h"

#include <QObject>
#include <algorithm>

void TagsLinkWorkingModel::clear()
{
    // All four containers are cleared together so no working record outlives its original.
    names.clear();
    loaded.clear();
    originals.clear();
    working.clear();
}

void TagsLinkWorkingModel::setProtocolNames(const QStringList &protocol_names)
{
    names = sortedUniqueNames(protocol_names);
}

void TagsLinkWorkingModel::importSnapshot(const QString &protocol, TagsLinkSnapshot snapshot)
{
    if (!hasProtocol(protocol))
        return;
    // The record's name is forced to the key it is stored under, and every tag gets a config
    // entry, empty if the snapshot had none, so lookups and the payload see each tag.
    snapshot.name = protocol;
    snapshot.tags = sortedUniqueNames(snapshot.tags);
    for (const QString &tag : std::as_const(snapshot.tags)) {
        if (!snapshot.tagConfigs.contains(tag))
            snapshot.tagConfigs.insert(tag, QVariantMap());
    }
    // Renames count from this import: reloading a connection discards pending renames and resets
    // both the original and working copies.
    snapshot.renamedTags.clear();
    loaded.insert(protocol);
    originals.insert(protocol, snapshot);
    working.insert(protocol, snapshot);
}

QList<QString> TagsLinkWorkingModel::loadedInOrder() const
{
    // Sorted so the payload and the dashboard search visit connections in name order.
    QList<QString> result(loaded.cbegin(), loaded.cend());
    std::sort(result.begin(), result.end());
    return result;
}

QStringList TagsLinkWorkingModel::sortedTags(const QString &protocol) const
{
    const auto it = working.constFind(protocol);
    return it == working.cend() ? QStringList() : sortedUniqueNames(it->tags);
}

bool TagsLinkWorkingModel::hasTag(const QString &protocol, const QString &tag) const
{
    const auto it = working.constFind(protocol);
    return it != working.cend() && it->tags.contains(tag);
}

QVariantMap TagsLinkWorkingModel::tagConfig(const QString &protocol, const QString &tag) const
{
    // Unknown connections or tags yield an empty map through value()'s defaults.
    return working.value(protocol).tagConfigs.value(tag);
}

QVariantMap TagsLinkWorkingModel::protocolCustomData(const QString &protocol) const
{
    return working.value(protocol).customData;
}

QString TagsLinkWorkingModel::protocolType(const QString &protocol) const
{
    return working.value(protocol).typeName;
}

bool TagsLinkWorkingModel::hasLink(const QString &sender_protocol, const QString &sender_tag,
                                   const QString &destination_protocol, const QString &destination_tag) const
{
    const auto it = working.constFind(sender_protocol);
    return it != working.cend() && it->links.contains(makeLinkKey(sender_tag, destination_protocol, destination_tag));
}

LinkData TagsLinkWorkingModel::linkEntry(const QString &sender_protocol, const QString &sender_tag,
                                         const QString &destination_protocol, const QString &destination_tag) const
{
    return working.value(sender_protocol).links.value(makeLinkKey(sender_tag, destination_protocol, destination_tag));
}

QString TagsLinkWorkingModel::dashboardEnabledProtocol() const
{
    // The first loaded MQTT connection in name order with its dashboard enabled wins; any others
    // are not reported.
    for (const QString &protocol : loadedInOrder()) {
        const TagsLinkSnapshot &record = working[protocol];
        // Matched by the "MQTT" type name, since the record holds typeName and not the code.
        if (record.typeName == QLatin1String("MQTT")
            && record.customData.value(QStringLiteral("MqttDashboardEnabled")).toBool())
            return protocol;
    }
    return QString();
}

bool TagsLinkWorkingModel::setCustomDataValue(const QString &protocol, const QString &key, const QVariant &value)
{
    if (!isLoaded(protocol) || key.isEmpty())
        return false;
    working[protocol].customData.insert(key, value);
    return true;
}

bool TagsLinkWorkingModel::addTag(const QString &protocol, const QString &tag)
{
    if (!isLoaded(protocol) || tag.isEmpty() || hasTag(protocol, tag))
        return false;
    TagsLinkSnapshot &record = working[protocol];
    record.tags.append(tag);
    // Re-sorting after append keeps tags in the order sortedTags and the payload use.
    record.tags = sortedUniqueNames(record.tags);
    record.tagConfigs.insert(tag, QVariantMap());
    return true;
}

bool TagsLinkWorkingModel::saveTag(const QString &protocol, const QString &original_tag, const QString &tag,
                                   const QVariantMap &options, QString &error)
{
    if (!isLoaded(protocol)) {
        error = QObject::tr("Protocol is not loaded.");
        return false;
    }
    if (tag.isEmpty()) {
        error = QObject::tr("Tag name is required.");
        return false;
    }
    // An empty original tag means a new tag: it is added with the given options, with no renames
    // or links to move.
    if (original_tag.isEmpty()) {
        if (hasTag(protocol, tag)) {
            error = QObject::tr("Tag name already exists.");
            return false;
        }
        TagsLinkSnapshot &record = working[protocol];
        record.tags.append(tag);
        record.tags = sortedUniqueNames(record.tags);
        record.tagConfigs.insert(tag, options);
        return true;
    }
    if (!hasTag(protocol, original_tag)) {
        error = QObject::tr("Selected tag does not exist.");
        return false;
    }
    // Saving under the same name skips the rename branch and only replaces the options.
    if (original_tag != tag && hasTag(protocol, tag)) {
        error = QObject::tr("Tag name already exists.");
        return false;
    }

    if (original_tag != tag) {
        TagsLinkSnapshot &record = working[protocol];
        record.tags.removeAll(original_tag);
        record.tags.append(tag);
        record.tags = sortedUniqueNames(record.tags);
        // The old config is dropped here; the new name receives the options at the end, on the
        // path shared with a plain edit.
        record.tagConfigs.remove(original_tag);
        QMap<QString, LinkData> moved;
        // Links sent from the renamed tag are rekeyed under the new sender name; their LinkData is
        // copied as it is.
        for (auto it = record.links.cbegin(); it != record.links.cend(); ++it) {
            QString sender, destination_protocol, destination_tag;
            if (splitLinkKey(it.key(), sender, destination_protocol, destination_tag) && sender == original_tag)
                moved.insert(makeLinkKey(tag, destination_protocol, destination_tag), it.value());
            else
                moved.insert(it.key(), it.value());
        }
        record.links = moved;

        // In every loaded connection, this one included, links pointing at the old tag are
        // rewritten, with key() rerun after the destination changes; e.g. renaming "t1" to "t2" in
        // "P" turns key "a::P::t1" in "Q" into "a::P::t2".
        for (const QString &other : loadedInOrder()) {
            TagsLinkSnapshot &sender_record = working[other];
            QMap<QString, LinkData> repointed;
            for (auto it = sender_record.links.cbegin(); it != sender_record.links.cend(); ++it) {
                QString sender, destination_protocol, destination_tag;
                if (splitLinkKey(it.key(), sender, destination_protocol, destination_tag)
                    && destination_protocol == protocol && destination_tag == original_tag) {
                    LinkData link = it.value();
                    link.destinationProtocol = destination_protocol;
                    link.destinationTag = tag;
                    link.key();
                    repointed.insert(makeLinkKey(sender, link.destinationProtocol, link.destinationTag), link);
                } else {
                    repointed.insert(it.key(), it.value());
                }
            }
            sender_record.links = repointed;
        }

        QMap<QString, QString> &renamed = record.renamedTags;
        // Only a tag that existed at import is recorded; a tag created in this session and then
        // renamed needs no rename in the payload.
        if (originals.value(protocol).tags.contains(original_tag))
            renamed.insert(original_tag, tag);
        // Chains collapse onto the loaded name: renaming "a" to "b" records a→b, then renaming "b"
        // to "c" adds nothing above and this loop turns a→b into a→c.
        for (auto it = renamed.begin(); it != renamed.end(); ++it) {
            if (it.value() == original_tag)
                it.value() = tag;
        }
        // A rename back to the loaded name, e.g. a→b then b→a, leaves a→a, which is dropped as no
        // change.
        for (auto it = renamed.begin(); it != renamed.end();) {
            if (it.value() == it.key())
                it = renamed.erase(it);
            else
                ++it;
        }
    }
    // Runs for both a rename and a plain edit; new tags returned earlier.
    working[protocol].tagConfigs.insert(tag, options);
    return true;
}

bool TagsLinkWorkingModel::linkEndsValid(const QString &sender_protocol, const QString &sender_tag,
                                         const QString &destination_protocol, const QString &destination_tag) const
{
    // Both connections must be loaded and both tags must exist in working; the same tag on both
    // ends passes here and is refused only by setLink.
    return isLoaded(sender_protocol) && isLoaded(destination_protocol) && hasTag(sender_protocol, sender_tag)
        && hasTag(destination_protocol, destination_tag);
}

bool TagsLinkWorkingModel::setLink(const QString &sender_protocol, const QString &sender_tag,
                                   const QString &destination_protocol, const QString &destination_tag, bool linked)
{
    // A tag cannot link to itself; links between two different tags of one connection are allowed.
    if (!linkEndsValid(sender_protocol, sender_tag, destination_protocol, destination_tag)
        || (sender_protocol == destination_protocol && sender_tag == destination_tag))
        return false;
    QMap<QString, LinkData> &links = working[sender_protocol].links;
    const QString key = makeLinkKey(sender_tag, destination_protocol, destination_tag);
    // Unlinking a missing link still succeeds; linking an existing one keeps its data, script
    // included.
    if (!linked)
        links.remove(key);
    else if (!links.contains(key))
        links.insert(key, makeLinkData(destination_protocol, destination_tag));
    return true;
}

bool TagsLinkWorkingModel::setBidirectional(const QString &sender_protocol, const QString &sender_tag,
                                            const QString &destination_protocol, const QString &destination_tag,
                                            bool enabled)
{
    // The forward link is ensured first, so invalid ends or a self-link refuse the whole call.
    if (!setLink(sender_protocol, sender_tag, destination_protocol, destination_tag, true))
        return false;
    QMap<QString, LinkData> &links = working[destination_protocol].links;
    const QString reverse_key = makeLinkKey(destination_tag, sender_protocol, sender_tag);
    if (enabled) {
        // value() gives a default LinkData when no reverse link exists; an existing one keeps its
        // script while its destination is reset and key() rerun.
        LinkData reverse = links.value(reverse_key);
        reverse.destinationProtocol = sender_protocol;
        reverse.destinationTag = sender_tag;
        reverse.key();
        links.insert(reverse_key, reverse);
    } else {
        // Disabling removes only the reverse link; the forward link ensured above stays.
        links.remove(reverse_key);
    }
    return true;
}

bool TagsLinkWorkingModel::setLinkScript(const QString &sender_protocol, const QString &sender_tag,
                                         const QString &destination_protocol, const QString &destination_tag,
                                         const QVariantMap &script_config)
{
    if (!linkEndsValid(sender_protocol, sender_tag, destination_protocol, destination_tag))
        return false;
    QMap<QString, LinkData> &links = working[sender_protocol].links;
    const auto it = links.find(makeLinkKey(sender_tag, destination_protocol, destination_tag));
    // Only an existing link takes a script; a missing one returns false rather than being created.
    if (it == links.end())
        return false;
    it->scriptConfig = script_config;
    return true;
}

bool TagsLinkWorkingModel::removeTag(const QString &protocol, const QString &tag)
{
    if (!isLoaded(protocol) || tag.isEmpty() || !hasTag(protocol, tag))
        return false;
    TagsLinkSnapshot &record = working[protocol];
    record.tags.removeAll(tag);
    record.tagConfigs.remove(tag);
    // Rename entries naming the tag as either its loaded or its current name are dropped, so the
    // payload asks for no rename of a removed tag.
    record.renamedTags.remove(tag);
    for (auto it = record.renamedTags.begin(); it != record.renamedTags.end();) {
        if (it.value() == tag)
            it = record.renamedTags.erase(it);
        else
            ++it;
    }
    // Outgoing links of the tag are erased here; removeLinksToTag then clears incoming ones from
    // every loaded connection, this one included.
    for (auto it = record.links.begin(); it != record.links.end();) {
        QString sender, destination_protocol, destination_tag;
        if (splitLinkKey(it.key(), sender, destination_protocol, destination_tag) && sender == tag)
            it = record.links.erase(it);
        else
            ++it;
    }
    removeLinksToTag(protocol, tag);
    return true;
}

void TagsLinkWorkingModel::removeLinksToTag(const QString &protocol, const QString &tag)
{
    for (const QString &other : loadedInOrder()) {
        QMap<QString, LinkData> &links = working[other].links;
        // erase returns the next iterator, so entries are dropped while walking the map without
        // skipping any.
        for (auto it = links.begin(); it != links.end();) {
            QString sender, destination_protocol, destination_tag;
            if (splitLinkKey(it.key(), sender, destination_protocol, destination_tag)
                && destination_protocol == protocol && destination_tag == tag)
                it = links.erase(it);
            else
                ++it;
        }
    }
}

QVariantList TagsLinkWorkingModel::buildCommitPayload() const
{
    QVariantList payload;
    for (const QString &protocol : loadedInOrder()) {
        // Original and working custom data and tag lists are paired; configs, links and renames
        // are sent from the working copy only.
        const TagsLinkSnapshot original = originals.value(protocol);
        const TagsLinkSnapshot current = working.value(protocol);

        QVariantList renamed;
        for (auto it = current.renamedTags.cbegin(); it != current.renamedTags.cend(); ++it)
            renamed.append(QVariantMap{{QStringLiteral("from"), it.key()}, {QStringLiteral("to"), it.value()}});
        QVariantList tag_configs;
        // One config per working tag; a tag removed in this session shows only as absent from
        // workingTags while present in originalTags.
        for (const QString &tag : current.tags)
            tag_configs.append(QVariantMap{{QStringLiteral("tag"), tag},
                                           {QStringLiteral("customData"), current.tagConfigs.value(tag)}});
        QVariantList links;
        for (auto it = current.links.cbegin(); it != current.links.cend(); ++it) {
            QString sender, destination_protocol, destination_tag;
            // Keys that fail to split, having an empty part, are left out of the payload.
            if (!splitLinkKey(it.key(), sender, destination_protocol, destination_tag))
                continue;
            links.append(QVariantMap{{QStringLiteral("srcTag"), sender},
                                     {QStringLiteral("dstProtocol"), destination_protocol},
                                     {QStringLiteral("dstTag"), destination_tag},
                                     {QStringLiteral("scriptConfig"), it->scriptConfig}});
        }
        payload.append(QVariantMap{
            {QStringLiteral("protocol"), protocol},
            {QStringLiteral("originalProtocolCustomData"), original.customData},
            {QStringLiteral("workingProtocolCustomData"), current.customData},
            {QStringLiteral("originalTags"), original.tags},
            {QStringLiteral("workingTags"), current.tags},
            {QStringLiteral("renamedTags"), renamed},
            {QStringLiteral("workingTagConfigs"), tag_configs},
            {QStringLiteral("workingLinks"), links},
        });
    }
    return payload;
}

// Applies a saved links-editor payload to the running connections: collects every
// connection's data, rebuilds the connections of the payload, carries tag renames and
// removals over to the links of every connection and pushes only the connections whose
// tags, links or settings changed. The rebuilding steps are pure static functions.
// Thread: GUI thread only. applyTagsLinkChanges blocks on each connection's data future
// in turn; the pushes are not awaited.
#pragma once

#include <QMap>
#include <QSet>
#include <QVariantList>
#include <functional>

#include "ProtocolData.h"
#include "TagsLinkChangeSet.h"

class ProtocolManager;

class TagsLinkApplier
{
public:
    // Shows a user message (title, text), e.g. the view model's message display.
    using MessageSink = std::function<void(const QString &title, const QString &text)>;
    // Receives the tag names of a pushed connection, e.g. for the connection list model.
    using TagsSink = std::function<void(const QString &protocol, const QStringList &tags)>;

    TagsLinkApplier(ProtocolManager *manager, MessageSink show_message, TagsSink set_tags);

    // False, with the message shown and nothing changed, when an element names no connection.
    bool applyTagsLinkChanges(const QVariantList &payload);
    // Every connection's current data by name; blocks on each connection in turn.
    QMap<QString, ProtocolData> waitForProtocolData() const;

    // Reads the payload. On the first element without an existing connection, stops and
    // answers false with that element's trimmed name in bad_protocol.
    static bool parseTagsLinkChanges(const QVariantList &payload, const QMap<QString, ProtocolData> &collected,
                                     QList<TagsLinkChangeSet> &change_sets, QSet<QString> &removed_tag_keys,
                                     QString &bad_protocol);
    static void applyTagsLinkChangeSet(const TagsLinkChangeSet &change_set, ProtocolData &data);
    // Re-points links of connections outside the change sets from renamed tags' old names.
    static void renameLinksToRenamedTags(const QList<TagsLinkChangeSet> &change_sets,
                                         QMap<QString, ProtocolData> &collected);
    static void removeLinksToRemovedTags(const QSet<QString> &removed_tag_keys,
                                         QMap<QString, ProtocolData> &collected);

private:
    ProtocolManager *manager;
    MessageSink showMessage;
    TagsSink setTags;
};

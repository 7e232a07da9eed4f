// The tag links editor's data: for every connection loaded into the editor, the copy as
// loaded and the working copy that edits change. Keeps links consistent across the loaded
// connections when a tag is renamed or removed, and turns both copies into the commit
// payload. Talks to no connection and emits nothing; refusals are false results.
// Thread: a plain value used on the GUI thread only, one call at a time.
#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "TagsLinkSnapshot.h"

class TagsLinkWorkingModel
{
public:
    void clear();
    void setProtocolNames(const QStringList &protocol_names);
    QStringList protocolNames() const { return names; }
    bool hasProtocol(const QString &protocol) const { return names.contains(protocol); }
    bool isLoaded(const QString &protocol) const { return loaded.contains(protocol); }
    // Ignored for a connection that is not one of the editor's names.
    void importSnapshot(const QString &protocol, TagsLinkSnapshot snapshot);

    QStringList sortedTags(const QString &protocol) const;
    bool hasTag(const QString &protocol, const QString &tag) const;
    QVariantMap tagConfig(const QString &protocol, const QString &tag) const;
    QVariantMap protocolCustomData(const QString &protocol) const;
    QString protocolType(const QString &protocol) const;
    bool hasLink(const QString &sender_protocol, const QString &sender_tag, const QString &destination_protocol,
                 const QString &destination_tag) const;
    LinkData linkEntry(const QString &sender_protocol, const QString &sender_tag,
                       const QString &destination_protocol, const QString &destination_tag) const;
    // The first loaded connection (by name) of type "MQTT" whose "MqttDashboardEnabled" is on.
    QString dashboardEnabledProtocol() const;

    bool setCustomDataValue(const QString &protocol, const QString &key, const QVariant &value);
    bool addTag(const QString &protocol, const QString &tag);
    // Creates (empty original_tag), edits or renames a tag; error is set on refusal.
    bool saveTag(const QString &protocol, const QString &original_tag, const QString &tag, const QVariantMap &options,
                 QString &error);
    bool setLink(const QString &sender_protocol, const QString &sender_tag, const QString &destination_protocol,
                 const QString &destination_tag, bool linked);
    // Makes sure the forward link exists, then adds or removes the reverse one.
    bool setBidirectional(const QString &sender_protocol, const QString &sender_tag,
                          const QString &destination_protocol, const QString &destination_tag, bool enabled);
    bool setLinkScript(const QString &sender_protocol, const QString &sender_tag, const QString &destination_protocol,
                       const QString &destination_tag, const QVariantMap &script_config);
    bool removeTag(const QString &protocol, const QString &tag);
    void removeLinksToTag(const QString &protocol, const QString &tag);

    // One map per loaded connection in name order (see TagsLinkApplier for the reader).
    QVariantList buildCommitPayload() const;

private:
    bool linkEndsValid(const QString &sender_protocol, const QString &sender_tag,
                       const QString &destination_protocol, const QString &destination_tag) const;
    QList<QString> loadedInOrder() const;

    QStringList names;
    QSet<QString> loaded;
    QMap<QString, TagsLinkSnapshot> originals;
    QMap<QString, TagsLinkSnapshot> working;
};

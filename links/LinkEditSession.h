// The view model's link-edit session: a copy of every connection's tag names and links
// taken at begin, changed only by the staging operations, written to the connections as a
// whole by commit or dropped by cancel. Tag options, values and settings stay in the
// connections and are carried over untouched.
// Thread: GUI thread only. begin and commit block on each connection's data future in
// turn; the writes of commit are not awaited.
#pragma once

#include <QMap>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "LinkEditRecord.h"
#include "ProtocolData.h"

class ProtocolManager;

class LinkEditSession
{
public:
    // Shows a user message (title, text).
    using MessageSink = std::function<void(const QString &title, const QString &text)>;
    // Receives the tag names of a written connection.
    using TagsSink = std::function<void(const QString &protocol, const QStringList &tags)>;

    LinkEditSession(ProtocolManager *manager, MessageSink show_message, TagsSink set_tags);

    bool isActive() const { return active; }
    const QMap<QString, LinkEditRecord> &records() const { return linkEditRecords; }

    // Throws any active session away and copies every connection; false without connections.
    bool begin();
    // {"ok", "protocols", "allTags", "senderProtocol", "senderTags", "senderTag",
    // "existingLinks"} or {"ok": false, "error"}; begins a session when none is active.
    QVariantMap editorData(const QString &sender_protocol, const QString &sender_tag);
    bool stageAddTag(const QString &protocol, const QString &tag);
    // An empty tag name removes the connection's last tag; a name it does not have
    // removes nothing.
    bool stageRemoveTag(const QString &protocol, const QString &tag);
    // Replaces the sender tag's links by the list; adds or removes the reverse links of the
    // listed destinations.
    bool stageSetTagLinks(const QString &sender_protocol, const QString &sender_tag, const QVariantList &links);
    // Writes every connection whose tags or links differ. When a connection of the session
    // is gone, shows so and writes nothing; the session stays.
    bool commit();
    void cancel();

    // The record built from a connection's data (tags sorted, links keyed).
    static LinkEditRecord recordOf(const ProtocolData &data);
    // The connection's data with the record's tags and links: tags the record lacks go,
    // new ones are added empty, existing ones keep value and options and get the record's
    // links only.
    static void applyRecord(const LinkEditRecord &record, ProtocolData &data);

private:
    void removeLinksTo(const QString &protocol, const QString &tag);

    ProtocolManager *manager;
    MessageSink showMessage;
    TagsSink setTags;
    bool active = false;
    QMap<QString, LinkEditRecord> linkEditRecords;
};

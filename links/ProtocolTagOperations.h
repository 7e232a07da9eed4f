// The view model's direct tag operations: add a tag, remove a tag with every link that
// points at it, replace the links of one sender tag (with reverse links), and read or
// store a tag's script configuration. Each fetches the connections it needs, changes
// copies and hands the changed copies to the protocol manager at once. While the
// link-edit session is active, adding, removing and replacing links only stage there.
// Thread: GUI thread only; blocks on each needed connection's data future in turn.
#pragma once

#include <QMap>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include "LinkEditSession.h"
#include "ProtocolData.h"

class ProtocolManager;

class ProtocolTagOperations
{
public:
    // The new links of one sender tag by link name, and the link names that asked for a
    // reverse link.
    struct ParsedLinkList
    {
        QMap<QString, LinkData> links;
        QSet<QString> bidirectional;
    };

    ProtocolTagOperations(ProtocolManager *manager, LinkEditSession &session, LinkEditSession::MessageSink show_message,
                          LinkEditSession::TagsSink set_tags);

    bool addProtocolTag(const QString &protocol_name, const QString &tag_name);
    // An empty tag removes the connection's last tag; an unknown one removes nothing.
    bool removeProtocolTag(const QString &protocol, const QString &tag);
    void saveProtocolTagLinks(const QString &sender_protocol, const QString &sender_tag, const QVariantList &links);
    QVariantMap getProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name);
    bool setProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name,
                                    const QVariantMap &script_config);

    // A connection renamed from old_name to renamed.name: every link pointing at old_name
    // follows, in renamed itself (not yet handed over) and in every other connection, which
    // is handed to the protocol manager when it changed.
    void renameLinkDestinations(const QString &old_name, ProtocolData &renamed);
    // Re-points data's links from old_name to new_name; true when one changed.
    static bool retargetLinks(ProtocolData &data, const QString &old_name, const QString &new_name);

    static ParsedLinkList parseLinksList(const QVariantList &links, const QString &sender_protocol,
                                         const QString &sender_tag, const QMap<QString, LinkData> &current);

private:
    using Pending = QMap<QString, ProtocolData>;
    bool fetchProtocolDataSync(const QString &name, Pending &pending) const;
    void applyProtocolData(const QSet<QString> &changed, const Pending &pending);
    void removeLinksToTag(const QString &removed_key, Pending &pending, QSet<QString> &changed) const;
    void show(const char *title, const char *text) const;

    ProtocolManager *manager;
    LinkEditSession &session;
    LinkEditSession::MessageSink showMessage;
    LinkEditSession::TagsSink setTags;
};

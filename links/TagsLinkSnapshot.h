// One connection as the tag links editor holds it: settings, tag names, tag options,
// outgoing links and the renames made since it was loaded. Plain value type on
// implicitly shared containers; used on the GUI thread.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "LinkData.h"
#include "TagData.h"

struct TagsLinkSnapshot
{
    QString name;
    QString typeName;
    QVariantMap customData;
    QStringList tags;
    QMap<QString, QVariantMap> tagConfigs;
    // Keyed by makeLinkKey(sender tag, destination connection, destination tag).
    QMap<QString, LinkData> links;
    // Loaded tag name -> current tag name.
    QMap<QString, QString> renamedTags;

    // The record described by a connection's snapshot map ("protocolType",
    // "protocolCustomData", "tags", "tagConfigs", "links"); elements with an empty tag
    // or link part are skipped, later elements replace earlier ones.
    static TagsLinkSnapshot fromSnapshotMap(const QString &name, const QVariantMap &snapshot);
};

// "%1::%2::%3" of sender tag, destination connection and destination tag.
QString makeLinkKey(const QString &sender_tag, const QString &destination_protocol, const QString &destination_tag);
// Splits at every "::"; the destination tag takes every part after the second. Fails,
// leaving the outputs untouched, with fewer than three parts; succeeds only when all
// three outputs are non-empty.
bool splitLinkKey(const QString &key, QString &sender_tag, QString &destination_protocol, QString &destination_tag);
// Puts every keyed link on its sender tag among tags (a sender not there gets none), an
// empty destination filled in from the key.
void placeKeyedLinks(const QMap<QString, LinkData> &links, QMap<QString, TagData> &tags);
// The list without duplicates, sorted by UTF-16 code units.
QStringList sortedUniqueNames(QStringList names);
// A link record to the given destination with its linkName built.
LinkData makeLinkData(const QString &destination_protocol, const QString &destination_tag,
                      const QVariantMap &script_config = {});

// One connection's part of a saved links-editor payload, as read back for applying it.
// Plain value type; used on the GUI thread.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "LinkData.h"

struct TagsLinkChangeSet
{
    QString protocol;
    QStringList originalTags;
    QStringList workingTags;
    // Loaded tag name -> current tag name.
    QMap<QString, QString> renamedTags;
    bool hasOriginalCustomData = false;
    QVariantMap originalCustomData;
    QVariantMap workingCustomData;
    QMap<QString, QVariantMap> tagConfigs;
    // Keyed by makeLinkKey(sender tag, destination connection, destination tag).
    QMap<QString, LinkData> links;
};

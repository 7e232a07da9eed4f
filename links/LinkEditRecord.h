// One connection's tag names and links as the view model's link-edit session stages them.
// Plain value type; GUI thread.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include "LinkData.h"

struct LinkEditRecord
{
    QString name;
    // Sorted, without duplicates.
    QStringList tags;
    // Keyed by makeLinkKey(sender tag, destination connection, destination tag).
    QMap<QString, LinkData> links;
};

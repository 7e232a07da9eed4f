// One tag of a connection: its value, options and outgoing links. Plain value type built
// on implicitly shared containers, so copies are cheap snapshots.
#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include "LinkData.h"

struct TagData
{
    QMap<QString, LinkData> links;
    QString value;
    QDateTime timestamp;
    QString name;
    bool scriptConfigured = false;
    QVariantMap customData;

    // The option as an integer; 0 when missing or not a number.
    int optionInt(const QString &key) const;
};

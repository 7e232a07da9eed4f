// One outgoing link of a tag to a tag of another connection. Plain value type.
#pragma once

#include <QString>
#include <QVariantMap>

struct LinkData
{
    QString linkName;
    QString destinationProtocol;
    QString destinationTag;
    QVariantMap scriptConfig;

    // Sets linkName to destinationProtocol + "::" + destinationTag.
    void key();
    static QString makeKey(const QString &first, const QString &second);

    bool operator==(const LinkData &other) const;
};

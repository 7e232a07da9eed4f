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
    // Whether a connection or tag name holds the "::" that joins names into keys; such a
    // name cannot be split back and is refused where names are created or renamed.
    static bool containsSeparator(const QString &name);

    bool operator==(const LinkData &other) const;
};

// Everything that describes one connection. Plain value type on implicitly shared
// containers: copies are cheap, independent snapshots and may travel between threads.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>

#include "TagData.h"

using ProtocolType = std::uint8_t;

enum ConnectionState : std::uint8_t { Disconnected = 0, Connected = 1, ConnectionError = 2 };

struct ProtocolData
{
    QMap<QString, TagData> tags;
    QString name;
    QString icon;
    std::uint8_t status = ConnectionState::Disconnected;
    ProtocolType type = 0;
    bool modified = false;
    QVariantMap customData;
    // Why the connection last failed to start or was lost, as logged; empty once it is up.
    // Shown to the user; not a setting, so never part of the configuration file.
    QString lastFailure;

    void SetCustomValue(const QString &key, const QVariant &value);
    // Adds a default record under a name that is not present.
    TagData &TagAt(const QString &tag_name);
    bool TagHasLink(const QString &tag_name, const QString &link_key);
    QStringList TagNames() const;
    bool HasTag(const QString &tag_name) const;
    TagData GetTag(const QString &tag_name) const;
    bool RemoveTag(const QString &tag_name);
    void SetTag(const TagData &tag);
    bool RemoveLink(const QString &tag_name, const QString &link_key);
    bool AddLink(const QString &tag_name, const LinkData &link);
    bool ReplaceLink(const QString &tag_name, const LinkData &old_link, const LinkData &new_link);
};
Q_DECLARE_METATYPE(ProtocolData)

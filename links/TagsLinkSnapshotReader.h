// What the links editor reads of the running connections: the sorted connection names
// and the snapshot map of one connection (settings, tags with their options, links).
// Thread: GUI thread only; protocolLinkSnapshot blocks on the connection's data future.
#pragma once

#include <QStringList>
#include <QVariantMap>

#include "ProtocolData.h"

class ProtocolManager;

class TagsLinkSnapshotReader
{
public:
    explicit TagsLinkSnapshotReader(ProtocolManager *manager);

    QStringList sortedProtocolNames() const;
    // {"ok": true, "protocolType", "protocolCustomData", "tags", "tagConfigs", "links"} or
    // {"ok": false, "error"}; the name is trimmed first.
    QVariantMap protocolLinkSnapshot(const QString &name) const;

    // The success part of the snapshot map for one connection's data.
    static QVariantMap snapshotMap(const ProtocolData &data);

private:
    ProtocolManager *manager;
};

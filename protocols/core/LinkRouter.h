// Routes a tag's new value along the tag's links, on the thread where the value arose.
// Holds the table of routable connections (name -> object); the protocol manager, its only
// writer, changes it as connections are created, renamed and removed.
// Thread: route() is called on any connection's thread (and by the manager); it holds
// the table's read lock while it hands a value to the destinations, so once a writer has
// the table changed, no value is on its way by the old table: a connection taken out can
// no longer send nor be sent to, and everything routed to it before is already queued
// ahead of whatever the manager posts to it next (its disconnect).
#pragma once

#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <optional>

#include "ProtocolIf.h"

class LinkRouter
{
public:
    void setConnection(const QString &name, ProtocolIf *object);
    void removeConnection(const QString &name);
    void renameConnection(const QString &from, const QString &to);

    // One value of tag `tag` of connection `name`, announced by `sender`; links is null when
    // the connection has no such tag. A sender that is not the connection stored under its
    // name (removed, replaced, or renamed and not yet told) is ignored, log entry included.
    // origin orders the value among all values that arose in the process (0: unknown).
    struct Routed
    {
        // The destinations that were congested (ProtocolIf::isCongested) once the value was
        // handed to them, by name; usually none.
        QStringList congested;
        // Links the value did not take: no connection is stored under their destination.
        qint64 unavailable = 0;
    };
    Routed route(const ProtocolIf *sender, const QString &name, ProtocolType type, const QString &tag,
                 const QMap<QString, LinkData> *links, const QString &value,
                 const std::optional<QString> &ignore_link, quint64 origin) const;
    // Whether the connection stored under name is congested; false when none is stored.
    bool isCongested(const QString &name) const;

private:
    mutable QReadWriteLock lock;
    QHash<QString, ProtocolIf *> connections;
};

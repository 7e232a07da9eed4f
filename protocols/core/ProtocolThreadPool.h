// Spreads connection objects over worker threads, at most 50 per thread, and takes them
// back. A connection that needs its own thread (ProtocolIf::needsOwnThread) gets one alone. Thread: owned by the protocol manager and used only on its thread; keeps no
// reference to the connection objects, only their names.
#pragma once

#include <QList>
#include <memory>

#include "ProtocolPoolEntry.h"

class ProtocolIf;

class ProtocolThreadPool
{
public:
    ProtocolThreadPool() = default;
    ~ProtocolThreadPool();
    ProtocolThreadPool(const ProtocolThreadPool &) = delete;
    ProtocolThreadPool &operator=(const ProtocolThreadPool &) = delete;

    void AssignProtocol(const QString &name, const std::shared_ptr<ProtocolIf> &protocol);
    void ReleaseProtocol(const QString &name, const std::shared_ptr<ProtocolIf> &protocol, QThread *target);
    bool RenameProtocol(const QString &old_name, const QString &new_name);
    void StopAll();

    // For inspection: the entries in creation order.
    const QList<std::shared_ptr<ProtocolPoolEntry>> &entries() const { return pool; }

private:
    // Entries by pointer, so growing the list never moves or stops a thread.
    QList<std::shared_ptr<ProtocolPoolEntry>> pool;
};

/*
 * Places each connection's object in the first entry that has room and does not already hold its
 * name, or else in a new entry. Rename and release find that entry again by name, and an entry
 * left empty is dropped from the list after its thread has stopped.
 */
#include "ProtocolThreadPool.h"

#include "ProtocolIf.h"

ProtocolThreadPool::~ProtocolThreadPool()
{
    StopAll();
}

void ProtocolThreadPool::AssignProtocol(const QString &name, const std::shared_ptr<ProtocolIf> &protocol)
{
    std::shared_ptr<ProtocolPoolEntry> chosen;
    const bool own_thread = protocol && protocol->needsOwnThread();
    for (const auto &entry : pool) {
        // A connection that needs its own thread never shares: the search ends at once, and a new
        // entry is made for it.
        if (own_thread)
            break;
        if (!entry->names.contains(name) && !entry->IsFull()) {
            chosen = entry;
            break;
        }
    }
    if (!chosen) {
        chosen = std::make_shared<ProtocolPoolEntry>();
        // A thread of its own stays its own: nobody joins a full entry.
        if (own_thread)
            chosen->capacity = 1;
        pool.append(chosen);
    }
    chosen->AddProtocol(name, protocol.get());
    chosen->StartThread();
}

void ProtocolThreadPool::ReleaseProtocol(const QString &name, const std::shared_ptr<ProtocolIf> &protocol,
                                         QThread *target)
{
    for (int i = 0; i < pool.size(); ++i) {
        const auto entry = pool.at(i);
        if (!entry->names.contains(name))
            continue;
        entry->ReleaseProtocol(name, protocol.get(), target);
        // The entry's ReleaseProtocol has already stopped its thread when the last name left, so
        // removing it here drops only a stopped thread.
        if (entry->IsEmpty())
            pool.removeAt(i);
        return;
    }
}

bool ProtocolThreadPool::RenameProtocol(const QString &old_name, const QString &new_name)
{
    for (const auto &entry : pool) {
        if (old_name == new_name)
            return true;
        if (entry->names.contains(old_name) && !entry->names.contains(new_name))
            return entry->RenameProtocol(old_name, new_name);
    }
    return false;
}

void ProtocolThreadPool::StopAll()
{
    for (const auto &entry : pool)
        entry->StopThread();
    pool.clear();
}

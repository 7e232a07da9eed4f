/*
 * Holds values written while disconnected in a bounded FIFO and reports each discarded value
 * through dropped with a reason. keep appends, putAhead returns unsent entries to the front, and
 * replay pops from the front while connected. Every queued origin is also recorded in places.
 */
#include "DisconnectedBuffer.h"

#include <algorithm>

#include "ProtocolData.h"

namespace {
const QString kBufferKey = QStringLiteral("BufferWhileDisconnected");
const QString kBufferSizeKey = QStringLiteral("BufferWhileDisconnectedSize");
} // namespace

DisconnectedBuffer::DisconnectedBuffer(std::function<const ProtocolData &()> settings, Dropped dropped)
    : settings(std::move(settings)), dropped(std::move(dropped))
{
}

bool DisconnectedBuffer::enabled(const ProtocolData &data)
{
    return data.customData.value(kBufferKey, false).toBool();
}

int DisconnectedBuffer::capacity(const ProtocolData &data)
{
    bool ok = false;
    const qlonglong size = data.customData.value(kBufferSizeKey).toLongLong(&ok);
    // A missing or non-numeric size counts as 0 and is raised to 1, and 2000000 is cut to 1000000.
    return int(std::clamp<qlonglong>(ok ? size : 0, 1, 1000000));
}

void DisconnectedBuffer::applyDefaults(ProtocolData &data)
{
    if (!data.customData.contains(kBufferKey))
        data.SetCustomValue(kBufferKey, false);
    if (!data.customData.contains(kBufferSizeKey))
        data.SetCustomValue(kBufferSizeKey, 500);
}

void DisconnectedBuffer::keep(QString holder, QString value, const ValueProvenance &provenance,
                              QVariantMap script_config)
{
    if (!enabled(settings())) {
        dropped(DroppedValues::Reason::NotConnected, 1, holder);
        return;
    }
    // Room for the new value first.
    dropPastCapacity(capacity(settings()) - 1);
    PendingPublish entry{std::move(holder), std::move(value), std::move(script_config), provenance.completed()};
    places.buffered(entry.holder, entry.provenance.origin);
    entries.push_back(std::move(entry));
}

void DisconnectedBuffer::putAhead(std::deque<PendingPublish> ahead)
{
    // Going backwards keeps ahead's order in front of the older entries. The trim afterwards drops
    // from this front first.
    for (auto it = ahead.rbegin(); it != ahead.rend(); ++it) {
        it->provenance = it->provenance.completed();
        places.buffered(it->holder, it->provenance.origin);
        entries.push_front(std::move(*it));
    }
    dropPastCapacity(capacity(settings()));
}

void DisconnectedBuffer::dropPastCapacity(qsizetype limit)
{
    while (size() > limit) {
        dropped(DroppedValues::Reason::BufferFull, 1, entries.front().holder);
        entries.pop_front();
    }
}

void DisconnectedBuffer::reconfigured()
{
    // A single report counts every entry and names the newest one's holder.
    if (!entries.empty())
        dropped(DroppedValues::Reason::Reconfigured, size(), entries.back().holder);
    entries.clear();
    places.clear();
}

bool DisconnectedBuffer::replay(const std::function<bool()> &connected, const std::function<bool()> &mustWait,
                                const std::function<void(const PendingPublish &)> &write)
{
    while (!entries.empty() && connected()) {
        // Returns false with entries left. True means the buffer emptied or the connection went.
        if (mustWait())
            return false;
        const PendingPublish entry = std::move(entries.front());
        entries.pop_front();
        write(entry);
    }
    return true;
}

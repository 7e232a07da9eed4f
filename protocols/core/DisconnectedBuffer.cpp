#include "DisconnectedBuffer.h"

#include <QDateTime>
#include <algorithm>

#include "ProtocolData.h"
#include "ValueOrder.h"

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
    return int(std::clamp<qlonglong>(ok ? size : 0, 1, 1000000));
}

void DisconnectedBuffer::applyDefaults(ProtocolData &data)
{
    if (!data.customData.contains(kBufferKey))
        data.SetCustomValue(kBufferKey, false);
    if (!data.customData.contains(kBufferSizeKey))
        data.SetCustomValue(kBufferSizeKey, 500);
}

void DisconnectedBuffer::keep(QString holder, QString value, QString sender, QVariantMap script_config,
                              quint64 origin)
{
    if (!enabled(settings())) {
        dropped(DroppedValues::Reason::NotConnected, 1, holder);
        return;
    }
    // Room for the new value first.
    dropPastCapacity(capacity(settings()) - 1);
    if (origin == 0)
        origin = ValueOrder::nextOrigin();
    places.buffered(holder, origin);
    entries.push_back(PendingPublish{std::move(holder), std::move(value), std::move(sender), std::move(script_config),
                                     QDateTime::currentMSecsSinceEpoch(), origin});
}

void DisconnectedBuffer::putAhead(std::deque<PendingPublish> ahead)
{
    for (auto it = ahead.rbegin(); it != ahead.rend(); ++it) {
        places.buffered(it->holder, it->origin);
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
    if (!entries.empty())
        dropped(DroppedValues::Reason::Reconfigured, size(), entries.back().holder);
    entries.clear();
    places.clear();
}

bool DisconnectedBuffer::replay(const std::function<bool()> &connected, const std::function<bool()> &mustWait,
                                const std::function<void(const PendingPublish &)> &write)
{
    while (!entries.empty() && connected()) {
        if (mustWait())
            return false;
        const PendingPublish entry = std::move(entries.front());
        entries.pop_front();
        replayedArrivalMs = entry.arrivedAtMs;
        write(entry);
        replayedArrivalMs = 0;
    }
    return true;
}

qint64 DisconnectedBuffer::arrivalOfWrittenValue() const
{
    return replayedArrivalMs > 0 ? replayedArrivalMs : QDateTime::currentMSecsSinceEpoch();
}

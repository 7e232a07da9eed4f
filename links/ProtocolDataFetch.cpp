/*
 * Looks the connection up in the manager, waits on its properties future and copies out the
 * result; a future that yields no result also gives nothing.
 */
#include "ProtocolDataFetch.h"

#include <QFuture>

#include "ProtocolManager.h"

std::optional<ProtocolData> fetchProtocolData(const ProtocolManager &manager, const QString &name)
{
    const std::shared_ptr<ProtocolIf> protocol = manager.Protocol(name);
    if (!protocol)
        return std::nullopt;
    QFuture<ProtocolData> future = protocol->GetProperties();
    future.waitForFinished();
    if (future.resultCount() == 0)
        return std::nullopt;
    ProtocolData data = future.result();
    if (data.name.isEmpty())
        data.name = name;
    return data;
}

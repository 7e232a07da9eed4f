#include "RtuPortUsers.h"

#include <QDir>

#include <algorithm>

namespace RtuPortUsers {

namespace {
constexpr ProtocolType kModbusRtuClient = 3;

QString portPath(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QString() : QDir::cleanPath(trimmed);
}
} // namespace

QStringList clientsOn(const QString &port, const QList<ProtocolData> &connections)
{
    const QString wanted = portPath(port);
    QStringList names;
    if (wanted.isEmpty())
        return names;
    for (const ProtocolData &connection : connections) {
        if (connection.type == kModbusRtuClient
            && portPath(connection.customData.value(QStringLiteral("Port")).toString()) == wanted)
            names.append(connection.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace RtuPortUsers

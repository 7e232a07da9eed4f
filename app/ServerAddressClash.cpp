/*
 * Decides whether two listening connections would bind the same port on a shared address. "Port"
 * is compared as an integer and "Ip" as trimmed lowercase text, and an empty or wildcard address
 * overlaps every other address.
 */
#include "ServerAddressClash.h"

namespace ServerAddressClash {

namespace {

constexpr ProtocolType kModbusTcpServer = 1;
constexpr ProtocolType kOpcUaServer = 11;

bool everyAddress(const QString &address)
{
    return address.isEmpty() || address == QLatin1String("0.0.0.0") || address == QLatin1String("::")
        || address == QLatin1String("*");
}

} // namespace

bool listens(ProtocolType type)
{
    return type == kModbusTcpServer || type == kOpcUaServer;
}

bool clash(const ProtocolData &a, const ProtocolData &b)
{
    if (!listens(a.type) || !listens(b.type))
        return false;
    bool a_ok = false;
    bool b_ok = false;
    // toInt fails on empty or non-numeric text, and a failed port never clashes; " 502" and "502"
    // compare equal.
    const int a_port = a.customData.value(QStringLiteral("Port")).toString().trimmed().toInt(&a_ok);
    const int b_port = b.customData.value(QStringLiteral("Port")).toString().trimmed().toInt(&b_ok);
    if (!a_ok || !b_ok || a_port != b_port)
        return false;
    const QString a_address = a.customData.value(QStringLiteral("Ip")).toString().trimmed().toLower();
    const QString b_address = b.customData.value(QStringLiteral("Ip")).toString().trimmed().toLower();
    // An empty or wildcard "Ip" clashes with any address on the same port, while two different
    // specific addresses do not.
    return a_address == b_address || everyAddress(a_address) || everyAddress(b_address);
}

const ProtocolData *firstClash(const ProtocolData &server, const QList<ProtocolData> &others)
{
    for (const ProtocolData &other : others) {
        // Skipping the entry with server's own name lets others be the full list that includes
        // server.
        if (other.name != server.name && clash(server, other))
            return &other;
    }
    return nullptr;
}

QString listenAddress(const ProtocolData &server)
{
    const QString address = server.customData.value(QStringLiteral("Ip")).toString().trimmed();
    return address.isEmpty() ? QStringLiteral("0.0.0.0") : address;
}

} // namespace ServerAddressClash

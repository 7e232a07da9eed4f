#include "LocalSubnets.h"

#include <QNetworkInterface>
#include <bit>

#include "Ipv4Cidr.h"

QStringList LocalSubnets::fromInterfaces(const QList<InterfaceEntry> &interfaces)
{
    QStringList subnets;
    for (const InterfaceEntry &entry : interfaces) {
        if (!entry.up || !entry.running || entry.loopback)
            continue;
        for (const AddressEntry &address : entry.addresses) {
            if (address.address.protocol() != QAbstractSocket::IPv4Protocol
                || address.netmask.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const quint32 mask = address.netmask.toIPv4Address();
            if (mask == 0)
                continue;
            const int prefix = std::popcount(mask);
            if (prefix < 1 || prefix > 30)
                continue;
            const QString subnet =
                QStringLiteral("%1/%2").arg(ipv4Text(address.address.toIPv4Address() & mask)).arg(prefix);
            if (!subnets.contains(subnet))
                subnets.append(subnet);
        }
    }
    return subnets;
}

QList<LocalSubnets::InterfaceEntry> LocalSubnets::systemInterfaces()
{
    QList<InterfaceEntry> entries;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        InterfaceEntry entry;
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        entry.up = flags.testFlag(QNetworkInterface::IsUp);
        entry.running = flags.testFlag(QNetworkInterface::IsRunning);
        entry.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        const QList<QNetworkAddressEntry> addresses = interface.addressEntries();
        for (const QNetworkAddressEntry &address : addresses)
            entry.addresses.append({address.ip(), address.netmask()});
        entries.append(entry);
    }
    return entries;
}

QStringList LocalSubnets::ofThisMachine()
{
    return fromInterfaces(systemInterfaces());
}

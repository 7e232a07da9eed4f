#include "Ipv4Cidr.h"

#include <QHostAddress>
#include <QStringList>

bool parseIpv4Address(const QString &text, quint32 &address)
{
    QHostAddress host;
    if (!host.setAddress(text) || host.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    address = host.toIPv4Address();
    return true;
}

QString ipv4Text(quint32 address)
{
    return QHostAddress(address).toString();
}

bool parseIpv4Cidr(const QString &text, Ipv4Cidr &cidr)
{
    const QStringList parts = text.trimmed().split(u'/');
    if (parts.size() != 2)
        return false;
    bool ok = false;
    const int prefix = parts.at(1).toInt(&ok, 10);
    if (!ok || prefix < 1 || prefix > 30)
        return false;
    quint32 address = 0;
    if (!parseIpv4Address(parts.at(0), address))
        return false;
    const quint32 mask = 0xFFFFFFFFu << (32 - prefix);
    cidr.network = address & mask;
    cidr.mask = mask;
    cidr.broadcast = address | ~mask;
    cidr.valid = true;
    return true;
}

bool isIpv4InSubnet(const QString &address, const QString &subnet)
{
    Ipv4Cidr cidr;
    quint32 host = 0;
    return parseIpv4Cidr(subnet, cidr) && parseIpv4Address(address, host) && (host & cidr.mask) == cidr.network;
}

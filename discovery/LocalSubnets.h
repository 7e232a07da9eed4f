// The machine's own IPv4 subnets, the ones a network scan is allowed to cover: every
// IPv4 address of an interface that is up, running and not loopback, as "network/prefix"
// for prefixes 1 to 30, each subnet once, in interface and address order.
// Thread: pure functions over plain values; any thread.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QStringList>

class LocalSubnets
{
public:
    struct AddressEntry
    {
        QHostAddress address;
        QHostAddress netmask;
    };

    struct InterfaceEntry
    {
        bool up = false;
        bool running = false;
        bool loopback = false;
        QList<AddressEntry> addresses;
    };

    // The subnets of a table of interface entries.
    static QStringList fromInterfaces(const QList<InterfaceEntry> &interfaces);
    // The interface table of this machine (QNetworkInterface::allInterfaces).
    static QList<InterfaceEntry> systemInterfaces();
    static QStringList ofThisMachine();
};

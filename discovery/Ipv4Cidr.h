// Parsed IPv4 subnet in CIDR form and the membership test used by host discovery.
// Thread: pure functions and a plain value; any thread.
#pragma once

#include <QString>

struct Ipv4Cidr
{
    quint32 network = 0;   // host byte order
    quint32 mask = 0;      // host byte order
    quint32 broadcast = 0; // host byte order
    bool valid = false;
};

// Parses "a.b.c.d/p" (white space around it allowed, host bits allowed) with 1 <= p <= 30.
// On failure returns false and leaves cidr untouched.
bool parseIpv4Cidr(const QString &text, Ipv4Cidr &cidr);
// True when both parse and the address lies in the subnet, network and broadcast included.
bool isIpv4InSubnet(const QString &address, const QString &subnet);
// Parses a dotted-decimal IPv4 address into host byte order.
bool parseIpv4Address(const QString &text, quint32 &address);
QString ipv4Text(quint32 address);

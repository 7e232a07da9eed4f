// The operating system's neighbour (ARP) table as text, and the parser that turns such
// text into devices.
// On Linux the table is read from /proc/net/arp (the "arp" tool is often not installed
// there); elsewhere the command "arp -a" is run directly, without a shell. Entries the
// kernel has not resolved (flags 0x0, all-zero hardware address) are left out, as "arp -a"
// does not list them either.
// Thread: pure functions; readNeighborTableText blocks the calling thread for at most
// about timeoutMs + 100 ms.
#pragma once

#include <QList>
#include <QString>

#include "DiscoveryRecords.h"

namespace NeighborTable {

// Text of the table: the lines of the kernel's table, or the command's standard output,
// "\n" and its standard error. Empty when nothing could be read in time.
QString readText(int timeoutMs);
// Drops the unresolved entries of /proc/net/arp text (the header and other lines stay).
QString withoutIncompleteEntries(const QString &procText);
// One device per address (a later line replaces an earlier one), with ipAddress and
// macAddress (as printed, or empty) filled; in no particular order.
QList<DiscoveredDevice> parse(const QString &text);

} // namespace NeighborTable

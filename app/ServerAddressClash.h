// Whether two server connections of the configuration would listen on the same address and
// port (a Modbus TCP server, an OPC UA server): only the first of them to start could run.
// Pure; any thread.
#pragma once

#include <QList>
#include <QString>

#include "ProtocolData.h"

namespace ServerAddressClash {

// True for the connection types that listen for peers on "Ip" and "Port".
bool listens(ProtocolType type);

// Whether a and b listen on the same port of a common address: the same "Ip" text (trimmed,
// in any letter case), or either one empty, "0.0.0.0", "::" or "*" (every address). False
// unless both types listen and both ports are numbers.
bool clash(const ProtocolData &a, const ProtocolData &b);

// The first of others, other than server itself (by name), that clashes with server; null
// when none does. Points into others.
const ProtocolData *firstClash(const ProtocolData &server, const QList<ProtocolData> &others);

// The address a listening connection listens on, as a person reads it: its "Ip" trimmed,
// "0.0.0.0" when empty.
QString listenAddress(const ProtocolData &server);

} // namespace ServerAddressClash

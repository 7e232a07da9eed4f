// Tells whether a TCP listen address is held by another socket. open62541 marks its listen
// sockets as sharing the port (SO_REUSEPORT on Linux), so a second server of the same user
// would bind the same port without an error and take over part of the clients; a plain
// bind attempt without that option finds the holder.
// Thread: pure function of the system's sockets; callable from any thread. Never waits on
// the network: a host that is not an address literal is not probed.
#pragma once

#include <QString>

namespace OpcUaPortProbe {

// True when host (an endpoint host as in the endpoint URL: an address literal, IPv6 in
// brackets, or empty for all interfaces) and port cannot be bound because another socket
// listens there. detail receives the socket error text then.
bool isTaken(const QString &host, quint16 port, QString *detail = nullptr);

} // namespace OpcUaPortProbe

// Finds the descriptor of an open62541 server's event loop, so that the server can be
// iterated as soon as one of its sockets has work instead of only at its timer's next tick.
// The stack keeps its descriptors private; on Linux its event loop is an epoll instance,
// and the kernel lists the descriptors an epoll instance watches in /proc/self/fdinfo.
// The server's loop is the one that watches a socket listening on the server's port.
// Thread: stateless; any thread.
#pragma once

#include <QtGlobal>

class OpcUaEventLoopDescriptor
{
public:
    // The epoll descriptor of this process that watches a socket listening on port, or -1
    // when there is none (or the system keeps no such list).
    static int find(quint16 port);
    // Whether fd is a socket of this process listening on port.
    static bool isListeningOn(int fd, quint16 port);
    // Whether the event loop descriptor has events waiting (it is readable right now).
    static bool hasEvents(int fd);
};

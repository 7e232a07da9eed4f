// Thread: a plain value, copied where it is used.
#pragma once

#include <QtGlobal>

// Where values may wait in a connection, how many may wait there. Past a limit a source
// whose peer can be made to wait stops reading (see ProtocolBase::holdReading), and what still arrives
// is dropped and counted. Tests make them small.
struct FlowLimits
{
    // Routed values waiting for the connection's thread; beyond, they are dropped. A source
    // that cannot be made to wait (a burst of values from a connection on the same thread)
    // still fits: a few hundred bytes each, some ten megabytes in all.
    int inboxValues = 50000;
    // From this many waiting values on, the connection counts as congested.
    int inboxHoldMark = 10000;
    // Script runs waiting for the connection's script runner.
    int scriptRuns = 1000;
    // Values handed to the peer and not yet confirmed or sent (requests awaiting their
    // reply, messages the client library still holds).
    int peerQueueValues = 64;
    // What a connection remembers of its writes whose echoes may still come (a broker's, see
    // ValueOrder::remembered): past this much it counts as congested (its routed values wait,
    // and its sources are paused) until the echoes or the broker's answers let it forget.
    qint64 rememberedWrites = 262144;
    // Bytes written and not yet taken by the system (a socket's send buffer).
    qint64 peerQueueBytes = 1024 * 1024;
    // Largest value a connection takes from its peer (a message payload).
    qint64 receivedValueBytes = 1024 * 1024;
    // Received bytes waiting for the connection's thread.
    qint64 receivedQueueBytes = 8 * 1024 * 1024;
    // How long after a stop is asked for a connection still works through the values queued
    // in it (received, or routed to it); what is left then is counted instead of handled, so
    // that the stop waits for no queue. As long as the stop then waits at most for the peer
    // to take what is on its way (ProtocolBase::kStopSettleMs): a clean stop's echoes are
    // handled within it, and both together stay within the program's stop.
    int stopGraceMs = 500;
};

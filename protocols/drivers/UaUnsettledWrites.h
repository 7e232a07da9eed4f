// The values an OPC UA client connection had on their way to its server when a session
// ended, kept for the next session while the connection keeps values while disconnected
// (BufferWhileDisconnected), in the order they were routed. A value not sent, or answered
// that its session was gone, was not applied. A value sent whose answer went with the
// session is in doubt: the server may have applied it. The server handles a session's
// requests in the order they came, so the node's value, read once the next session is up,
// settles them: the first value in doubt of the node that equals it was applied, and so was
// every value in doubt of the node before it; the values after the newest that equals it were
// not. Between the first and the newest of them (values that come back, as a toggle's) the
// node's value cannot tell how far the server went: those are let go, to be counted as
// unconfirmed at most, neither written again (which could apply them twice) nor taken as
// applied. (A node another client set meanwhile, to a value none of them has, shows none
// applied, and they are written again.) What was not applied goes back in front of the
// connection's buffer, in its order, to be written again: so a value is neither lost with its
// session unnoticed nor applied twice.
// Bounded: one session's values on their way at most; the next session writes nothing before
// they are settled.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

#include "UaWritesUnderWay.h"

class UaUnsettledWrites
{
public:
    using Write = UaWritesUnderWay::Write;

    void add(Write write) { writes_.push_back(std::move(write)); }
    bool empty() const { return writes_.empty(); }
    qsizetype size() const { return qsizetype(writes_.size()); }
    // Whether a value waits for its node's value to settle it.
    bool inDoubt() const;
    // The nodes of the values in doubt, each once, in the order of their first value.
    QStringList nodesInDoubt() const;

    // The node holds value now: its values in doubt are settled, those applied let go, those
    // whose fate its value cannot tell taken out into untold, the others marked not applied.
    // Answers how many were applied.
    qsizetype nodeHolds(const QString &node, const UA_Variant &value, std::vector<Write> *untold);
    // The node's value cannot be read: its values in doubt cannot be told, and are let go.
    // Answers them.
    std::vector<Write> nodeUnknown(const QString &node);

    // Takes every value, oldest first.
    std::vector<Write> takeAll() { return std::exchange(writes_, {}); }

private:
    std::vector<Write> writes_;
};

// What travels with a value through a connection, from the moment it reaches the connection
// to the moment its fate is settled: its place in the order values arose (ValueOrder), the
// sender it was routed for, and when it arrived. Made once, when the value is routed (or
// published directly), and handed on unchanged along every path the value takes: the inbox,
// the disconnected buffer and its replay, a link script's run, the driver's queue toward its
// peer, the check of a commit whose answer was lost, the echo that settles it. A path that
// settles the value takes its place and sender from here; none makes them anew, so a value
// settled late (a commit found stored after a reconnect) is still the routed value, with the
// link back to its sender skipped and its place among the values routed after it.
// Plain value type; copied freely between threads.
#pragma once

#include <QString>

struct ValueProvenance
{
    // The place among all values that arose in the process (TagPlaces::nextOrigin; 0: none
    // taken yet).
    quint64 origin = 0;
    // The sender key ("connection::tag") the value was routed for; empty for a value
    // published on no one's behalf.
    QString sender;
    // When the value arrived at the connection (UTC, ms since the epoch; 0: not yet stamped).
    qint64 arrivedAtMs = 0;

    // A value arriving now for sender, at its place origin (0: none yet).
    static ValueProvenance arrivingNow(QString sender, quint64 origin = 0);
    // What is missing taken now: a new place (TagPlaces::nextOrigin) for a value that has
    // none, the present moment for one not yet stamped; what is there stays.
    ValueProvenance completed() const;

    bool operator==(const ValueProvenance &other) const
    {
        return origin == other.origin && arrivedAtMs == other.arrivedAtMs && sender == other.sender;
    }
};

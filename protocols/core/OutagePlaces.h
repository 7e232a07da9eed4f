// Where a value of the peer's that arose while the connection was down takes its place in the
// order values arose (ValueOrder), when the peer delivers it only once the connection is up
// again (an MQTT broker's retained message, delivered at the subscription). The program
// cannot know when during the outage it arose. The rule: it arose before every value
// buffered for its tag while the connection was down (those were routed to the peer while
// it could not be reached, and win), so it takes the place just before the first of them and
// overtakes none of them, wherever they are then (still buffered, or written since the
// reconnect). A tag that had no value buffered gives it a new place, as any value the peer
// reports.
// An outage's values are those buffered from the moment the connection was last up (a value
// put back in front of the buffer at the loss included) until it is up again; they are the
// ones asked about until it is up once more.
// Bounded: one entry per tag that had a value buffered in the last outage.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <QString>
#include <unordered_map>

#include "NameHash.h"

class OutagePlaces
{
public:
    // A value of place origin was buffered for tag: it waits for the connection's next session.
    void buffered(const QString &tag, quint64 origin);
    // The connection is up: the values buffered since it was last up are its outage's.
    void connected();
    // The place of a value of the tag's peer that arose during the outage that ended when the
    // connection last came up: just before the first value buffered for the tag during it, or
    // 0 when none was (a new place).
    quint64 placeOfValueOfOutage(const QString &tag) const;
    // The connection's settings changed: its tags may be others.
    void clear() { firsts.clear(); }

private:
    struct First
    {
        quint64 session = 0; // the session the value waits for
        quint64 origin = 0;  // the earliest place among the tag's values buffered for it
    };
    quint64 session = 0;
    std::unordered_map<QString, First, NameHash> firsts;
};

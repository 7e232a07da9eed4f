// Where the first value an OPC UA node reports after the connection came up takes its place
// in the order values arose (ValueOrder). That value is the node's value when its monitored
// item was made: it arose at a time the client cannot know, before the item was asked for (or
// is the echo of a write made while the item was being made). It takes the place just after
// the newest value its tag had when monitoring was asked for, or the place just before the
// first value written to the tag since, when that one is older (a value replayed from the
// buffer): so it overtakes none of the values routed to the tag before it came, however late
// they reach the connection (one that waited in another connection on its way arose long
// before the asking), their echoes are not stale against it, and it is newer than every
// value the tag had. A server may instead send as its first notification a value it sampled
// later (a publishing interval that gathered the writes and another client's value after
// them): a first value the server stamped at or after its answer to one of the client's
// writes since the asking is not from before them, and takes a place as it comes. Any later
// value of the node is the peer's news and takes a place as it comes.
// Bounded: one entry per tag of the connection.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <QString>
#include <optional>
#include <unordered_map>

#include "NameHash.h"

class UaFirstValues
{
public:
    // Monitoring of tag is about to be asked for (once per connection up), the newest place
    // among its values being newest (ValueOrder::newestOrigin; 0: it had none); its first
    // value is awaited. Called again, it starts over for that tag.
    void asking(const QString &tag, quint64 newest);
    // A value of place origin is being written to the tag's node.
    void written(const QString &tag, quint64 origin);
    // The server answered a write to the tag's node as applied, stamping the answer at
    // server_time (its clock; 0 when it does not stamp).
    void answered(const QString &tag, qint64 server_time);
    // A value of the tag came, stamped by the server at server_time (0: not stamped): the
    // place it arose at when it is the first since monitoring was asked for and was not
    // sampled after an answered write (no longer awaited then), nothing otherwise.
    std::optional<quint64> take(const QString &tag, qint64 server_time = 0);
    // The connection is down: no first value is awaited until it is asked for again.
    void clear() { places.clear(); }

private:
    struct Awaited
    {
        quint64 place = 0;
        qint64 firstAnswer = 0; // the server's stamp of its first answered write since asking
    };
    std::unordered_map<QString, Awaited, NameHash> places;
};

// The values routed to a connection while its peer cannot be reached, kept (when the
// connection's settings ask for it) to be written once the peer is up again, oldest first.
// Bounded by the capacity the settings give ("BufferWhileDisconnectedSize"): past it the
// oldest value is dropped and counted, whether the new one joins at the back (keep) or
// values that were on their way to the peer go back in front (putAhead). The places of what
// is buffered are told to OutagePlaces, which answers where a value of the peer's that
// arose during the outage belongs.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>

#include "DroppedValues.h"
#include "OutagePlaces.h"
#include "ValueProvenance.h"

struct ProtocolData;

struct PendingPublish
{
    QString holder;
    QString value;
    QVariantMap scriptConfig;
    // Its sender, its place in the order values arose (ValueOrder) and its arrival, taken when
    // it was routed and kept wherever it waits: replayed, it overtakes no value routed after
    // it, and it is the value that arrived then.
    ValueProvenance provenance;
};

class DisconnectedBuffer
{
public:
    // Counts count values let go for reason; holder names the last of them.
    using Dropped = std::function<void(DroppedValues::Reason reason, qint64 count, const QString &holder)>;
    // settings: the connection's, asked at every addition (they may change).
    DisconnectedBuffer(std::function<const ProtocolData &()> settings, Dropped dropped);

    // Whether the settings ask for values to be kept while disconnected, and how many.
    static bool enabled(const ProtocolData &data);
    static int capacity(const ProtocolData &data);
    // Gives the settings their defaults where they are missing (off, 500 values).
    static void applyDefaults(ProtocolData &data);

    // A value routed while disconnected joins at the back, when the settings ask for it; else
    // it is dropped (not connected). It keeps its provenance; a place or an arrival it lacks
    // is taken now (ValueProvenance::completed).
    void keep(QString holder, QString value, const ValueProvenance &provenance, QVariantMap script_config);
    // Values that were on their way to the peer when it was lost go back in front, in their
    // order, ahead of what waits already (completed like those kept); past the capacity the
    // oldest entries are dropped.
    void putAhead(std::deque<PendingPublish> entries);

    // Replays the values oldest first, each taken out and handed to write, as long as
    // connected() holds; false when mustWait() stops it with values left.
    bool replay(const std::function<bool()> &connected, const std::function<bool()> &mustWait,
                const std::function<void(const PendingPublish &)> &write);

    bool empty() const { return entries.empty(); }
    qsizetype size() const { return qsizetype(entries.size()); }
    // Lets go of every value waiting (the caller counts them); the outage places stay.
    void clear() { entries.clear(); }
    // The settings changed: what waits is dropped (reconfigured), and the places forgotten
    // (the tags may be others).
    void reconfigured();

    // The outage places of what was buffered (see OutagePlaces).
    OutagePlaces &outagePlaces() { return places; }

private:
    void dropPastCapacity(qsizetype limit);

    std::function<const ProtocolData &()> settings;
    Dropped dropped;
    std::deque<PendingPublish> entries;
    OutagePlaces places;
};

// Where one connection's tags stand in the order values arose in the process: per tag, the
// place of the value it holds and the newest place it has had (a value taken, or one written
// to its peer), and whether its peer is known to hold its value. Every comparison of places
// a connection makes is here: a routed value older than the tag's newest is overtaken, a
// value of the peer known to have arisen before the tag's value does not replace it, a write
// of a place the tag held already gives the peer that value again (a rewrite).
// Places are even: the odd place just before each one (placeJustBefore) is no value's, so a
// value the program learns of late, knowing only that it arose before a given value, can
// take a place of its own.
// Bounded: one entry per tag that has held or been written a value.
// Thread: owned by one connection and used on its thread only; nextOrigin() on any thread.
#pragma once

#include <QString>
#include <unordered_map>

#include "NameHash.h"

class TagPlaces
{
public:
    // A new place, process-wide.
    static quint64 nextOrigin();
    static quint64 placeJustBefore(quint64 origin) { return origin == 0 ? 0 : origin - 1; }

    // A value routed to the tag arose at origin before the newest value the tag has had.
    bool overtaken(const QString &tag, quint64 origin) const;
    // A value of the peer's own that arose at origin (0: as it comes, the newest) arose before
    // the value the tag holds, which stays.
    bool aroseBeforeHeld(const QString &tag, quint64 origin) const { return origin != 0 && origin < held(tag); }
    // Nothing was written to the tag since its value was set: the peer holds that value.
    bool peerHasTagValue(const QString &tag) const;
    quint64 held(const QString &tag) const;
    // The newest place the tag's values arose at or were written at.
    quint64 newest(const QString &tag) const;

    // A value is written to the tag's peer at origin (0: a new place). Answers the place, and
    // (again) whether it gives the peer a value the tag held already.
    quint64 written(const QString &tag, quint64 origin, bool *again = nullptr);
    // The tag holds a value of that place now.
    void hold(const QString &tag, quint64 origin);
    // A value routed to the tag at origin was not written: the tag and its peer hold it
    // already, and the tag holds it from that place on when it is the newer one.
    void heldAgain(const QString &tag, quint64 origin);
    // The tag holds a value the peer neither reported nor was written (a script's JSON
    // result): the peer is not known to hold it. It takes no place, so it overtakes nothing.
    void heldUnreported(const QString &tag);
    void clear() { tags_.clear(); }

private:
    struct Places
    {
        quint64 newest = 0;      // newest value that arose here or was written here
        quint64 held = 0;        // the value the tag holds
        bool unreported = false; // see heldUnreported
    };
    std::unordered_map<QString, Places, NameHash> tags_;
};

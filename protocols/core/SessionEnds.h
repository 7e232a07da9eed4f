// What the end of a session with a broker (a peer that reports every write in order while the
// session lasts) leaves to the next one, and what the connection does about it once the next
// session's retained copies have come (afterReconnect). The same for both rules of that
// order (MarkedOrder, BrokerOrder):
//  - a value held back at the end (another client's, or a report in doubt), the newest of
//    its tag: nothing after the reconnect shows where it stands among the writes the broker
//    may have handled after it, so it is kept (the tag takes it at the place it came, and the
//    broker is given it again) unless it is overtaken: the tag took or was written a newer
//    value since (a changed retained copy, a buffered value replayed), a write of the tag (not
//    a rewrite) was made after it came, or a report of the new session came first. One the
//    text rule held in doubt (it may have been an echo of ours whose earlier echoes were
//    dropped) is kept the same, and said to be doubtful;
//  - the newest write of a tag still on its way at the end: it may not have reached the
//    broker, so it is sent once more (or the tag's value is sent, when it holds a newer one),
//    unless the tag took or was written a newer value since. A value written since is
//    published; one taken from a retained copy is what the broker keeps already, and is not
//    given back (every subscriber would get it again, from us). Where the broker handled the
//    write after that copy was kept (it was never delivered live before the end), nothing
//    the program sees tells so, and the copy it showed wins. A value routed to the tag since
//    with the copy's text, not written as the tag held it, is given to the broker then (its
//    last message may be one the end lost);
//  - until then, a report of the tag's own text is news: the broker has it after a write of
//    the last session that may have reached it, and the catch-up must not go over it.
// Bounded: one entry per tag for each kind.
// Thread: owned by one connection's ValueOrder and used on its thread only.
#pragma once

#include <QString>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CatchUp.h"
#include "NameHash.h"
#include "ValueProvenance.h"

class TagPlaces;

class SessionEnds
{
public:
    explicit SessionEnds(TagPlaces &places) : places_(places) {}
    SessionEnds(const SessionEnds &) = delete;
    SessionEnds &operator=(const SessionEnds &) = delete;

    // The session ended with text held back for the tag (provenance: its place, when it
    // came); later_write: a write of the tag (not a rewrite) was made after it came;
    // doubtful: it may be the echo of a write of ours (see CatchUp::doubtful). Answers how
    // many values it replaces (one held at an earlier end): to be counted as overtaken.
    qsizetype held(const QString &tag, QString text, ValueProvenance provenance, bool later_write,
                   bool doubtful = false);
    // The session ended with the tag's writes on their way, the newest being value.
    void unseen(const QString &tag, QString value, ValueProvenance provenance);
    // A report of the new session came for the tag: it came after what was held at the end.
    // Answers how many values it showed older (overtaken).
    qsizetype reportCame(const QString &tag);
    // The tag took a value from the broker's retained copy at the new session's start.
    void copyTaken(const QString &tag);
    // A value routed to the tag was not written: the tag held its text already.
    void heldAgain(const QString &tag);
    // A write of the tag's may have reached the broker at the end of the last session.
    bool writeUnseen(const QString &tag) const { return !unseen_.empty() && unseen_.count(tag) != 0; }
    bool empty() const { return held_.empty() && unseen_.empty(); }
    // The new session's retained copies have come: the last session's end is settled (see
    // above). Each end is answered once.
    std::vector<CatchUp> afterReconnect();
    void clear();

private:
    struct Held
    {
        QString text;
        ValueProvenance provenance;
        bool laterWrite = false;
        bool doubtful = false;
    };
    struct Unseen
    {
        QString value;
        ValueProvenance provenance;
        quint64 newest = 0; // the newest place the tag had at the end
    };
    TagPlaces &places_;
    std::unordered_map<QString, Held, NameHash> held_;
    std::unordered_map<QString, Unseen, NameHash> unseen_;
    // Tags that took a retained copy at the reconnect, while a write was unseen: whether a
    // value routed since was not written (heldAgain).
    std::unordered_map<QString, bool, NameHash> copies_;
};

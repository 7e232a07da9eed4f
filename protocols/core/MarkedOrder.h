// The order of a broker's reports when every write of the connection carries its mark (MQTT
// 5: a user property naming the connection's run and the write's number, see MqttClient), so
// that each report says whose it is. The broker handles one client's publishes in order and
// forwards a topic's messages in the order it handled them, but may drop some of them.
//  - A report bearing the connection's own mark is the echo of exactly that write: the broker
//    handled every older write of the tag before it (those whose echoes did not come were
//    dropped: gaps in the numbers). The tag takes it with the write's record (its sender,
//    place and arrival), unless the tag took a newer value meanwhile (a stale echo: when no
//    later write is on its way, the broker is given the tag's value again).
//  - Any other report is another client's value. With nothing of the tag on its way it is
//    the broker's newest, and the tag takes it. While writes of the tag are on their way it
//    is held back (the newest one per tag; an older one held is overtaken by it) until the
//    broker's order shows where it stands:
//      - it is overtaken by a write of the tag that arose when it was made (not a rewrite of
//        the tag's value) and that the broker handled after it: one whose echo (or the echo
//        of an older write) came after it, or one made after it came;
//      - once nothing of the tag is on its way (the newest write's echo came, or the broker
//        answered a proof of it) and it was not overtaken, only rewrites came after it, or
//        the writes before it had their echoes dropped, against which no order can be
//        known: it is kept, the tag takes it at the place it came, and the broker is given it
//        again (it may have handled a dropped write after it).
//  - When the broker answers a proof, a value held is overtaken by every write of its tag
//    made after the proof was asked (not a rewrite): the broker handled those after it.
//  - When the broker answers a proof, a tag whose newest write's echo did not come (dropped)
//    takes that write, the broker's last, unless the tag holds a newer value, which the
//    broker is then given again.
//  - A value the broker kept (a retained copy, delivered at a subscription) gives no order:
//    it arose while the connection was away, and is weighed by its place alone (see
//    ValueOrder::reportOfOutage).
//  - A session's end leaves its held values and its writes on their way to the next one
//    (SessionEnds).
// Cost: per tag, the newest write's number and record and at most one value held back; per
// write whose echo has not come, its record, in the order of the numbers (a write is found by
// its number at once, and goes when it is echoed or passed and no older one waits): what a
// broker behind with its echoes makes the connection remember grows with the backlog, which
// the connection bounds (see remembered()). Constant per report, logarithmic in the tags per
// write and per answer.
// Thread: owned by one connection's ValueOrder and used on its thread only.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "CatchUp.h"
#include "NameHash.h"
#include "ReportVerdict.h"
#include "ValueProvenance.h"

class SessionEnds;
class TagPlaces;

class MarkedOrder
{
public:
    MarkedOrder(TagPlaces &places, SessionEnds &ends) : places_(places), ends_(ends) {}
    MarkedOrder(const MarkedOrder &) = delete;
    MarkedOrder &operator=(const MarkedOrder &) = delete;

    // A write of value to the tag, with its record; again: it gives the broker a value the
    // tag held already (a rewrite), which arose before. Answers its number, the mark it goes
    // out with, and counts in skipped the value held back that it overtakes.
    quint64 written(const QString &tag, const QString &value, const ValueProvenance &provenance, bool again,
                    qsizetype *skipped);
    // The write just numbered went nowhere: nothing of it will come.
    void writeLost(const QString &tag, quint64 number);
    // Writes numbered so far, process of this connection (never reused, so that an echo of
    // an older session's write is told from a newer one's).
    quint64 writeCount() const { return writes_; }

    // The broker reported value for the tag, which holds held_value: the echo of the write
    // numbered echo_of (its mark), or, 0, another client's value.
    ReportVerdict report(const QString &tag, const QString &held_value, const QString &value, quint64 echo_of);
    // The broker has handled every write up to stamp (its answer to a proof). Answers what the
    // connection does, in order; the tags already hold the places of the steps that Take.
    std::vector<CatchUp> passedUpTo(quint64 stamp, const std::function<QString(const QString &)> &held_value);
    // The broker answers no proof: its order is not known, and the values held are kept as
    // at an answer (their writes still wait).
    std::vector<CatchUp> heldUnanswered();
    // The session ended: its held values and writes on their way go to SessionEnds. Answers
    // how many held values it let go.
    qsizetype sessionEnded();
    bool inDoubt() const { return held_ > 0; }
    // Writes remembered whose echoes may still come, the oldest still on its way among them.
    qsizetype remembered() const { return qsizetype(records_.size()); }
    void clear();

private:
    struct Held
    {
        QString text;
        ValueProvenance provenance; // its place, when it came
        // The oldest number of a write the broker handled after it: the first write made
        // after it came, or an older one whose echo came after it.
        quint64 after = 0;
    };
    struct Tag
    {
        quint64 newest = 0;    // the newest write's number
        QString value;         // its text
        ValueProvenance write; // its record
        quint64 newestNew = 0; // the newest write that was not a rewrite
        quint64 passed = 0;    // the broker handled the writes up to this one
        std::optional<Held> held;
        bool waiting() const { return newest > passed; }
    };
    using Tags = std::unordered_map<QString, Tag, NameHash>;
    // A write, by its number.
    struct Record
    {
        QString tag;
        ValueProvenance write;
    };

    // The held value is overtaken when a write that is not a rewrite came after it.
    static bool overtakes(const Tag &entry) { return entry.held && entry.newestNew >= entry.held->after; }
    // Nothing of the tag is on its way any more: a value held is kept (steps), and the entry
    // goes.
    void settle(Tags::iterator found, std::vector<CatchUp> &steps);
    // The value held for the tag is kept: the tag takes it at its place, and the broker is
    // given it again (or it is overtaken when the tag holds a newer value).
    void keepHeld(const QString &tag, Tag &entry, std::vector<CatchUp> &steps);
    void forgetHeld(Tag &entry);
    // The record of the tag's write numbered number, or null.
    const Record *recordOf(const QString &tag, quint64 number) const;
    // The records whose writes will not be echoed any more (echoed, or passed) go from the front.
    void dropPassedRecords();

    TagPlaces &places_;
    SessionEnds &ends_;
    Tags tags_;
    // The tags with writes on their way, by the number of their newest write.
    std::map<quint64, QString> waitingByNewest_;
    // From the oldest write that may still be echoed on: record i is write firstRecord_ + i.
    std::deque<Record> records_;
    quint64 firstRecord_ = 1;
    qsizetype held_ = 0;
    quint64 writes_ = 0;
};

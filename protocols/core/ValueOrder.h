// The order of one connection's values and the echoes of its writes: which value each tag
// holds and which newest value it has had (by its place among all values that arose in the
// process), and what each value the peer reports is: the tag's own value again, the echo of
// a write made on a sender's behalf, a stale echo, or a value of the peer's own. The driver
// feeds it what it knows of its peer: a write answered, a reading asked after every write
// was answered, the answer to a write.
// How a peer reports writes is the driver's to declare (PeerEcho):
//  - Never: the peer keeps what it is written to itself (the program's OPC UA server, which
//    its clients read, a byte stream). Nothing is remembered, so nothing the peer sends can
//    be mistaken for a write; the tag takes the written value, which the peer now holds.
//  - Answers: the peer answers each write with a value of its own (a web service): nothing
//    is remembered; the answer is the peer's value like any other it sends, with the place
//    of the write it answers, so that it never overtakes a value that arose after that write.
//  - AtOnce: the peer reports a write while it is being made, in its own words, or never (a
//    server of ours whose table takes the write and reports the entries it changed). What
//    the write call did not report is forgotten when it returns.
//  - Stores: the driver stores each write later (a database client, on commit) and reports
//    it itself once stored (reportStored, with the write's own place and sender) or lost
//    (writeLost), in order, also after the session it was written in ended (a commit whose
//    answer was lost, found stored after a reconnect). Until then the newest value on its
//    way, not the tag's, is what a routed value must differ from.
//  - InOrder: every write comes back, in order, for as long as the session lasts (a broker
//    echoing a subscribed topic, which may drop echoes and interleaves other clients'
//    values): what each report is, and which of two values arose last, is the broker's
//    order, where it shows. Where each write carries the connection's mark (setMarked: MQTT
//    5) a report says whose it is, and the rule is exact (MarkedOrder); where it does not
//    (MQTT 3.1.1) a report is told by its text alone (BrokerOrder, the fallback). What a
//    session's end leaves to the next is the same for both (SessionEnds).
//  - AsReading: later readings show the written values (a polled or monitored peer). A write
//    the peer answered makes the tag's older writes void (they were overwritten): at once
//    for a polled peer, whose later readings are asked later; for a monitored one, for the
//    values it took after its answer, by the peer's clock (a value sampled before may still
//    come). A reading asked after every write was answered shows the newest write or the
//    peer's own value. Other readings are matched with the waiting writes; a write the
//    peer talked past for PendingEchoes::kEchoSilenceMs, or older than
//    PendingEchoes::kReadingExpiryMs, is forgotten. A reading is stale only within
//    kEchoSilenceMs of its write. These times are the peer's time of speech
//    (PeerSpeechClock): its readings, its answers and whatever else the driver hears from
//    it (peerHeard). A peer that hangs does not age the writes made before: the backlog of
//    echoes it sends when it goes on is still matched with them, and never passes for
//    values of its own that would overtake what was routed meanwhile.
// Values are compared in the text the peer reports: a driver whose peer words a value its
// own way (a coil reports "1" for "true") remembers that text for the write.
// The rules that make crossing values settle: a routed value older than a value its tag has
// had is overtaken (the newer one travels the same links and wins wherever it comes); a
// routed value equal to the tag's value is written again unless the peer is known to hold
// it; an echo that comes after the tag took a newer value is stale, and the peer is given
// the newer value again.
// Thread: owned by one connection and used on its thread only; nextOrigin() on any thread.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BrokerOrder.h"
#include "CatchUp.h"
#include "MarkedOrder.h"
#include "NameHash.h"
#include "PeerSpeechClock.h"
#include "PendingEchoes.h"
#include "ReportVerdict.h"
#include "SessionEnds.h"
#include "TagPlaces.h"
#include "ValueProvenance.h"

enum class PeerEcho { Never, Answers, AtOnce, Stores, InOrder, AsReading };

class ValueOrder
{
public:
    explicit ValueOrder(PeerEcho echo = PeerEcho::AsReading);
    // Its echo matching keeps the address of its speech clock.
    ValueOrder(const ValueOrder &) = delete;
    ValueOrder &operator=(const ValueOrder &) = delete;

    PeerEcho peerEcho() const { return echo_; }
    // A new place in the order values arose, process-wide (see TagPlaces).
    static quint64 nextOrigin() { return TagPlaces::nextOrigin(); }
    static quint64 placeJustBefore(quint64 origin) { return TagPlaces::placeJustBefore(origin); }
    // The place just after origin and before any later value's (the odd place itself for one).
    static quint64 placeJustAfter(quint64 origin) { return origin | 1U; }

    // A value routed to the tag arose at origin before the newest value the tag has had.
    bool overtaken(const QString &tag, quint64 origin) const { return places_.overtaken(tag, origin); }
    // Nothing was written to the tag since its value was set: the peer holds that value.
    bool peerHasTagValue(const QString &tag) const { return places_.peerHasTagValue(tag); }
    // Whether value, routed to the tag that holds held_value, must be written to the peer:
    // it differs from what the peer holds or will hold, or that is not known.
    bool writeNeeded(const QString &tag, const QString &held_value, const QString &value) const;
    // Whether the peer holds what the tag was last written at once (PeerEcho::Never): the
    // tag then takes the written value itself.
    bool peerHoldsWrites() const { return echo_ == PeerEcho::Never; }
    quint64 heldOrigin(const QString &tag) const { return places_.held(tag); }
    // The newest place the tag's values arose at or were written at.
    quint64 newestOrigin(const QString &tag) const { return places_.newest(tag); }

    // A value is being written to the tag's peer, with its record: on behalf of its sender
    // (empty: on no one's), at its place (0: a new one). Answers the place.
    quint64 written(const QString &tag, const QString &value, const ValueProvenance &provenance);
    // The tag holds a value of that place now.
    void held(const QString &tag, quint64 origin) { places_.hold(tag, origin); }
    // A value routed to the tag at origin was not written (writeNeeded): the tag and its peer
    // hold it already, and the tag holds it from that place on when it is the newer one.
    void heldAgain(const QString &tag, quint64 origin)
    {
        places_.heldAgain(tag, origin);
        ends_.heldAgain(tag);
    }
    // The tag holds a value the peer neither reported nor was written (a script's JSON
    // result): the peer is not known to hold it. It takes no place, so it overtakes nothing.
    void heldUnreported(const QString &tag) { places_.heldUnreported(tag); }

    // What a value the peer reported for a tag is, when it differs from the tag's value.
    struct Report
    {
        // The echoed write's record: its sender (not empty: the echo of a write made on that
        // sender's behalf) and place (0: a value of the peer's own).
        ValueProvenance provenance;
        // The echo came after the tag took a newer value: the tag keeps it.
        bool stale = false;
    };
    Report reported(const QString &tag, const QString &value);
    // The peer reported the tag's own value: a write of that text is no longer on its way.
    void reportedHeld(const QString &tag, const QString &value);

    // What the driver knows of a value its peer reported.
    enum class Source {
        Report,      // a value the peer sent, or a reading
        AfterWrites, // a reading asked after the peer answered every write of the tag
        Answer,      // the peer's answer to a write (its place given)
    };
    using Verdict = ReportVerdict;
    // The peer reported value for the tag, which holds held_value; answered: the place of
    // the write an Answer answers; peer_time: when the peer took the value, by the clock of
    // writeAnsweredAt (0: unknown); arose: the place a value of the peer's own arose at, when
    // known (0: as it comes): one that arose before the tag's value is overtaken.
    Verdict report(const QString &tag, const QString &held_value, const QString &value, Source source,
                   quint64 answered = 0, qint64 peer_time = 0, quint64 arose = 0);
    // InOrder, marked: the peer reported value for the tag, which holds held_value: the echo
    // of the write numbered echo_of (writeCount() right after it was written), or (0) a value
    // of another client's.
    Verdict reportMarked(const QString &tag, const QString &held_value, const QString &value, quint64 echo_of);
    // A value of the peer's own that arose while the connection was down, delivered only now
    // that it is up (a broker's retained copy, a node's value when its monitoring began): at
    // arose (0: as it comes), which decides alone where it stands when the peer marks its
    // writes (it gives no order among them); else as report().
    Verdict reportOfOutage(const QString &tag, const QString &held_value, const QString &value, quint64 arose,
                           qint64 peer_time = 0);
    // InOrder: whether the peer marks the connection's writes (from the session that begins
    // now on, see MarkedOrder).
    // Called as each session begins, before its subscriptions: a copy the broker kept arose
    // before that moment.
    void setMarked(bool marked)
    {
        marked_ = marked && echo_ == PeerEcho::InOrder;
        sessionPlace_ = TagPlaces::nextOrigin();
    }
    bool marked() const { return marked_; }
    // The peer took the tag's write stamped stamp (writeCount() right after it was
    // written): its older writes were overwritten. writeAnsweredAt: the peer answered at
    // peer_time by its clock (0: unknown, and nothing is made void), and its reports of
    // values taken from then on are not echoes of the older writes.
    void writeAnswered(const QString &tag, quint64 stamp);
    void writeAnsweredAt(const QString &tag, quint64 stamp, qint64 peer_time);
    // A write call returned (AtOnce: what it did not report will not come).
    void writeReturned(const QString &tag);
    // reported() without the staleness: a stored or lost write is no longer on its way.
    Report takeEcho(const QString &tag, const QString &value);
    // Writes remembered so far: a stamp for forgetWrittenUpTo (marked: the newest write's
    // number).
    quint64 writeCount() const { return marked_ ? markedOrder_.writeCount() : echoes.writeCount(); }
    // What the connection does for a tag so that the peer ends on the tag's value, after the
    // peer passed writes whose echoes did not come, or after a reconnect (InOrder).
    using CatchUp = ::CatchUp;
    // InOrder (see BrokerOrder): the peer has passed every write up to the stamp (and none
    // after); held_value: the value a tag holds. Answers what the connection does, in order.
    std::vector<CatchUp> forgetWrittenUpTo(quint64 stamp, const std::function<QString(const QString &)> &held_value)
    {
        return marked_ ? markedOrder_.passedUpTo(stamp, held_value) : broker_.forgetWrittenUpTo(stamp, held_value);
    }
    // InOrder: the peer answers no proof (see BrokerOrder::proofsUnanswered).
    std::vector<CatchUp> proofsUnanswered(const std::function<QString(const QString &)> &held_value)
    {
        return marked_ ? markedOrder_.heldUnanswered() : broker_.proofsUnanswered(held_value);
    }
    // InOrder: a new session is up and the peer's retained copies for it have come (after
    // the disconnected buffer's replay): what the last session's end left is settled.
    std::vector<CatchUp> afterReconnect() { return ends_.afterReconnect(); }
    // InOrder: the driver asked the peer for a proof of every write so far (see
    // forgetWrittenUpTo, which its answer calls): until then no later write can be reported.
    void proofAsked()
    {
        if (!marked_)
            broker_.proofAsked();
    }
    // InOrder: some report is held back (a proof would settle it).
    bool inDoubt() const { return marked_ ? markedOrder_.inDoubt() : broker_.inDoubt(); }
    // InOrder: how many values a write on no one's behalf let go since last asked (to be
    // counted as overtaken).
    qsizetype takeSkipped() { return std::exchange(skipped_, 0); }
    // AsReading: forgets the writes whose readings can no longer come; call now and then.
    void expire();
    // AsReading: something came from the peer (besides the reports and answers given here,
    // which count by themselves): its time of speech runs on.
    void peerHeard();
    // The session with the peer ended (InOrder: its reports end with it; Stores: the driver
    // still says of each write whether it was stored). Answers how many values held back it
    // let go (to be counted as overtaken).
    qsizetype sessionEnded();
    // The connection's settings changed: everything is forgotten.
    void clear();
    // Writes remembered and not yet reported, all tags together (for figures and tests).
    qsizetype waitingEchoes() const { return echoes.totalWaiting(); }
    // What the order remembers of the writes whose echoes may still come, all tags together:
    // the writes themselves (by text), or, marked, an entry per tag.
    qsizetype remembered() const { return echoes.totalWaiting() + markedOrder_.remembered(); }
    // Seam for tests: milliseconds of a monotonic clock.
    void setClock(std::function<qint64()> now);

private:
    PeerEcho echo_;
    TagPlaces places_;
    PendingEchoes echoes;
    SessionEnds ends_{places_};
    BrokerOrder broker_{echoes, places_, ends_};
    MarkedOrder markedOrder_{places_, ends_};
    bool marked_ = false;
    // The place taken as the current session began (setMarked).
    quint64 sessionPlace_ = 0;
    qsizetype skipped_ = 0;
    // AsReading: the clock the waiting writes are timed by is the peer's time of speech.
    std::function<qint64()> wall_;
    PeerSpeechClock speech_;
    // Per tag, answered writes whose older writes are void for the values the peer took at
    // or after the answer: the answer's peer time and the write's stamp, oldest first.
    struct Answered
    {
        qint64 peerTime = 0;
        quint64 stamp = 0;
    };
    std::unordered_map<QString, std::deque<Answered>, NameHash> answeredAt;
    void applyAnswers(const QString &tag, qint64 peer_time);
    // report() before a value of the peer's own is weighed against the tag's place.
    Verdict reportBy(const QString &tag, const QString &held_value, const QString &value, Source source,
                     quint64 answered, qint64 peer_time, quint64 arose);
    // A verdict of a value of the peer's own, at the place it arose when known (0: a new one):
    // one that arose before the tag's value is overtaken.
    Verdict peersOwn(const QString &tag, Verdict verdict, quint64 arose) const;
};

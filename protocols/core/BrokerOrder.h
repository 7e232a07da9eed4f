// The order of the values of a peer that reports every write in order for as long as its
// session lasts (PeerEcho::InOrder: a broker echoing a subscribed topic, which may drop
// echoes and interleaves other clients' values), and the one rule that decides what each
// report is and which of two values arose last.
//  - A report's text never proves that the broker dropped echoes: any report may be another
//    client's value. Only where a report comes among the echoes and the broker's answers to
//    proofs proves anything (proofAsked, forgetWrittenUpTo: every echo of a write made before
//    the proof has come before its answer, none of a later one), and only an answer or the end
//    of the session forgets waiting writes.
//  - A report of the oldest waiting write's text is its echo, in its turn (PendingEchoes). One
//    that matches no waiting write is another client's value. One with only a later waiting
//    write's text, or that of a write made after a proof whose answer has not come, is in
//    doubt: that write's echo (the broker dropped the echoes before it) or another client's
//    value with its text.
//  - The broker's order decides which value arose last: a value the broker handled before a
//    write of ours arose before it. So another client's value, or a report in doubt, that
//    comes while writes of the tag are on their way is held back (EchoDoubts): nothing is
//    handed on until the order shows where it stands:
//      - an echo of ours comes after it (in its turn): the broker handled it before that
//        write, whose value the tag takes: it is overtaken, counted, never handed on (a doubt
//        taken for that very write was another client's value, unless a later waiting write
//        has the same text, a counter that came round: it is then taken for that one). Not
//        so the echo of a write that gave the broker again a value the tag held (a rewrite):
//        that value arose before, and the held reports stay;
//      - an answer to a proof: a doubt taken for a write the proof covers stays that write's
//        echo (it may have been ours; nothing is handed on, and what came before it is
//        overtaken), unless more reports came than writes could have echoed; every other held
//        report was another client's value, overtaken by any write of the tag (not a rewrite)
//        made after it came or after the proof (the broker handles those later); the others are kept: the
//        tag takes each at the place it came and routes it on, in order (against writes whose
//        echoes the broker dropped no order can be known: the value the broker showed wins);
//      - the end of the session: the newest held report of each tag (the others are
//        overtaken) waits for the next session; once the broker's retained copies have come
//        in it (afterReconnect), it is kept unless the tag took or was written a newer value
//        meanwhile (a changed copy, a buffered value replayed) or a write of the tag (not a
//        rewrite) was made after it came; a kept one is given to the broker again, and no older write is sent
//        over it. Where the broker dropped echoes before the end, a doubt kept so may have
//        been an echo of ours: the reports cannot tell.
//  - The ends meet: when an answer leaves a tag nothing waiting, the tag takes the newest
//    write's value if its echo did not come and nothing newer arose (the broker holds it),
//    and the broker is given the tag's value again unless both the newest write and the
//    broker's last report since it were that value, or that report came with nothing of the
//    tag on its way and was that value (CatchUp). A session that ends with writes
//    waiting leaves the newest one to be sent once more after the reconnect, unless the tag
//    took or was written a newer value since, or the tag's value when it holds a newer one;
//    a value another client changed while the program was away, and that the broker does not
//    retain, is overwritten so.
// So the other end of a link is handed only other clients' values, each at most once, in
// the broker's order.
// Each held report keeps its record (ValueProvenance: the place it came at, no sender, when
// it came) until it settles; what a report or a catch-up settles is announced or written with
// the record of that value (a write's echo: the write's own place and sender).
// Bounded: the held reports (EchoDoubts), the proofs asked (kMaxProofsAsked), one entry per
// tag for the session's end.
// Thread: owned by one connection's ValueOrder and used on its thread only.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "CatchUp.h"
#include "EchoDoubts.h"
#include "NameHash.h"
#include "ReportVerdict.h"
#include "ValueProvenance.h"

class PendingEchoes;
class SessionEnds;
class TagPlaces;

class BrokerOrder
{
public:
    // echoes: the connection's waiting writes; places: its tags' places; ends: what a
    // session's end leaves to the next one.
    BrokerOrder(PendingEchoes &echoes, TagPlaces &places, SessionEnds &ends)
        : echoes_(echoes), places_(places), ends_(ends)
    {
    }
    BrokerOrder(const BrokerOrder &) = delete;
    BrokerOrder &operator=(const BrokerOrder &) = delete;

    // The broker reported value for the tag, which holds held_value; arose: the place the
    // value arose at when known (a retained copy), else 0 (it arose as it came).
    ReportVerdict report(const QString &tag, const QString &held_value, const QString &value, quint64 arose = 0);

    // A write of the tag, stamped stamp, is made on sender's behalf (for_sender), or on no
    // one's (the held reports of the tag are forgotten: answers the reports let go); again:
    // it gives the broker a value the tag held already (a rewrite), which arose before.
    qsizetype written(const QString &tag, const QString &value, bool for_sender, bool again, quint64 stamp);
    // The tag's writes went nowhere (none waits): nothing to catch up for them.
    void untouch(const QString &tag) { touched_.erase(tag); }
    // The broker has passed every write up to the stamp (and none after). held_value: the
    // value a tag holds. Answers what the connection does, in order; the tags already hold the
    // places of the steps that Take.
    std::vector<CatchUp> forgetWrittenUpTo(quint64 stamp, const std::function<QString(const QString &)> &held_value);
    // The broker answers no proof (it went on talking and left the oldest unanswered, see
    // MqttClient): its order is not known; the proofs asked are forgotten, and what is held
    // settles as at an answer that covers every write, but no write is forgotten: a doubt
    // stays its write's echo, which the tag takes when it holds nothing newer.
    std::vector<CatchUp> proofsUnanswered(const std::function<QString(const QString &)> &held_value);
    // A proof of every write so far was asked: until its answer no later write can be reported.
    void proofAsked();
    static constexpr size_t kMaxProofsAsked = 256;
    // The session ended: its reports end with it (what it held waits for the next one, see
    // SessionEnds). Answers how many held reports it let go.
    qsizetype sessionEnded();
    bool inDoubt() const { return !held_.empty(); }
    void clear();

private:
    struct Touched
    {
        QString lastWritten;
        QString lastReported;
        bool reportedSinceWrite = false;
        bool reportedAfterWrites = false; // the last report came with nothing of the tag waiting
    };

    // Settles everything held for an answer that covers the writes up to stamp (doubts
    // weighed against the writes up to covered); take_echoes: a doubt that stays an echo has
    // its write taken (see proofsUnanswered). holds: a tag's value as the steps leave it.
    void settleHeld(quint64 stamp, quint64 covered, bool take_echoes, std::vector<CatchUp> &steps,
                    const std::function<QString &(const QString &)> &holds);

    PendingEchoes &echoes_;
    TagPlaces &places_;
    SessionEnds &ends_;
    EchoDoubts held_;
    // The stamps of the proofs asked and not answered yet, oldest first.
    std::deque<quint64> proofsAsked_;
    // Tags written since an answer last found nothing of theirs waiting: the text of the
    // newest write, and of the broker's last report when one came after it.
    std::unordered_map<QString, Touched, NameHash> touched_;
    // The stamp of each tag's newest write of a value that arose as it was made (not again).
    std::unordered_map<QString, quint64, NameHash> newestNew_;
    quint64 newestNewOf(const QString &tag) const
    {
        const auto found = newestNew_.find(tag);
        return found == newestNew_.end() ? 0 : found->second;
    }
};

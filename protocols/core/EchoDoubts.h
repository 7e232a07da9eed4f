// The reports that BrokerOrder holds back, per tag, until the broker's order shows what they
// were (the rule is BrokerOrder's): doubts, each taken for the echo of one write on its way
// (the reports of one text taken for one write are one entry: how many, and the newest
// one's arrival), and other clients' values that came while writes of the tag
// were on their way, each an entry of its own. An arrival is the report's record (its place in
// the order values arose, when it came) and the stamp of the writes made before it
// (ValueOrder::writeCount).
// Bounded: at most kMaxEntries entries per connection. Past that, the tag's oldest entry of
// the kind added goes: a doubt is answered as let go (it may have been an echo of ours: it is
// never handed on), another client's value as overtaken (a newer one of the tag is held).
// Cost: nothing while nothing is held (the usual case); otherwise logarithmic in the tag's
// entries (an answer or a session's end: linear in those it settles).
// Thread: owned by one connection's BrokerOrder and used on its thread only.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "NameHash.h"
#include "ValueProvenance.h"

class EchoDoubts
{
public:
    static constexpr qsizetype kMaxEntries = 4096;

    // max_entries: kMaxEntries (tests make it small).
    explicit EchoDoubts(qsizetype max_entries = kMaxEntries) : maxEntries_(max_entries) {}

    struct Arrival
    {
        ValueProvenance provenance; // its place in the order values arose, and when it came
        quint64 stamp = 0;          // the writes made before it came
    };
    // A report of text is taken for the echo of the tag's write stamped write. Answers how many
    // reports in doubt were let go to stay within the bound.
    qsizetype add(const QString &tag, const QString &text, Arrival arrival, quint64 write);
    // Another client's value came while writes of the tag were on their way. Answers how many
    // held values were let go to stay within the bound.
    qsizetype hold(const QString &tag, const QString &text, Arrival arrival);

    // The tag's write stamped write was reported in its own turn; next: the stamp of the tag's
    // next write on its way of the same text, if any. The doubts taken for write move on to
    // next (either report may be the echo of a write of that text), or else were another
    // client's value. older: everything else held for the tag came before a value that arose
    // later (answers how many reports those were and lets them go, the doubts taken for write
    // with them when none moves on); else it stays, the doubts taken for write held as
    // another client's value (at the newest report; answers how many more there were, let go).
    qsizetype reportedInTurn(const QString &tag, quint64 write, std::optional<quint64> next, bool older = true);

    // What a held entry proved to be.
    struct Settled
    {
        QString tag;
        QString text;
        Arrival arrival;
        bool echo = false;     // the echo of a write of ours (not handed on)
        qsizetype reports = 1; // the reports it stands for
        // Not an echo, but an echo of ours is among the reports of its text (which one cannot
        // be told): what came before the newest came before an echo or a value of that text.
        bool withEcho = false;
        quint64 write = 0; // a doubt's: the stamp of the write it was taken for
    };
    // How many of the tag's writes on their way may have echoed the reports of text taken for
    // the write stamped write, before the answer to a proof of the writes up to a stamp (the
    // writes of that text from write to the stamp), counting no further than most.
    using MayEcho = std::function<qsizetype(const QString &tag, const QString &text, quint64 write, qsizetype most)>;
    // The peer answered a proof that covers every write up to stamp (and none after): a doubt
    // taken for a later write was another client's value (its write's echo comes after the
    // answer), and so were the reports of one taken for a write up to it beyond the writes
    // that may have echoed them (withEcho: whichever of them was the echo, the newest report
    // has the text the broker showed last of them); the others stay their writes' echoes.
    // Answers everything held, by arrival, each at its newest report. Nothing is left.
    std::vector<Settled> proven(quint64 stamp, const MayEcho &may_echo);
    // Everything held, by arrival, none taken for an echo (the session ended). Nothing is left.
    std::vector<Settled> takeAll();
    // Answers how many reports of the tag were held; they are let go.
    qsizetype forget(const QString &tag);
    void clear();
    bool empty() const { return count_ == 0; }
    // Entries, all tags together.
    qsizetype size() const { return count_; }

private:
    struct Doubt
    {
        QString text;
        qsizetype reports = 0;
        Arrival newest; // the newest report's
        void note(Arrival arrival);
        void take(const Doubt &other);
    };
    struct Outside
    {
        QString text;
        Arrival arrival;
    };
    struct Held
    {
        std::map<quint64, Doubt> doubts; // by the stamp of the write taken for
        std::deque<Outside> outside;     // by arrival
        bool empty() const { return doubts.empty() && outside.empty(); }
    };
    using Tags = std::unordered_map<QString, Held, NameHash>;

    // Answers the settled entries of every tag, sorted by arrival, and forgets them all.
    static void byArrival(std::vector<Settled> &settled);
    // The entry just added made count_ pass the bound: the tag's oldest of that kind goes.
    qsizetype trim(Tags::iterator found, bool doubt);

    Tags tags;
    qsizetype count_ = 0;
    qsizetype maxEntries_;
};

// The doubtful reports of a peer that reports every write in order (a broker echoing a
// subscribed topic, PeerEcho::InOrder): a report with the text of a later write on its way
// than the oldest one, and not the oldest one's; or of a write made after a proof whose
// answer has not come (its echo comes after that answer). It is that write's echo (the peer dropped
// the echoes before it) or another client's value that happens to have that text: its text
// proves neither. So it is taken for that write's echo for now (nothing is handed on,
// nothing is forgotten) and kept here with the write it was taken for (its stamp) and the
// place it arose, until the one rule settles it: a report is another client's value once it
// can no longer be that write's echo, and that write's echo once the peer has passed the
// write without telling which.
//  - Another client's value, when the write is reported in its own turn (a report of its
//    text while it is the oldest write on its way) and no later write on its way has that
//    text: two reports of one text came for a single write of it. Or when the peer answers a
//    proof that does not cover the write: the write was made after the proof was asked, so
//    its echo comes after the answer, and the doubt came before it. Or when the peer answers
//    a proof that covers it and more reports were taken for it than writes on their way up
//    to the proof could have echoed. The tag takes the text at the doubt's place (the latest
//    place that is surely no later than another client's value among them), and routes it on.
//  - Moved on, when the write is reported in its own turn and a later write on its way has
//    the same text (a counter that came round, a switch's two states): either report may be
//    the echo of a write of that text, so the doubt is taken for the next one.
//  - That write's echo, when the peer answers a proof that covers the write (every echo up to
//    it has come) otherwise, or the session ends: it may have been ours, so nothing is handed
//    on.
// So every answer to a proof settles every doubt open when it comes.
// The doubts taken for one write are one entry: how many reports they were, the places of
// the newest few and of the oldest.
// Bounded: at most kMaxWrites writes in doubt per connection. Past that, the entry of the
// tag's oldest write in doubt is let go, settled as the write's echo: its reports are
// answered, to be counted as lost at most (they may have been another client's values); an
// unproven value is never handed on.
// Cost: nothing while no doubt is open (the usual case); otherwise logarithmic in the
// writes in doubt of the tag, bounded by kMaxWrites (an answer: linear in those it settles).
// Thread: owned by one connection's ValueOrder and used on its thread only.
#pragma once

#include <QString>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "NameHash.h"

class EchoDoubts
{
public:
    static constexpr qsizetype kMaxWrites = 4096;

    // max_writes: kMaxWrites (tests make it small).
    explicit EchoDoubts(qsizetype max_writes = kMaxWrites) : maxWrites_(max_writes) {}

    // A report of text, which arose at arrival, is taken for the echo of the tag's write
    // stamped write (a later one than the oldest on its way). Answers how many doubtful
    // reports were let go to stay within the bound.
    qsizetype add(const QString &tag, const QString &text, quint64 arrival, quint64 write);

    struct Settled
    {
        QString text;
        quint64 arrival = 0;
    };
    // The tag's write stamped write was reported in its own turn; next: the stamp of the tag's
    // next write on its way of the same text, if any. The doubts taken for it settle as an
    // outside value (answered) or move on to next.
    std::optional<Settled> reportedInTurn(const QString &tag, quint64 write, std::optional<quint64> next);
    // Whether a doubt was taken for the tag's write stamped write.
    bool doubted(const QString &tag, quint64 write) const;
    struct SettledOf
    {
        QString tag;
        Settled doubt;
    };
    // How many of the tag's writes on their way may have echoed the reports of text taken for
    // the write stamped write, before the answer to a proof of the writes up to a stamp (the
    // writes of that text from write to the stamp), counting no further than most.
    using MayEcho = std::function<qsizetype(const QString &tag, const QString &text, quint64 write, qsizetype most)>;
    // The peer answered a proof that covers every write up to stamp (and none after): the
    // doubts taken for later writes settle as other clients' values, and so do those taken
    // for a write up to it for which more reports came than writes may have echoed; the
    // others as their writes' echoes. Answers the other clients' values, oldest place first.
    // None is left.
    std::vector<SettledOf> proven(quint64 stamp, const MayEcho &may_echo);
    void forget(const QString &tag);
    void clear();
    bool empty() const { return count_ == 0; }
    // Writes in doubt, all tags together.
    qsizetype size() const { return count_; }

private:
    struct Doubt
    {
        static constexpr qsizetype kPlaces = 4;
        QString text;
        qsizetype reports = 0;
        quint64 oldest = 0;                  // the oldest report's place
        std::array<quint64, kPlaces> newest{}; // the newest reports' places, newest first
        void note(quint64 arrival);
        void take(const Doubt &other);
        // The place of the report that is the nth newest (from 0); the oldest one's when it
        // is not kept.
        quint64 newestBut(qsizetype n) const { return n < kPlaces && newest[size_t(n)] != 0 ? newest[size_t(n)] : oldest; }
    };
    using Writes = std::map<quint64, Doubt>; // by the stamp of the write taken for

    std::unordered_map<QString, Writes, NameHash> tags;
    qsizetype count_ = 0;
    qsizetype maxWrites_;
};

// The values a connection wrote to its peer on behalf of a sender and that the peer has not
// reported back yet, per tag, oldest first. When the peer reports one of them, take() hands
// back that write's sender and its place in the order values arose, and forgets it together
// with every older write of the tag: a peer reports in order, and a polled one may skip
// values that were overwritten at once. At most kMaxPerTag writes are kept per tag; a write
// beyond pushes the oldest out, and until the peer reports a kept one, a report that matches
// none is taken for one of those pushed out (it is older than every kept write) rather than
// for a value that arose at the peer; but only from a peer that reports writes back: one
// that has reported none of the tag's writes for kEchoSilenceMs (or ever, after that long)
// is taken to keep its values to itself, and its reports are its own. That silence counts
// only while the peer speaks: a peer that reported nothing at all on the tag for
// kEchoSilenceMs (stalled, or quiet) has shown nothing, and its silence counts afresh from
// its next report (what a stalled peer reports once it goes on is its backlog of echoes).
// How a peer reports writes decides what time means here (see Reporting): a peer that
// reports later readings of its values is judged by the silences above; one that reports
// every write in order within its session (a broker echoing a subscribed topic) is not
// judged by time at all: its reports come in order however long it stalls, and the writes
// it will not report are forgotten when the driver knows they were passed (forgetUpTo) or
// the session ends. A write such a peer has pushed out keeps a compact record instead
// (PushedOutWrites: a hash of its text), so that the backlog of a stalled peer is matched by
// text, in order, like the kept writes. take() answers what a report matches (the oldest
// waiting write, which it forgets; a later one, Echo::doubtful, forgetting nothing; or none):
// what that means is BrokerOrder's rule. So a counter that comes round is matched write by
// write, never with a write a whole turn ahead. The records of a connection are bounded
// (kMaxPushedOutRecords); past that, a tag's oldest record is let go of and only counted,
// and while some of those are unaccounted for, each report stands for one of them, whatever
// its text (they come before every recorded write; a recorded write of the same text is a
// later one, a counter that wrapped or a value that came back).
// Cost: constant per operation (amortised), however many writes wait. A report of the oldest
// write, the usual case, is a single comparison; any other is found through a hash of the
// waiting writes by text (a text's writes chained oldest first), which is brought up to
// date only then, so each write enters it at most once.
// Thread: owned by one connection and used on its thread only.
#pragma once

#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "NameHash.h"
#include "PushedOutWrites.h"
#include "ValueProvenance.h"

class PendingEchoes
{
public:
    static constexpr size_t kMaxPerTag = 1024;
    // Records of writes pushed out, all tags of a connection together (Reporting::InOrder):
    // 32 bytes each, some 16 MiB at most, and about as much again for their index by hash while
    // reports skip records (see PushedOutWrites). A broker stalled behind the send and
    // receive buffers of its socket holds a few hundred thousand of the smallest publishes.
    static constexpr qsizetype kMaxPushedOutRecords = qsizetype(1) << 19;
    static constexpr qint64 kEchoSilenceMs = 5000;

    // Writes older than this are forgotten from a peer that reports later readings, even
    // when it said nothing more on the tag: a report that late is the peer's own value.
    static constexpr qint64 kReadingExpiryMs = 12 * kEchoSilenceMs;

    enum class Reporting {
        AsReading, // later readings show the written values (a polled or monitored peer)
        InOrder,   // every write, in order, as long as the session lasts
    };

    // max_pushed_out: kMaxPushedOutRecords (tests make it small).
    explicit PendingEchoes(Reporting reporting = Reporting::AsReading,
                           qsizetype max_pushed_out = kMaxPushedOutRecords);
    PendingEchoes(const PendingEchoes &) = delete;
    PendingEchoes &operator=(const PendingEchoes &) = delete;
    Reporting reporting() const { return reporting_; }

    struct Echo
    {
        // The write's record (its place, sender and arrival); no sender and place 0: the
        // value is not one written here.
        ValueProvenance provenance;
        // The write was made at most kEchoSilenceMs before: a report of it is surely its
        // echo, not a peer's own value that happens to have the same text.
        bool recent = false;
        // Reporting::InOrder: the stamp of the write (see writeCount()), and whether the
        // report is doubtful: the text of a later write than the oldest waiting one, which
        // stays waiting.
        quint64 stamp = 0;
        bool doubtful = false;
        // The write gave the peer again a value that arose before it was made (a rewrite of
        // the tag's value): see remember.
        bool again = false;
    };

    // A value written to the peer's tag, with its record (on behalf of its sender, at its
    // place); again: a value the tag held already, written again (told in its Echo; a write
    // pushed out keeps no such mark).
    void remember(const QString &tag, const QString &value, const ValueProvenance &provenance, bool again = false);
    // The oldest waiting write of value on the tag, forgotten with all older ones; else,
    // while writes pushed out are unaccounted for, the newest of those; else an empty Echo.
    // Reporting::InOrder: the writes pushed out and unaccounted for come first, whatever the
    // value; the recorded ones are waiting writes like the kept ones; a report of a later
    // write than the oldest waiting one forgets nothing (Echo::doubtful, see above), and
    // neither does one of a write stamped after newest, even in its turn (the peer answers a
    // proof asked before that write first, and that answer has not come).
    Echo take(const QString &tag, const QString &value, quint64 newest = std::numeric_limits<quint64>::max());
    // Reporting::InOrder: the tag's waiting write stamped stamp (its sender and place), which
    // stays, or nothing.
    std::optional<Echo> waitingWrite(const QString &tag, quint64 stamp) const;
    // Reporting::InOrder: the stamp of the tag's oldest waiting write of value, or nothing.
    std::optional<quint64> oldestStampOf(const QString &tag, const QString &value);
    // Reporting::InOrder: how many of the tag's waiting writes of value, the write stamped
    // first being one, are stamped from first to last, counting no further than most.
    qsizetype waitingOfTextBetween(const QString &tag, const QString &value, quint64 first, quint64 last,
                                   qsizetype most);
    // take() for a report that changes nothing: only a waiting write of that very value is
    // forgotten (with all older ones), or, Reporting::InOrder, a write pushed out and
    // unaccounted for.
    void discard(const QString &tag, const QString &value);
    // Whether any write of the tag still waits.
    bool waiting(const QString &tag) const { return !tags.empty() && tags.count(tag) != 0; }
    qsizetype waitingCount(const QString &tag) const;
    void forget(const QString &tag) { tags.erase(tag); }
    void clear() { tags.clear(); }
    // Writes remembered since construction: the stamp of the newest one.
    quint64 writeCount() const { return writes_; }
    // The newest write of a tag whose writes were all forgotten at once.
    struct Forgotten
    {
        QString tag;
        QString value;
        ValueProvenance provenance;
    };
    // The writes stamped up to stamp will not be reported any more (the peer has passed
    // them): forgotten, with what was pushed out before them. Answers, for each tag that has
    // no write waiting any more, its newest write that was forgotten (when it was kept whole).
    std::vector<Forgotten> forgetUpTo(quint64 stamp);
    // The peer took the tag's write stamped stamp (or a later one): its writes before that
    // one are overwritten and will not be reported; forgotten, with what was pushed out.
    void forgetBefore(const QString &tag, quint64 stamp);
    // The peer's report shows the tag as it is after every write made to it so far: the
    // echo of the newest write when the value is its text, else nothing. Every write of the
    // tag is forgotten either way.
    Echo settle(const QString &tag, const QString &value);
    // The text of the tag's newest waiting write, or nothing.
    std::optional<QString> newestValue(const QString &tag) const;
    // Forgets the writes whose report can no longer come (Reporting::AsReading): the peer
    // spoke about the tag more than kEchoSilenceMs after them, or they are older than
    // kReadingExpiryMs. Cost: the tags that have writes waiting.
    void expire();
    // How many writes wait, all tags together (kept whole or recorded).
    qsizetype totalWaiting() const;
    // Milliseconds of a monotonic clock; tests set their own.
    void setClock(std::function<qint64()> now) { clock = std::move(now); }

private:
    struct Write
    {
        QString value;
        ValueProvenance provenance;
        qint64 writtenMs = 0;
        quint64 stamp = 0;          // see writeCount()
        quint64 nextSameValue = 0; // sequence number of the next indexed write of this text (0: none)
        bool again = false;
    };
    // The indexed waiting writes of one text: how many, and the first and last by sequence.
    struct SameValue
    {
        quint64 first = 0;
        quint64 last = 0;
        qsizetype count = 0;
    };
    struct TagWrites
    {
        explicit TagWrites(qsizetype *pushed_out_tally) : recorded(pushed_out_tally) {}

        std::deque<Write> order;   // oldest first
        quint64 firstSequence = 1; // sequence number of order.front()
        // Writes with a sequence number below indexedEnd are in byValue.
        quint64 indexedEnd = 1;
        QHash<QString, SameValue> byValue;
        // Reporting::InOrder: writes pushed out by the limit, older than order.front().
        PushedOutWrites recorded;
        // Writes pushed out by the limit (Reporting::InOrder: and let go of by the bound of the
        // records) whose reports have not come yet, and the newest of them.
        qsizetype pushedOut = 0;
        ValueProvenance pushedOutProvenance;
        quint64 pushedOutStamp = 0;
        // When the first write waited or the peer last reported one (clock's milliseconds).
        qint64 heardMs = 0;
        // When the first write waited or the peer last reported anything on the tag.
        qint64 spokeMs = 0;

        Write &at(quint64 sequence) { return order[size_t(sequence - firstSequence)]; }
    };

    using Tags = std::unordered_map<QString, TagWrites, NameHash>;
    // The oldest waiting write of value (forgotten with all older ones, and the tag's entry
    // with them when none is left), or nothing.
    std::optional<Echo> takeWaiting(Tags::iterator found, const QString &value);
    // The report of one of the writes pushed out (some are unaccounted for).
    static Echo takePushedOut(TagWrites &writes);
    // Reporting::InOrder: take() or discard() of a report (found may be gone).
    Echo takeInOrder(Tags::iterator found, const QString &value, quint64 newest);
    // Reporting::InOrder, on the tag's waiting writes, recorded or kept; hash: the text's
    // PushedOutWrites::textHash (0 when nothing is recorded).
    // The stamp of the oldest waiting write of the text, or nothing.
    static std::optional<quint64> oldestStampOf(TagWrites &writes, const QString &value, quint64 hash);
    // The echo of the write stamped stamp (there is one), which stays.
    static Echo echoOf(const TagWrites &writes, quint64 stamp);
    // The position of the kept write stamped stamp, or order.size().
    static size_t keptPosition(const TagWrites &writes, quint64 stamp);
    static bool nothingWaits(const TagWrites &writes)
    {
        return writes.order.empty() && writes.recorded.empty() && writes.pushedOut == 0;
    }
    // Reporting::InOrder: the tag's oldest kept write is pushed out, and recorded.
    void recordPushedOut(TagWrites &writes);
    // The write is let go of: counted as the newest of those unaccounted for.
    static void countPushedOut(TagWrites &writes, const ValueProvenance &provenance, quint64 stamp);
    // A report of the tag came: silence about writes counts afresh after a silence about everything.
    void noteSpoken(TagWrites &writes) const;
    static void index(TagWrites &writes);
    static void dropOldest(TagWrites &writes);

    // Whether a report of a write made at written_ms is surely its echo.
    bool recentWrite(qint64 written_ms, qint64 now) const;

    // All tags' records together, kept by their PushedOutWrites (declared before tags,
    // which count theirs out when they go).
    qsizetype pushedOutRecords_ = 0;
    qsizetype maxPushedOut_;
    Tags tags;
    std::function<qint64()> clock;
    Reporting reporting_;
    quint64 writes_ = 0;
};

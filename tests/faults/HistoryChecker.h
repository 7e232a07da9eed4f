// Checks what every end of the program's links went through against what the program
// promises, from histories alone (no times):
//  - each value is handed to an end at most once; at an end whose connection catches up
//    after a reconnect, handing it the value it was handed last once more is no second
//    value (once: a third time in a row is);
//  - every value handed to an end is one a source had (a text no source had is a fault);
//  - no end is handed back the value that arose there and that it still holds (an echo), nor
//    a value of its own before it arose there;
//  - the values of one source reach an end in the order they arose there;
//  - no end is handed a value older than one it holds: of the same source, an earlier one;
//    of another source, one placed in the link's order (the broker's) before the held value
//    or before any value of the held value's source that arose no later than it (so a
//    register that moved on to a value never published still holds what came before it); a
//    value the program could not have seen (another client's change while it was away)
//    gives no order;
//  - a write whose text several values had is one of them that keeps these promises: the
//    end's own preferred, the first of a source not handed yet, or the catch-up's repeat of the
//    value handed last; where the choice matters later (texts come back: a register toggles),
//    the reading that keeps the promises and leaves the fewest values missing is the verdict's;
//  - every value the program took that an end misses (it never came there, and the end did
//    not hold its text at the moment the value arose: a value the end holds needs no write)
//    is matched to one count of the "Values dropped" lines at a connection on its way there,
//    each count covering one value: `overtaken` only at an end where values arise too (a
//    one-way end has nothing that could overtake), `peer_refused` and `refused` only as often
//    as the end's own record shows it refused a value; a value missing at the end it passes
//    first is covered by its count there. Counts left covering no missing value are noted;
//    a value a killed run of the program held only in memory is no loss (noted too), nor is one
//    sent to a peer that confirms nothing just before its connection was cut (noted too);
//  - an end read now and then (a server of the program) shows at the end the text of the last
//    value the program took; what it showed between is judged as writes are, save that values
//    missed between two reads are no loss;
//  - both ends of a two-way link end equal, on the value that arose last (of the values the
//    program may have seen last, any).
// Thread: any; a plain function of its input.
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

class HistoryChecker
{
public:
    // One value: its source ("r1", "outside"; empty for a text no source had), its place
    // among that source's values, its text, and its place in the link's order where there is
    // one (-1 when not known).
    struct Value
    {
        QString source;
        qint64 seq = 0;
        QString text;
        qint64 rank = -1;
        // The program could not have seen it, or may not have (another client's change while
        // it was away, or sent to it just before its connection was cut): it gives no order.
        bool unseen = false;
        // As an expected value: how many of the end's entries came before it arose (-1: not
        // known). When the end then held its text, it needs no write.
        int heldAt = -1;
        // As an expected value: the run of the program that took it (0: the last; others were
        // killed), and whether it came in that run's last moments. What a killed run held in
        // memory may be lost without a count: its values after the last of them that reached
        // the end, those of its last moments, and as many of its newest values missing before
        // that last one as it took in its last moments (pushed out of a full buffer then, their
        // counts not yet written).
        int run = 0;
        bool late = false;
        // As an expected value: handed on just before (or while) the connection to a peer that
        // confirms nothing (a raw TCP peer) was cut. The system had taken it as sent, so it may be
        // lost without a count (noted).
        bool inFlightAtCut = false;
        QString key() const { return source + u'#' + QString::number(seq); }
    };
    struct Entry
    {
        enum class Kind { Arose, Handed };
        Kind kind = Kind::Arose;
        Value value;
        // Handed: other values the write may be (several had its text); value is preferred.
        // A handed entry with no source is any value of its text in the end's catalog.
        QList<Value> alternatives;
    };
    struct End
    {
        QString name;
        QList<Entry> entries;    // in the order the end went through them
        bool ownSource = false;  // values arise at this end too
        bool catchUp = true;     // its connection hands the last value again after a reconnect
        QStringList connections; // whose counts cover a value lost on its way here
        QList<Value> expected;   // values the program took that must reach this end
        // The end the expected values pass first (its name; empty for none).
        QString upstream;
        // Values the end's own record shows it refused.
        qint64 refused = 0;
        // The end is read now and then (a server of the program, polled by a reader), not told
        // of each write: a value held between two reads is missed without loss. Its expected
        // holds the one value it must show at the end.
        bool sampled = false;
        // Values that may be handed here, by text, in the order preferred (the end's own
        // source first); each source's values in the order they arose.
        QHash<QString, QList<Value>> catalog;
    };
    struct TwoWay
    {
        QString endA;
        QString endB;
        // The text of the value that arose last; several when the program may not have seen the
        // last ones (empty: only equality).
        QStringList lastTexts;
    };
    // Counted drops by connection and reason ("overtaken", "peer_lost", ...).
    using Counts = QMap<QString, QMap<QString, qint64>>;

    struct Verdict
    {
        QStringList failures; // every broken promise, one line each; empty when all held
        QStringList notes;    // counts that cover no missing value, and how losses were matched
    };
    static Verdict judge(const QList<End> &ends, const QList<TwoWay> &links, const Counts &counts);
    // The broken promises only.
    static QStringList check(const QList<End> &ends, const QList<TwoWay> &links, const Counts &counts)
    {
        return judge(ends, links, counts).failures;
    }

    // Writes given by their text alone (each any value of its text in the end's catalog).
    static QList<Entry> handedTexts(const QStringList &texts);
    // The text an end holds after its entries (empty for none).
    static QString finalText(const End &end);
    // The value an end holds after its entries, as the verdict reads its writes (no source:
    // none).
    static Value finalValue(const End &end);
    // Whether the end was handed the value of key (source#seq), as the verdict reads its writes.
    static bool handed(const End &end, const QString &key);
};

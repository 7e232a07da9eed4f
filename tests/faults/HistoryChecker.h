// Checks what every end of the program's links went through against what the program
// promises, from histories alone (no times):
//  - each value is handed to an end at most once; handing the end the value the program
//    handed it last once more (the catch-up after a reconnect) is no second value;
//  - the values of one source reach an end in the order they arose there;
//  - no end is handed a value older than the one it holds: of the same source, an earlier
//    one; of another source, one placed before it in the link's order (the broker's, where
//    both have a place there); a value the program could not have seen (another client's
//    change while it was away) gives no order;
//  - every value the program took that an end misses (neither it nor its text ever there: a
//    value the end already holds needs no write) is counted in the "Values dropped" lines of
//    a connection on the way there; `overtaken` counts only at an end where values
//    arise too (a one-way end has nothing that could overtake);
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
    // One value: its source ("r1", "outside"), its place among that source's values, its
    // text, and its place in the link's order where there is one (-1 when not known).
    struct Value
    {
        QString source;
        qint64 seq = 0;
        QString text;
        qint64 rank = -1;
        // The program could not have seen it, or may not have (another client's change while
        // it was away, or sent to it just before its connection was cut): it gives no order.
        bool unseen = false;
        QString key() const { return source + u'#' + QString::number(seq); }
    };
    struct Entry
    {
        enum class Kind { Arose, Handed };
        Kind kind = Kind::Arose;
        Value value;
    };
    struct End
    {
        QString name;
        QList<Entry> entries;    // in the order the end went through them
        bool ownSource = false;  // values arise at this end too
        QStringList connections; // whose counts cover a value lost on its way here
        QList<Value> expected;   // values the program took that must reach this end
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

    // Every broken promise, one line each; empty when all held.
    static QStringList check(const QList<End> &ends, const QList<TwoWay> &links, const Counts &counts);

    // The text an end holds after its entries (empty for none).
    static QString finalText(const End &end);
};

// The checker of the ends' histories: a table of short histories, each breaking one promise
// or keeping them all, with the failure it must name.
#include <QtTest>

#include "HistoryChecker.h"

namespace {

using Value = HistoryChecker::Value;
using Entry = HistoryChecker::Entry;
using End = HistoryChecker::End;

// Builds a value of the source "r" whose text is its number in decimal, as a Modbus register's
// value reads, so reg(5) has the text "5"; the rank defaults to -1, and the rows that pass it no
// rank are the ones named as having no broker order known.
Value reg(int n, qint64 rank = -1)
{
    return Value{QStringLiteral("r"), n, QString::number(n), rank, false};
}

// Builds a value of the source "outside", the name the checker's messages give another client's
// values; its text is free, so other(0, "30001", 9) is value 0 with the text 30001 and rank 9, and
// unseen marks a change the program could not see.
Value other(int n, const QString &text, qint64 rank, bool unseen = false)
{
    return Value{QStringLiteral("outside"), n, text, rank, unseen};
}

// An expected value that arose when the end had gone through at entries.
Value arising(Value value, int at)
{
    // heldAt counts the end's entries gone through when the value arose: in the rows below,
    // other(1, "4", 5) with at 1 comes after arose(reg(4)), so the end already held "4" and needs
    // no write, while at 2 it came after 30001 replaced it and the loss is named.
    value.heldAt = at;
    return value;
}

// Taken by a run of the program that was killed (run > 0), in its last moments or not.
Value ofRun(Value value, int run, bool late = false)
{
    // Values of run 1 that never reach the end pass unless a value of a later run is lost; late
    // ones are those that may have pushed older values out of a full buffer without a count.
    value.run = run;
    value.late = late;
    return value;
}

// Handed to a peer that confirms nothing just before its connection was cut.
Value atCut(Value value)
{
    // Only values so marked may vanish at a cut; losing one is told as a note, not matched to a
    // count, as countsCoveringNothingAreNoted checks.
    value.inFlightAtCut = true;
    return value;
}

// Value n of a register that toggles between 1 and 0.
Value toggled(int n)
{
    // The text is n % 2, so toggled(1), toggled(3) and toggled(5) all read "1" and toggled(2) and
    // toggled(4) read "0", and only the order of writes tells them apart.
    return Value{QStringLiteral("r"), n, QString::number(n % 2), -1, false};
}

// A value with only a text set: the checker names it "(no source)" unless the end's catalog holds
// a value of that text.
Value noSource(const QString &text)
{
    Value value;
    value.text = text;
    return value;
}

// An entry of a value arising at the end itself rather than being written to it.
Entry arose(const Value &value)
{
    return Entry{Entry::Kind::Arose, value, {}};
}

// The alternatives are other values the same write could be taken as; the rows from "a write taken
// as the end's own value it can be" on show it passes when any one of them keeps the order.
Entry handed(const Value &value, const QList<Value> &alternatives = {})
{
    return Entry{Entry::Kind::Handed, value, alternatives};
}

// Every end gets the single connection "C", the name every row's counts are keyed by; own marks an
// end where values also arise, which the rows show changes what an overtaken count may cover.
End end(const QString &name, const QList<Entry> &entries, const QList<Value> &expected = {}, bool own = false)
{
    End e;
    e.name = name;
    e.entries = entries;
    e.expected = expected;
    e.ownSource = own;
    e.connections = {QStringLiteral("C")};
    return e;
}

// By default one repeat of the last value is taken as the catch-up's; with this off, even a
// back-to-back repeat fails as handed a second time.
End withoutCatchUp(End e)
{
    e.catchUp = false;
    return e;
}

// A peer_refused count only covers losses at an end that refused at least that many, as the two
// refusal rows show.
End refusing(End e, qint64 refused)
{
    e.refused = refused;
    return e;
}

// Writes given by their text alone: any of values of that text.
End catalogued(End e, const QList<Value> &values)
{
    // Appends in the order given, so toggles yields catalog "1" = {r#1, r#3, r#5} and "0" = {r#2,
    // r#4}, from which texts-only entries are matched in order.
    for (const Value &value : values)
        e.catalog[value.text] << value;
    return e;
}

// Read now and then, expected to show last at the end.
End sampledEnd(End e, const Value &last)
{
    // Replaces the expected values with the last one alone: reads between values may miss any, but
    // the end must show last when the run is over.
    e.sampled = true;
    e.expected = {last};
    return e;
}

// Names the end the values pass first, so a loss there and again here is one loss and one count
// covers both.
End after(End e, const QString &upstream)
{
    e.upstream = upstream;
    return e;
}

} // namespace

// These declarations let the QTest data columns and QFETCH below hold the checker's own types.
Q_DECLARE_METATYPE(QList<HistoryChecker::End>)
Q_DECLARE_METATYPE(QList<HistoryChecker::TwoWay>)
Q_DECLARE_METATYPE(HistoryChecker::Counts)

class TestHistoryChecker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the ends, the two-way links, the counts the program reported and a part of
    // the failure the check must name.
    void check_data()
    {
        QTest::addColumn<QList<End>>("ends");
        QTest::addColumn<QList<HistoryChecker::TwoWay>>("links");
        QTest::addColumn<HistoryChecker::Counts>("counts");
        QTest::addColumn<QString>("failure"); // a part of a failure named; empty: none

        // Shared as the expected values of most one-way rows: values 1 to 3 of one register.
        const QList<Value> three{reg(1), reg(2), reg(3)};
        // A default Counts: the program reported no loss at any connection.
        const HistoryChecker::Counts none;
        const QList<HistoryChecker::TwoWay> no_links;
        // Every row passes all its ends to one check, so a row with two ends also tests how they
        // share counts.
        QTest::newRow("all once, in order") << QList<End>{end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(3))}, three)}
                                            << no_links << none << QString();
        // The repeat of 1 comes after 2, so it cannot be the catch-up's repeat of the last value.
        QTest::newRow("handed twice") << QList<End>{end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(1)), handed(reg(3))}, three)}
                                      << no_links << none << "sql: handed 1 (r#1) a second time";
        QTest::newRow("the catch-up hands the last value once more")
            << QList<End>{end("t", {handed(reg(1)), handed(reg(2)), handed(reg(2))}, {reg(1), reg(2)})} << no_links << none
            << QString();
        // Values of one source must arrive in the order of their numbers; 2 after 3 is named with
        // the later one, #3.
        QTest::newRow("out of order") << QList<End>{end("sql", {handed(reg(1)), handed(reg(3)), handed(reg(2))}, three)}
                                      << no_links << none << "sql: handed 2 (r#2) after a later value of its source (#3)";
        // The register held 2, which arose there, and was then written the older 1.
        QTest::newRow("a register stepped back")
            << QList<End>{end("r", {arose(reg(1)), arose(reg(2)), handed(reg(1))})} << no_links << none
            << "r: handed 1 (r#1) while holding the newer 2 (r#2)";
        // Ranks order values of different sources: rank 9 of the write is below rank 10 of 5, so
        // it is a step back, while rank 11 in the next row passes.
        QTest::newRow("an older value of another source, by the broker's order")
            << QList<End>{end("reg", {arose(reg(5, 10)), handed(other(0, "30001", 9))}, {}, true)} << no_links << none
            << "reg: handed 30001 (outside#0) while holding the newer 5 (r#5)";
        QTest::newRow("a newer value of another source")
            << QList<End>{end("reg", {arose(reg(5, 10)), handed(other(0, "30001", 11))}, {}, true)} << no_links << none
            << QString();
        // reg(5) keeps rank -1, so nothing orders it against rank 11 and the write passes.
        QTest::newRow("no order known for a value not yet at the broker")
            << QList<End>{end("reg", {arose(reg(5)), handed(other(0, "30001", 11))}, {}, true)} << no_links << none
            << QString();
        QTest::newRow("no order known for a value the program hands before it reached the broker")
            << QList<End>{end("t", {arose(other(0, "30001", 10)), handed(reg(5))}, {}, true)} << no_links << none
            << QString();
        // The catch-up hands 4 (rank 1) again after "3" (rank 2) arose, so it steps back; the next
        // row marks 3 unseen and passes, and the row after that passes since 3 is replaced by text
        // 4, equal to the repeat.
        QTest::newRow("the catch-up over a newer value the program saw")
            << QList<End>{end("t", {handed(reg(4, 1)), arose(other(0, "3", 2)), handed(reg(4, 1))}, {}, true)} << no_links
            << none << "t: handed 4 (r#4) while holding the newer 3 (outside#0)";
        QTest::newRow("the catch-up over a change the program could not see")
            << QList<End>{end("t", {handed(reg(4, 1)), arose(other(0, "3", 2, true)), handed(reg(4, 1))}, {}, true)}
            << no_links << none << QString();
        QTest::newRow("the same text is no step back")
            << QList<End>{end("t", {handed(reg(4, 1)), arose(other(0, "4", 2)), handed(reg(4, 1))}, {}, true)} << no_links
            << none << QString();
        // The message ends with the missing values, here 2, after the count of those matched to
        // counts.
        QTest::newRow("a loss uncounted") << QList<End>{end("sql", {handed(reg(1)), handed(reg(3))}, three)} << no_links
                                          << none << "sql: 1 values missing, 0 matched to counts (none): 2";
        QTest::newRow("a loss counted")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(3))}, three)} << no_links
            << HistoryChecker::Counts{{"C", {{"peer_lost", 1}}}} << QString();
        // An overtaken count at an end where nothing arises covers no loss, and the message lists
        // it as not covering.
        QTest::newRow("overtaken at a one-way end counts nothing")
            << QList<End>{end("ua", {handed(reg(1)), handed(reg(3))}, three)} << no_links
            << HistoryChecker::Counts{{"C", {{"overtaken", 1}}}} << "ua: 1 values missing, 0 matched to counts (none); not covering: C overtaken=1 where nothing arises: 2";
        QTest::newRow("overtaken where values arise too")
            << QList<End>{end("t", {handed(reg(1)), handed(reg(3))}, three, true)} << no_links
            << HistoryChecker::Counts{{"C", {{"overtaken", 1}}}} << QString();
        QTest::newRow("a value the end held as it arose needs no write")
            << QList<End>{end("reg", {arose(reg(4)), handed(other(0, "30001", 3))}, {arising(other(1, "4", 5), 1), other(0, "30001", 3)}, true)}
            << no_links << none << QString();
        QTest::newRow("a value lost whose text the end held before it arose")
            << QList<End>{end("reg", {arose(reg(4)), handed(other(0, "30001", 3))}, {arising(other(1, "4", 5), 2), other(0, "30001", 3)}, true)}
            << no_links << none << "reg: 1 values missing, 0 matched to counts (none): 4";
        // Without heldAt nothing says when value 1 arose, so the end must have been written its
        // text.
        QTest::newRow("a value lost whose moment is not known needs its write")
            << QList<End>{end("reg", {arose(reg(4)), handed(other(0, "30001", 3))}, {other(1, "4", 5)}, true)}
            << no_links << none << "reg: 1 values missing";
        QTest::newRow("stored twice back to back where nothing catches up")
            << QList<End>{withoutCatchUp(end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(2)), handed(reg(3))}, three))}
            << no_links << none << "sql: handed 2 (r#2) a second time";
        // One repeat is the catch-up's; the third 2 in a row is a second time.
        QTest::newRow("the catch-up's repeat three times in a row")
            << QList<End>{end("t", {handed(reg(1)), handed(reg(2)), handed(reg(2)), handed(reg(2))}, {reg(1), reg(2)})}
            << no_links << none << "t: handed 2 (r#2) a second time";
        QTest::newRow("a text no source had")
            << QList<End>{end("sql", {handed(reg(1)), handed(noSource("0")), handed(reg(2)), handed(reg(3))}, three)}
            << no_links << none << "sql: handed 0 (no source), a text no source had";
        // Value 5 arose at the register and the program wrote the same value straight back to it.
        QTest::newRow("an echo loop: a register's value written straight back")
            << QList<End>{end("reg", {arose(reg(5, 3)), handed(reg(5, 3))}, {}, true)} << no_links << none
            << "reg: handed 5 (r#5) back, the value that arose there and that it holds";
        // Value 6 has no rank, yet the write of rank 9 still fails while rank 11 in the next row
        // passes, so the rank 10 of value 5 still orders writes.
        QTest::newRow("a stale write after the register moved on to a value never published")
            << QList<End>{end("reg", {arose(reg(5, 10)), arose(reg(6)), handed(other(0, "30001", 9))}, {}, true)} << no_links
            << none << "reg: handed 30001 (outside#0) while holding the newer 6 (r#6)";
        QTest::newRow("a newer write after the register moved on to a value never published")
            << QList<End>{end("reg", {arose(reg(5, 10)), arose(reg(6)), handed(other(0, "30001", 11))}, {}, true)} << no_links
            << none << QString();
        // A write of "7" that the other client also published (long before): the register's
        // own value keeps the order, the other client's does not.
        QTest::newRow("a write taken as the end's own value it can be")
            << QList<End>{end("reg", {handed(other(1, "30001", 5)), handed(reg(7, 6), {other(0, "7", 2)})}, {}, true)}
            << no_links << none << QString();
        // The same write as the row before, with the value and its alternative swapped: the
        // checker may take either.
        QTest::newRow("a write taken as another value it can be")
            << QList<End>{end("reg", {handed(other(1, "30001", 5)), handed(other(0, "7", 2), {reg(7, 6)})}, {}, true)}
            << no_links << none << QString();
        // Without the alternative, "7" can only be outside#0 of rank 2, older than 30001 at rank
        // 5.
        QTest::newRow("a write no value of its text can be")
            << QList<End>{end("reg", {handed(other(1, "30001", 5)), handed(other(0, "7", 2))}, {}, true)} << no_links << none
            << "reg: handed 7 (outside#0) while holding the newer 30001 (outside#1)";
        // Both writes may be outside#0 or outside#1; taking one as each, neither is a repeat and
        // neither expected value is missing.
        QTest::newRow("two writes of one text are two values")
            << QList<End>{end("reg", {handed(other(0, "7", 1), {other(1, "7", 2)}), handed(other(0, "7", 1), {other(1, "7", 2)})},
                              {other(0, "7", 1), other(1, "7", 2)}, true)}
            << no_links << none << QString();
        QTest::newRow("a loss counted under a refusal the end never made")
            << QList<End>{end("ua", {handed(reg(1)), handed(reg(3))}, three)} << no_links
            << HistoryChecker::Counts{{"C", {{"peer_refused", 1}}}}
            << "ua: 1 values missing, 0 matched to counts (none); not covering: C peer_refused=1 while the end refused none: 2";
        QTest::newRow("a loss counted under a refusal the end made")
            << QList<End>{refusing(end("ua", {handed(reg(1)), handed(reg(3))}, three), 1)} << no_links
            << HistoryChecker::Counts{{"C", {{"peer_refused", 1}}}} << QString();
        // Value 2 is lost at sql and value 3 at ua, two losses against one count, so some stay
        // uncovered.
        QTest::newRow("one count for losses at two ends")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(3))}, three), end("ua", {handed(reg(1)), handed(reg(2))}, three)}
            << no_links << HistoryChecker::Counts{{"C", {{"peer_lost", 1}}}} << "values missing, 0 matched to counts (none)";
        // ua lists sql upstream, so its loss of 2 is the loss already counted at sql.
        QTest::newRow("a loss before the end it passes first counted there")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(3))}, three),
                          after(end("ua", {handed(reg(1)), handed(reg(3))}, three), "sql")}
            << no_links << HistoryChecker::Counts{{"C", {{"peer_lost", 1}}}} << QString();
        // A register toggling: writes are told apart by their order alone.
        const QList<Value> toggles{toggled(1), toggled(2), toggled(3), toggled(4), toggled(5)};
        // Only the first three toggled values are expected; all five stay in the catalog.
        const QList<Value> first_three{toggled(1), toggled(2), toggled(3)};
        // Turns a list of texts into writes with no source, left for the catalog to resolve.
        const auto texts = [](const QStringList &written) {
            QList<Entry> entries;
            for (const QString &text : written)
                entries << handed(noSource(text));
            return entries;
        };
        // "1", "0", "1" are matched in order to r#1, r#2 and r#3.
        QTest::newRow("toggled values told apart by their order")
            << QList<End>{catalogued(end("sql", texts({"1", "0", "1"}), first_three), toggles)} << no_links << none
            << QString();
        // The second "0" is the catch-up's repeat of r#2, so the "1" after it is r#3.
        QTest::newRow("the catch-up's repeat of a toggled value, then the values after it")
            << QList<End>{catalogued(end("ua", texts({"1", "0", "0", "1"}), first_three), toggles)} << no_links << none
            << QString();
        QTest::newRow("a toggled value lost between two of one text, counted")
            << QList<End>{catalogued(end("ua", texts({"1", "1"}), first_three), toggles)} << no_links
            << HistoryChecker::Counts{{"C", {{"peer_lost", 1}}}} << QString();
        // The missing value is named by its text, "0", since r#2 was never written.
        QTest::newRow("a toggled value lost between two of one text, uncounted")
            << QList<End>{catalogued(end("ua", texts({"1", "1"}), first_three), toggles)} << no_links << none
            << "ua: 1 values missing, 0 matched to counts (none): 0";
        // With no catch-up the second "0" is r#2 again and named as such.
        QTest::newRow("a toggled value stored twice where nothing catches up")
            << QList<End>{catalogued(withoutCatchUp(end("sql", texts({"1", "0", "0"}), {toggled(1), toggled(2)})),
                                     {toggled(1), toggled(2)})}
            << no_links << none << "sql: handed 0 (r#2) a second time";
        // "1" is taken as r#1 here, older than r#2 the register holds, rather than as a newer
        // value.
        QTest::newRow("a toggling register written an older value of its own text")
            << QList<End>{catalogued(end("r", {arose(toggled(1)), arose(toggled(2)), handed(noSource("1"))}), toggles)}
            << no_links << none << "r: handed 1 (r#1) while holding the newer 0 (r#2)";
        // A server of the program read now and then: values between two reads are missed.
        QTest::newRow("a server read now and then misses values between reads")
            << QList<End>{sampledEnd(end("srv", {handed(reg(1)), handed(reg(4)), handed(reg(5))}), reg(5))} << no_links
            << none << QString();
        // The run ends on 4 while 5 was the last value taken.
        QTest::newRow("a server read now and then shows an older value at the end")
            << QList<End>{sampledEnd(end("srv", {handed(reg(1)), handed(reg(4))}), reg(5))} << no_links << none
            << "srv: shows 4 at the end, the last value taken is 5 (r#5)";
        QTest::newRow("a server read now and then that never showed a value")
            << QList<End>{sampledEnd(end("srv", {}), reg(5))} << no_links << none
            << "srv: shows nothing at the end, the last value taken is 5 (r#5)";
        // Sampling may miss values but not go back: 2 after 4 is a step back.
        QTest::newRow("a server read now and then steps back")
            << QList<End>{sampledEnd(end("srv", {handed(reg(1)), handed(reg(4)), handed(reg(2)), handed(reg(5))}), reg(5))}
            << no_links << none << "srv: handed 2 (r#2) after a later value of its source (#4)";
        // "0" is not the text of any catalogued value, so it is named as having no source.
        QTest::newRow("a server read now and then shows its empty text after the program began again")
            << QList<End>{sampledEnd(catalogued(end("srv", texts({"1", "2", "0"})), three), reg(3))} << no_links << none
            << "srv: handed 0 (no source), a text no source had";
        // The last text read, "1", is that of toggled(5), so the end passes though the reads
        // cannot say which value it was.
        QTest::newRow("a toggled value read now and then, its text the last")
            << QList<End>{sampledEnd(catalogued(end("srv", texts({"1", "0", "1"})), toggles), toggled(5))} << no_links
            << none << QString();
        // Values 1 to 4 are of killed run 1, 3 of its last moments; value 5 belongs to the run
        // after.
        const QList<Value> killed{ofRun(reg(1), 1), ofRun(reg(2), 1), ofRun(reg(3), 1, true), ofRun(reg(4), 1), reg(5)};
        // 3 and 4 are lost with the killed run's memory and pass with no count.
        QTest::newRow("what a killed run held in memory is lost")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(5))}, killed)} << no_links << none
            << QString();
        QTest::newRow("a killed run's value lost in its last moments")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(4)), handed(reg(5))}, killed)} << no_links
            << none << QString();
        // Values 5 and 6 came in the run's last moments: each may have pushed one older value
        // out of a full buffer with its count not yet written, the newest first.
        const QList<Value> pushed{ofRun(reg(1), 1), ofRun(reg(2), 1), ofRun(reg(3), 1), ofRun(reg(4), 1),
                                  ofRun(reg(5), 1, true), ofRun(reg(6), 1, true), reg(7)};
        // Losing 2 and 3 is within what the two late values could have pushed out.
        QTest::newRow("a killed run's values pushed out in its last moments, uncounted")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(4)), handed(reg(5)), handed(reg(6)), handed(reg(7))},
                              pushed)}
            << no_links << none << QString();
        // 2, 3 and 4 are lost; the two late values cover 4 and 3, newest first, and 2 is named.
        QTest::newRow("a killed run's value lost before what it handed on, beyond what its last moments pushed out")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(5)), handed(reg(6)), handed(reg(7))}, pushed)}
            << no_links << none << "sql: 1 values missing, 0 matched to counts (none): 2";
        // 1 to 4 are lost: the two late values cover 4 and 3, and buffer_full=2 covers 2 and 1.
        QTest::newRow("a killed run's older losses counted, its newest pushed out uncounted")
            << QList<End>{end("sql", {handed(reg(5)), handed(reg(6)), handed(reg(7))}, pushed)} << no_links
            << HistoryChecker::Counts{{"C", {{"buffer_full", 2}}}} << QString();
        // Value 5 belongs to no killed run, so its loss needs a count.
        QTest::newRow("the next run's value is no killed run's")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(2))}, killed)} << no_links << none
            << "sql: 1 values missing, 0 matched to counts (none): 5";
        // A raw TCP peer confirms nothing: what was on its way at a cut may vanish, nothing else.
        QTest::newRow("a value on its way at a cut lost without a count")
            << QList<End>{end("tcp", {handed(reg(1)), handed(reg(3))}, {reg(1), atCut(reg(2)), reg(3)})} << no_links << none
            << QString();
        // Only r#2 was on its way at the cut; 3 came after it and its loss is named.
        QTest::newRow("a value after the cut lost without a count")
            << QList<End>{end("tcp", {handed(reg(1))}, {reg(1), atCut(reg(2)), reg(3)})} << no_links << none
            << "tcp: 1 values missing, 0 matched to counts (none): 3";
        // End a holds 1 and 2, both arising there, as the value side of the links below.
        const End a = end("a", {arose(reg(1)), arose(reg(2))});
        // The link's list holds the texts both ends may end on; these rows show both ending on any
        // listed text passes.
        QTest::newRow("two-way ends equal on the last value")
            << QList<End>{a, end("b", {handed(reg(1)), handed(reg(2))})}
            << QList<HistoryChecker::TwoWay>{{"a", "b", {"2"}}} << none << QString();
        QTest::newRow("two-way ends differ")
            << QList<End>{a, end("b", {handed(reg(1)), handed(reg(1))})} << QList<HistoryChecker::TwoWay>{{"a", "b", {"2"}}}
            << none << "link a - b: the ends differ at the end: 2 and 1";
        // Both end on 30001, but 30002 alone is listed, and the message names it as the last that
        // arose.
        QTest::newRow("two-way ends equal on an older value")
            << QList<End>{end("a", {arose(reg(2)), handed(other(0, "30001", 5))}), end("b", {handed(other(0, "30001", 5))})}
            << QList<HistoryChecker::TwoWay>{{"a", "b", {"30002"}}} << none
            << "link a - b: both ends end on 30001, the value that arose last is 30002";
        QTest::newRow("two-way ends on a value the program may have seen last")
            << QList<End>{end("a", {arose(reg(2)), handed(other(0, "30001", 5))}), end("b", {handed(other(0, "30001", 5))})}
            << QList<HistoryChecker::TwoWay>{{"a", "b", {"30002", "30001"}}} << none << QString();
    }
    // Where a failure is expected, any failure containing it passes the row, so others may appear
    // alongside it.
    void check()
    {
        QFETCH(QList<End>, ends);
        QFETCH(QList<HistoryChecker::TwoWay>, links);
        QFETCH(HistoryChecker::Counts, counts);
        QFETCH(QString, failure);
        const QStringList failures = HistoryChecker::check(ends, links, counts);
        if (failure.isEmpty()) {
            QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
            return;
        }
        // The substring match lets row 307 name only the part of the message that does not depend
        // on which end is reported.
        QVERIFY2(std::any_of(failures.cbegin(), failures.cend(), [&](const QString &f) { return f.contains(failure); }),
                 qPrintable(failures.join(u'\n')));
    }
    // A count beyond the values missing on its way is no failure (some counts are upper
    // bounds), but it is told, with the values the others covered.
    void countsCoveringNothingAreNoted()
    {
        // judge returns notes alongside the failures, which check alone does not show.
        const QList<Value> three{reg(1), reg(2), reg(3)};
        const HistoryChecker::Verdict verdict =
            HistoryChecker::judge({end("sql", {handed(reg(1)), handed(reg(3))}, three)}, {},
                                  HistoryChecker::Counts{{"C", {{"peer_lost", 3}}}});
        // Three peer_lost counts against one missing value is still no failure.
        QVERIFY2(verdict.failures.isEmpty(), qPrintable(verdict.failures.join(u'\n')));
        // One count covers the loss of 2; the other 3 - 1 = 2 counts are told as covering nothing.
        QCOMPARE(verdict.notes, QStringList({"sql: 2 counted peer_lost at C", "C peer_lost=2 covers no missing value"}));
        // What vanished at a cut is told, not matched to a count.
        const HistoryChecker::Verdict cut = HistoryChecker::judge(
            {end("tcp", {handed(reg(1)), handed(reg(3))}, {reg(1), atCut(reg(2)), reg(3)})}, {}, HistoryChecker::Counts());
        // r#2 was on its way at the cut, so its loss is told as lost at the cut with no count
        // asked.
        QCOMPARE(cut.notes, QStringList({"tcp: 2 lost on the way at a cut"}));
    }
};

// Runs the test on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHistoryChecker)
#include "tst_history_checker.moc"

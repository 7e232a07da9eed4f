// The checker of the ends' histories: a table of short histories, each breaking one promise
// or keeping them all, with the failure it must name.
#include <QtTest>

#include "HistoryChecker.h"

namespace {

using Value = HistoryChecker::Value;
using Entry = HistoryChecker::Entry;
using End = HistoryChecker::End;

Value reg(int n, qint64 rank = -1)
{
    return Value{QStringLiteral("r"), n, QString::number(n), rank, false};
}

Value other(int n, const QString &text, qint64 rank, bool unseen = false)
{
    return Value{QStringLiteral("outside"), n, text, rank, unseen};
}

Entry arose(const Value &value)
{
    return Entry{Entry::Kind::Arose, value};
}

Entry handed(const Value &value)
{
    return Entry{Entry::Kind::Handed, value};
}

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

} // namespace

Q_DECLARE_METATYPE(QList<HistoryChecker::End>)
Q_DECLARE_METATYPE(QList<HistoryChecker::TwoWay>)
Q_DECLARE_METATYPE(HistoryChecker::Counts)

class TestHistoryChecker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void check_data()
    {
        QTest::addColumn<QList<End>>("ends");
        QTest::addColumn<QList<HistoryChecker::TwoWay>>("links");
        QTest::addColumn<HistoryChecker::Counts>("counts");
        QTest::addColumn<QString>("failure"); // a part of a failure named; empty: none

        const QList<Value> three{reg(1), reg(2), reg(3)};
        const HistoryChecker::Counts none;
        const QList<HistoryChecker::TwoWay> no_links;
        QTest::newRow("all once, in order") << QList<End>{end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(3))}, three)}
                                            << no_links << none << QString();
        QTest::newRow("handed twice") << QList<End>{end("sql", {handed(reg(1)), handed(reg(2)), handed(reg(1)), handed(reg(3))}, three)}
                                      << no_links << none << "sql: handed 1 (r#1) a second time";
        QTest::newRow("the catch-up hands the last value once more")
            << QList<End>{end("t", {handed(reg(1)), handed(reg(2)), handed(reg(2))}, {reg(1), reg(2)})} << no_links << none
            << QString();
        QTest::newRow("out of order") << QList<End>{end("sql", {handed(reg(1)), handed(reg(3)), handed(reg(2))}, three)}
                                      << no_links << none << "sql: handed 2 (r#2) after a later value of its source (#3)";
        QTest::newRow("a register stepped back")
            << QList<End>{end("r", {arose(reg(1)), arose(reg(2)), handed(reg(1))})} << no_links << none
            << "r: handed 1 (r#1) while holding the newer 2 (r#2)";
        QTest::newRow("an older value of another source, by the broker's order")
            << QList<End>{end("reg", {arose(reg(5, 10)), handed(other(0, "30001", 9))}, {}, true)} << no_links << none
            << "reg: handed 30001 (outside#0) while holding the newer 5 (r#5)";
        QTest::newRow("a newer value of another source")
            << QList<End>{end("reg", {arose(reg(5, 10)), handed(other(0, "30001", 11))}, {}, true)} << no_links << none
            << QString();
        QTest::newRow("no order known for a value not yet at the broker")
            << QList<End>{end("reg", {arose(reg(5)), handed(other(0, "30001", 11))}, {}, true)} << no_links << none
            << QString();
        QTest::newRow("no order known for a value the program hands before it reached the broker")
            << QList<End>{end("t", {arose(other(0, "30001", 10)), handed(reg(5))}, {}, true)} << no_links << none
            << QString();
        QTest::newRow("the catch-up over a newer value the program saw")
            << QList<End>{end("t", {handed(reg(4, 1)), arose(other(0, "3", 2)), handed(reg(4, 1))}, {}, true)} << no_links
            << none << "t: handed 4 (r#4) while holding the newer 3 (outside#0)";
        QTest::newRow("the catch-up over a change the program could not see")
            << QList<End>{end("t", {handed(reg(4, 1)), arose(other(0, "3", 2, true)), handed(reg(4, 1))}, {}, true)}
            << no_links << none << QString();
        QTest::newRow("the same text is no step back")
            << QList<End>{end("t", {handed(reg(4, 1)), arose(other(0, "4", 2)), handed(reg(4, 1))}, {}, true)} << no_links
            << none << QString();
        QTest::newRow("a loss uncounted") << QList<End>{end("sql", {handed(reg(1)), handed(reg(3))}, three)} << no_links
                                          << none << "sql: 1 values missing, 0 counted (none): 2";
        QTest::newRow("a loss counted")
            << QList<End>{end("sql", {handed(reg(1)), handed(reg(3))}, three)} << no_links
            << HistoryChecker::Counts{{"C", {{"peer_lost", 1}}}} << QString();
        QTest::newRow("overtaken at a one-way end counts nothing")
            << QList<End>{end("ua", {handed(reg(1)), handed(reg(3))}, three)} << no_links
            << HistoryChecker::Counts{{"C", {{"overtaken", 1}}}} << "ua: 1 values missing, 0 counted (none): 2";
        QTest::newRow("overtaken where values arise too")
            << QList<End>{end("t", {handed(reg(1)), handed(reg(3))}, three, true)} << no_links
            << HistoryChecker::Counts{{"C", {{"overtaken", 1}}}} << QString();
        QTest::newRow("a value the end held needs no write")
            << QList<End>{end("reg", {arose(reg(4)), handed(other(0, "30001", 3))}, {other(1, "4", 5), other(0, "30001", 3)}, true)}
            << no_links << none << QString();
        const End a = end("a", {arose(reg(1)), arose(reg(2))});
        QTest::newRow("two-way ends equal on the last value")
            << QList<End>{a, end("b", {handed(reg(1)), handed(reg(2))})}
            << QList<HistoryChecker::TwoWay>{{"a", "b", {"2"}}} << none << QString();
        QTest::newRow("two-way ends differ")
            << QList<End>{a, end("b", {handed(reg(1)), handed(reg(1))})} << QList<HistoryChecker::TwoWay>{{"a", "b", {"2"}}}
            << none << "link a - b: the ends differ at the end: 2 and 1";
        QTest::newRow("two-way ends equal on an older value")
            << QList<End>{end("a", {arose(reg(2)), handed(other(0, "30001", 5))}), end("b", {handed(other(0, "30001", 5))})}
            << QList<HistoryChecker::TwoWay>{{"a", "b", {"30002"}}} << none
            << "link a - b: both ends end on 30001, the value that arose last is 30002";
        QTest::newRow("two-way ends on a value the program may have seen last")
            << QList<End>{end("a", {arose(reg(2)), handed(other(0, "30001", 5))}), end("b", {handed(other(0, "30001", 5))})}
            << QList<HistoryChecker::TwoWay>{{"a", "b", {"30002", "30001"}}} << none << QString();
    }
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
        QVERIFY2(std::any_of(failures.cbegin(), failures.cend(), [&](const QString &f) { return f.contains(failure); }),
                 qPrintable(failures.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestHistoryChecker)
#include "tst_history_checker.moc"

// The books of the values an OPC UA client has on their way: a value unanswered at the
// request time-out is given up once, keeps its place until its answer comes, and is not
// handed back again when the others are let go; one lost with its session waits for that.
#include <QSignalSpy>
#include <QtTest>

#include "UaWritesUnderWay.h"

class TestUaWritesUnderWay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void givenUpValuesKeepTheirPlace()
    {
        UaWritesUnderWay writes(50, nullptr);
        writes.restart(64);
        QSignalSpy expired(&writes, &UaWritesUnderWay::expired);
        const quint64 sent = writes.take("a");
        writes.markSent(sent);
        const quint64 unsent = writes.take("b"); // its data type still read
        QTRY_COMPARE_WITH_TIMEOUT(expired.count(), 2, 5000);
        QCOMPARE(expired.at(0).at(0).value<UaWritesUnderWay::Write>().tag, "a");
        QVERIFY(expired.at(0).at(0).value<UaWritesUnderWay::Write>().sent());
        QVERIFY(!expired.at(1).at(0).value<UaWritesUnderWay::Write>().sent());
        QVERIFY(!writes.awaited());
        // Both still wait in the server, or for its answer.
        QCOMPARE(writes.size(), 2);
        QVERIFY(writes.full(64));

        writes.answered(sent);
        writes.finish(sent);
        QCOMPARE(writes.size(), 1);
        const quint64 later = writes.take("c");
        writes.markSent(later);
        QVERIFY(writes.awaited());
        // Lost with its session: no longer awaited, still on its way until let go.
        writes.markLost(later, false);
        QVERIFY(!writes.awaited());
        const quint64 not_applied = writes.take("d");
        writes.markSent(not_applied);
        writes.markLost(not_applied, true);
        const quint64 unsent_lost = writes.take("e");
        writes.markLost(unsent_lost, true);
        const std::vector<UaWritesUnderWay::Write> left = writes.letGo();
        // The given up one aside, in their order; only one sent and not turned away is in doubt.
        QCOMPARE(left.size(), size_t(3));
        QCOMPARE(left.at(0).tag, "c");
        QVERIFY(left.at(0).inDoubt());
        QCOMPARE(left.at(1).tag, "d");
        QVERIFY(left.at(1).sent() && !left.at(1).inDoubt());
        QCOMPARE(left.at(2).tag, "e");
        QVERIFY(!left.at(2).inDoubt());
        QCOMPARE(writes.size(), 0);
        QVERIFY(!writes.find(unsent));
    }
};

QTEST_GUILESS_MAIN(TestUaWritesUnderWay)
#include "tst_ua_writes_under_way.moc"

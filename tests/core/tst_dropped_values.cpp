// The "Values dropped" summary of one connection: its level by the reasons it counts, at most
// one a second unless forced, and, while the connection's thread does not take its summaries,
// lines told by other threads, each reason at most once a minute.
#include <QtTest>

#include "DroppedValues.h"

using Reason = DroppedValues::Reason;
Q_DECLARE_METATYPE(QList<Reason>)

class TestDroppedValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void levelByReasons_data()
    {
        QTest::addColumn<QList<Reason>>("reasons");
        QTest::addColumn<bool>("fault");
        QTest::addColumn<QString>("details");
        QTest::newRow("overtaken: settled as designed") << QList<Reason>{Reason::Overtaken} << false
                                                        << "dropped=1 overtaken=1 total=1 last_tag=t";
        QTest::newRow("refused, with a refusal line of its own") << QList<Reason>{Reason::Refused, Reason::Refused}
                                                                 << false << "dropped=2 refused=2 total=2 last_tag=t";
        QTest::newRow("a loss") << QList<Reason>{Reason::InboxFull} << true << "dropped=1 inbox_full=1 total=1 last_tag=t";
        QTest::newRow("a loss among settled ones")
            << QList<Reason>{Reason::Overtaken, Reason::Stopped, Reason::Refused} << true
            << "dropped=3 stopped=1 overtaken=1 refused=1 total=3 last_tag=t";
        QTest::newRow("an upper bound") << QList<Reason>{Reason::Unconfirmed} << true
                                        << "dropped=1 unconfirmed_at_most=1 total=1 last_tag=t";
        QTest::newRow("a report in doubt let go, an upper bound") << QList<Reason>{Reason::Doubtful} << true
                                                                  << "dropped=1 doubtful_at_most=1 total=1 last_tag=t";
    }

    void levelByReasons()
    {
        QFETCH(QList<Reason>, reasons);
        DroppedValues dropped;
        for (const Reason reason : std::as_const(reasons))
            dropped.add(reason, 1, QStringLiteral("t"));
        const std::optional<DroppedValues::Summary> summary = dropped.take(false);
        QVERIFY(summary);
        QTEST(summary->fault, "fault");
        QTEST(summary->details, "details");
    }

    // The next summary waits a second after the last one, unless it is forced (a stop); a
    // forced one starts the second anew.
    void oneSummaryASecond()
    {
        qint64 now = 0;
        DroppedValues dropped([&now] { return now; });
        dropped.add(Reason::InboxFull, 1, QString());
        QVERIFY(dropped.take(false));
        QVERIFY(!dropped.take(false)); // nothing new
        now = 400;
        QVERIFY(dropped.add(Reason::InboxFull, 2, QString()));
        qint64 wait_ms = 0;
        QVERIFY(!dropped.take(false, &wait_ms));
        QCOMPARE(wait_ms, DroppedValues::kLogIntervalMs - 400);
        now = 900;
        const std::optional<DroppedValues::Summary> forced = dropped.take(true);
        QVERIFY(forced);
        QCOMPARE(forced->details, "dropped=2 inbox_full=2 total=3"); // only what came since the first
        // The next one waits a second after the forced one, not after the one before it.
        dropped.add(Reason::InboxFull, 1, QString());
        now = DroppedValues::kLogIntervalMs;
        QVERIFY(!dropped.take(false, &wait_ms));
        QCOMPARE(wait_ms, 900);
        now = 900 + DroppedValues::kLogIntervalMs;
        const std::optional<DroppedValues::Summary> next = dropped.take(false);
        QVERIFY(next);
        QCOMPARE(next->dropped, 1);
        QCOMPARE(dropped.total(), 4);
    }

    // The owner does not take a summary that fell due: from kOwnerLateMs on, another thread
    // takes each reason's drops, at most once a minute per reason; nothing is told twice and
    // the owner's next summary counts the rest. An owner that looks, even one held back by
    // the second between summaries, is not overdue.
    void overdueDropsAreToldByOthers()
    {
        qint64 now = 0;
        DroppedValues dropped([&now] { return now; });
        QVERIFY(dropped.add(Reason::InboxFull, 3, QStringLiteral("t")));
        now = DroppedValues::kOwnerLateMs - 1;
        QVERIFY(!dropped.takeOverdue());
        now = DroppedValues::kOwnerLateMs;
        std::optional<DroppedValues::Summary> told = dropped.takeOverdue();
        QVERIFY(told);
        QVERIFY(told->fault);
        QCOMPARE(told->details, "dropped=3 inbox_full=3 total=3 last_tag=t thread_busy_ms=2000");
        now = 3000;
        QVERIFY(!dropped.add(Reason::InboxFull, 2, QStringLiteral("t")));
        QVERIFY(!dropped.takeOverdue()); // inbox_full was told less than a minute ago
        dropped.add(Reason::Overtaken, 1, QStringLiteral("t"));
        told = dropped.takeOverdue();
        QVERIFY(told);
        QVERIFY(!told->fault);
        QCOMPARE(told->details, "dropped=1 overtaken=1 total=6 last_tag=t thread_busy_ms=3000");
        now = DroppedValues::kOwnerLateMs + DroppedValues::kHeldLineIntervalMs;
        dropped.add(Reason::InboxFull, 1, QStringLiteral("u"));
        told = dropped.takeOverdue();
        QVERIFY(told);
        QCOMPARE(told->details, "dropped=3 inbox_full=3 total=7 last_tag=u thread_busy_ms=62000");
        // The owner comes back: everything was told.
        QVERIFY(!dropped.take(false));
        QCOMPARE(dropped.total(), 7);
        // Its summaries in time again: nothing is overdue.
        QVERIFY(dropped.add(Reason::Stopped, 1, QString()));
        QVERIFY(dropped.take(false));
        QVERIFY(dropped.add(Reason::Stopped, 1, QString()));
        now += 500;
        QVERIFY(!dropped.take(false)); // held back until a second after the last
        now += DroppedValues::kOwnerLateMs + 499;
        QVERIFY(!dropped.takeOverdue());
        now += 1;
        QVERIFY(dropped.takeOverdue());
    }

    // A count of nothing is no drop: it starts no run, so the first real drop after it still
    // does (and its caller schedules the summary), and it names no tag.
    void nothingDroppedStartsNoRun()
    {
        DroppedValues dropped;
        QVERIFY(!dropped.add(Reason::Stopped, 0, QStringLiteral("none")));
        QVERIFY(!dropped.take(true));
        QVERIFY(dropped.add(Reason::Stopped, 1, QString()));
        QVERIFY(!dropped.add(Reason::Stopped, 0, QStringLiteral("none")));
        const std::optional<DroppedValues::Summary> summary = dropped.take(true);
        QVERIFY(summary);
        QCOMPARE(summary->details, "dropped=1 stopped=1 total=1");
    }
};

QTEST_GUILESS_MAIN(TestDroppedValues)
#include "tst_dropped_values.moc"

// Who makes a stop's count: the connection once its stop has settled, or the program's stop
// at its deadline, once per stop, whichever comes first; a count at the deadline seals it
// until the connection is connected again.
#include <QtTest>

#include "StopCount.h"

class TestStopCount : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oneCountPerStop_data()
    {
        // steps: "begin" (the stop reached the connection's thread), "settled" (its own count),
        // "cut" (the deadline's count), "connect"; claimed: each count step's answer, in order;
        // sealed: at the end.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<bool>>("claimed");
        QTest::addColumn<bool>("sealed");
        QTest::newRow("settled in time") << QStringList{"begin", "settled", "cut"} << QList<bool>{true, false} << false;
        QTest::newRow("cut while settling") << QStringList{"begin", "cut", "settled"} << QList<bool>{true, false} << true;
        QTest::newRow("cut before the stop reached the thread")
            << QStringList{"cut", "begin", "settled"} << QList<bool>{true, false} << true;
        QTest::newRow("no stop, no own count") << QStringList{"settled"} << QList<bool>{false} << false;
        QTest::newRow("connected again, stopped again")
            << QStringList{"begin", "cut", "connect", "begin", "settled"} << QList<bool>{true, true} << false;
    }
    void oneCountPerStop()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, claimed);
        QFETCH(bool, sealed);
        StopCount count;
        QList<bool> seen;
        for (const QString &step : std::as_const(steps)) {
            if (step == "begin")
                count.stopBegan();
            else if (step == "connect")
                count.reset();
            else
                seen.append(count.claim(step == "cut"));
        }
        QCOMPARE(seen, claimed);
        QCOMPARE(count.sealed(), sealed);
    }

    void onTheWayOnlyRisesAtTheStop()
    {
        StopCount count;
        count.setOnTheWay(40);
        count.atLeastOnTheWay(10);
        QCOMPARE(count.onTheWay(), qint64(40));
        count.atLeastOnTheWay(64);
        QCOMPARE(count.onTheWay(), qint64(64));
        count.setOnTheWay(0);
        QCOMPARE(count.onTheWay(), qint64(0));
    }
};

QTEST_APPLESS_MAIN(TestStopCount)
#include "tst_stop_count.moc"

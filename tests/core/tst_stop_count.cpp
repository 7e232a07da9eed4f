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

    // A count at the deadline before the stop reached the thread: the driver's figure and the
    // peer queue the thread last saw hold the same values (the larger counts), what waits
    // elsewhere on the thread adds.
    void heldCountsThePeerQueueOnce_data()
    {
        QTest::addColumn<qint64>("onTheWay");
        QTest::addColumn<qint64>("peerQueue");
        QTest::addColumn<qint64>("other");
        QTest::addColumn<qint64>("atMost");
        QTest::newRow("a driver with its own figure") << qint64(40) << qint64(6) << qint64(0) << qint64(40);
        QTest::newRow("a driver without one") << qint64(0) << qint64(3) << qint64(0) << qint64(3);
        QTest::newRow("buffered values and script runs") << qint64(5) << qint64(2) << qint64(7) << qint64(12);
    }
    void heldCountsThePeerQueueOnce()
    {
        QFETCH(qint64, onTheWay);
        QFETCH(qint64, peerQueue);
        QFETCH(qint64, other);
        QFETCH(qint64, atMost);
        StopCount count;
        count.setOnTheWay(onTheWay);
        count.setHeld(peerQueue, other);
        QCOMPARE(count.heldAtMost(), atMost);
    }
};

QTEST_APPLESS_MAIN(TestStopCount)
#include "tst_stop_count.moc"

// The place a value of the peer's that arose during an outage takes: just before the first
// value buffered for its tag during that outage, or a new one.
#include <QtTest>

#include "OutagePlaces.h"
#include "ValueOrder.h"

class TestOutagePlaces : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placeOfAValueOfTheOutage_data()
    {
        // Steps, in order: "t@10" a value of place 10 buffered for tag t, "up" the connection
        // came up. place: the place of a value of tag t asked after the steps (0: a new one).
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<quint64>("place");
        QTest::newRow("nothing buffered") << QStringList{"up"} << quint64(0);
        QTest::newRow("buffered, then up") << QStringList{"t@10", "up"} << quint64(9);
        QTest::newRow("two values buffered") << QStringList{"t@10", "t@20", "up"} << quint64(9);
        QTest::newRow("put back in front, older") << QStringList{"t@20", "t@10", "up"} << quint64(9);
        QTest::newRow("another tag's value only") << QStringList{"u@10", "up"} << quint64(0);
        QTest::newRow("asked while still down") << QStringList{"t@10"} << quint64(0);
        QTest::newRow("a later outage without values") << QStringList{"t@10", "up", "up"} << quint64(0);
        QTest::newRow("a later outage with values") << QStringList{"t@10", "up", "t@30", "up"} << quint64(29);
        QTest::newRow("a later outage, another tag") << QStringList{"t@10", "up", "u@30", "up"} << quint64(0);
        QTest::newRow("a value without a place") << QStringList{"t@0", "up"} << quint64(0);
        QTest::newRow("a value without a place, then one with") << QStringList{"t@0", "t@10", "up"} << quint64(9);
    }
    void placeOfAValueOfTheOutage()
    {
        QFETCH(QStringList, steps);
        OutagePlaces places;
        for (const QString &step : std::as_const(steps)) {
            if (step == "up")
                places.connected();
            else
                places.buffered(step.section(u'@', 0, 0), step.section(u'@', 1).toULongLong());
        }
        QTEST(places.placeOfValueOfOutage("t"), "place");
        // Settings applied: nothing of the outage is left.
        places.clear();
        QCOMPARE(places.placeOfValueOfOutage("t"), quint64(0));
    }

    // Places are even, so that the place just before one is no value's.
    void placeJustBeforeIsNoValuesPlace()
    {
        const quint64 first = ValueOrder::nextOrigin();
        const quint64 second = ValueOrder::nextOrigin();
        QCOMPARE(first % 2, quint64(0));
        QVERIFY(ValueOrder::placeJustBefore(second) > first);
        QVERIFY(ValueOrder::placeJustBefore(second) < second);
        QCOMPARE(ValueOrder::placeJustBefore(0), quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestOutagePlaces)
#include "tst_outage_places.moc"

// A value's provenance completed: what it has stays, a missing place is a new one (later
// than every place taken before), a missing arrival is now.
#include <QtTest>

#include "ValueOrder.h"
#include "ValueProvenance.h"

class TestValueProvenance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The four rows cover every mix of a set and a missing origin and arrival time, where zero
    // marks a field as missing.
    void completed_data()
    {
        QTest::addColumn<quint64>("origin");
        QTest::addColumn<qint64>("arrivedAtMs");
        QTest::newRow("complete") << quint64(42) << qint64(1000);
        QTest::newRow("no place") << quint64(0) << qint64(1000);
        QTest::newRow("not stamped") << quint64(42) << qint64(0);
        QTest::newRow("neither") << quint64(0) << qint64(0);
    }
    void completed()
    {
        QFETCH(quint64, origin);
        QFETCH(qint64, arrivedAtMs);
        // Taken before the value is built, so an origin that completed() assigns must be strictly
        // greater than this one, and the check also requires it to be even.
        const quint64 taken_before = ValueOrder::nextOrigin();
        // before and after bracket the completed() call, so an arrival time stamped during it must
        // fall between them, inclusive.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const ValueProvenance given{origin, QStringLiteral("A::x"), arrivedAtMs};
        const ValueProvenance complete = given.completed();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(complete.sender, given.sender);
        if (origin != 0)
            QCOMPARE(complete.origin, origin);
        else
            QVERIFY(complete.origin > taken_before && complete.origin % 2 == 0);
        if (arrivedAtMs != 0)
            QCOMPARE(complete.arrivedAtMs, arrivedAtMs);
        else
            QVERIFY(complete.arrivedAtMs >= before && complete.arrivedAtMs <= after);
        // Completing twice changes nothing.
        QCOMPARE(complete.completed(), complete);
    }

    void arrivingNow()
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // The origin 8 given here must be kept as it is, and the arrival time must fall between
        // the two clock reads around the call.
        const ValueProvenance now = ValueProvenance::arrivingNow(QStringLiteral("A::x"), 8);
        QCOMPARE(now.origin, quint64(8));
        QCOMPARE(now.sender, QStringLiteral("A::x"));
        QVERIFY(now.arrivedAtMs >= before && now.arrivedAtMs <= QDateTime::currentMSecsSinceEpoch());
        // Called with only a sender, arrivingNow leaves the origin at zero, so a later completed()
        // call would assign one.
        QCOMPARE(ValueProvenance::arrivingNow(QString()).origin, quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestValueProvenance)
#include "tst_value_provenance.moc"

// Which lines of a repeated event pass, driven by a clock the test sets.
#include <QtTest>

#include "RepeatedEventThrottle.h"

class TestRepeatedEventThrottle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // steps: "ms key +" a line passes; "ms key xW" it is held back, a line may pass in W ms
    // (x-1: not before a reset); "reset key".
    void linesPass_data()
    {
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<QString>("steps");
        QTest::newRow("first at once, then once the interval has passed")
            << qint64(1000) << "0 a +; 1 a x999; 600 a x400; 999 a x1; 1000 a +; 1500 a x500; 2600 a +";
        QTest::newRow("keys apart") << qint64(1000) << "0 a +; 10 b +; 20 a x980; 30 b x980; 1000 a +; 1005 b x5";
        QTest::newRow("a quiet key passes at once again") << qint64(1000) << "0 a +; 5000 a +; 5001 a x999";
        QTest::newRow("reset lets the next line pass")
            << qint64(1000) << "0 a +; 10 b +; 20 a x980; reset a; 30 a +; 40 b x970";
        QTest::newRow("until reset") << qint64(RepeatedEventThrottle::kUntilReset)
                                     << "0 a +; 1 a x-1; 100000 a x-1; 100001 b +; reset a; 100002 a +; 100003 b x-1";
        QTest::newRow("the empty key is a key") << qint64(1000) << "0  +; 500  x500; 1000  +";
        QTest::newRow("a clock going nowhere holds back") << qint64(1000) << "7 a +; 7 a x1000; 7 a x1000";
    }

    void linesPass()
    {
        QFETCH(qint64, interval);
        QFETCH(QString, steps);
        qint64 now = 0;
        RepeatedEventThrottle throttle(interval, [&now] { return now; });
        for (const QString &step : steps.split(u';')) {
            const QStringList parts = step.trimmed().split(u' ');
            if (parts.first() == "reset") {
                throttle.reset(parts.value(1));
                continue;
            }
            QCOMPARE(parts.size(), 3);
            now = parts.at(0).toLongLong();
            const QString key = parts.at(1);
            const bool expected_pass = parts.at(2) == u'+';
            qint64 wait_ms = -99;
            const bool passed = throttle.pass(key, &wait_ms);
            QVERIFY2(passed == expected_pass, qPrintable(step));
            if (!passed)
                QVERIFY2(wait_ms == parts.at(2).mid(1).toLongLong(), qPrintable(QStringLiteral("%1: %2").arg(step).arg(wait_ms)));
        }
    }

    // A throttle fed ever new keys (peer addresses) stays bounded: keys whose interval has
    // passed go first, then the one written longest ago, which alone passes again.
    void keysAreBounded_data()
    {
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<qint64>("later");
        QTest::addColumn<int>("passingAgain");
        QTest::newRow("interval passed for all") << qint64(1000) << qint64(5000) << int(RepeatedEventThrottle::kMaxKeys);
        QTest::newRow("interval passed for none") << qint64(100000) << qint64(5000) << 1;
        QTest::newRow("until reset") << qint64(RepeatedEventThrottle::kUntilReset) << qint64(5000) << 1;
    }

    void keysAreBounded()
    {
        QFETCH(qint64, interval);
        QFETCH(qint64, later);
        QFETCH(int, passingAgain);
        qint64 now = 0;
        RepeatedEventThrottle throttle(interval, [&now] { return now; });
        for (int i = 0; i < RepeatedEventThrottle::kMaxKeys; ++i) {
            now = i;
            QVERIFY(throttle.pass(QString::number(i)));
        }
        now = later;
        QVERIFY(throttle.pass(QStringLiteral("new")));
        int passing = 0;
        for (int i = 0; i < RepeatedEventThrottle::kMaxKeys; ++i) {
            const bool passed = throttle.pass(QString::number(i));
            passing += passed ? 1 : 0;
            // Whatever is forgotten first is the oldest.
            if (passingAgain == 1)
                QCOMPARE(passed, i == 0);
            if (passed && passingAgain == 1)
                break;
        }
        QCOMPARE(passing, passingAgain);
    }
};

QTEST_GUILESS_MAIN(TestRepeatedEventThrottle)
#include "tst_repeated_event_throttle.moc"

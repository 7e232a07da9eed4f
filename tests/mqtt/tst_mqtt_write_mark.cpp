// The mark of a publish: a run's number written and read back, and what is no mark of the run.
#include <QtTest>

#include "MqttWriteMark.h"

class TestMqttWriteMark : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void numberOf_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<quint64>("number"); // 0: no mark of the run
        const QByteArray run = "00ab12cd34ef5678";
        QTest::newRow("the run's") << MqttWriteMark::format(run, 42) << quint64(42);
        QTest::newRow("the largest number") << MqttWriteMark::format(run, ~quint64(0)) << ~quint64(0);
        QTest::newRow("another run's") << MqttWriteMark::format("00ab12cd34ef5679", 42) << quint64(0);
        QTest::newRow("the run alone") << run << quint64(0);
        QTest::newRow("no number") << run + '.' << quint64(0);
        QTest::newRow("a number 0") << run + ".0" << quint64(0);
        QTest::newRow("a sign") << run + ".+4" << quint64(0);
        QTest::newRow("past 64 bits") << run + ".18446744073709551616" << quint64(0);
        QTest::newRow("another separator") << run + ":42" << quint64(0);
        QTest::newRow("the run longer") << run + "9.42" << quint64(0);
        QTest::newRow("empty") << QByteArray() << quint64(0);
    }

    void numberOf()
    {
        QFETCH(QByteArray, value);
        QFETCH(quint64, number);
        QCOMPARE(MqttWriteMark::numberOf(value, "00ab12cd34ef5678").value_or(0), number);
    }

    void runsDiffer()
    {
        const QByteArray first = MqttWriteMark::newRun();
        QCOMPARE(first.size(), 16);
        QVERIFY(first != MqttWriteMark::newRun());
        // A run's own mark never reads as another's.
        QCOMPARE(MqttWriteMark::numberOf(MqttWriteMark::format(first, 7), MqttWriteMark::newRun()), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestMqttWriteMark)
#include "tst_mqtt_write_mark.moc"

// Where an OPC UA node's first value after the connection came up takes its place: just after
// the newest value its tag had when monitoring was asked for, or just before the oldest value
// written to its tag since; one sampled after an answered write takes a place as it comes,
// and later values of the node are not first ones.
#include <QtTest>

#include "UaFirstValues.h"

class TestUaFirstValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstValueTakesThePlaceAfterTheTagsNewest_data()
    {
        QTest::addColumn<quint64>("newest");         // the tag's newest place at the asking
        QTest::addColumn<QList<quint64>>("written"); // places written to the tag since
        QTest::addColumn<quint64>("place");
        QTest::newRow("nothing written") << quint64(100) << QList<quint64>() << quint64(101);
        QTest::newRow("a tag that had no value") << quint64(0) << QList<quint64>() << quint64(1);
        // A place after another first value's (odd): that place again, before any value's.
        QTest::newRow("newest is a first value's") << quint64(101) << QList<quint64>() << quint64(101);
        QTest::newRow("written later values") << quint64(100) << QList<quint64>{102, 104} << quint64(101);
        QTest::newRow("an older value written") << quint64(100) << QList<quint64>{104, 96, 98} << quint64(95);
        QTest::newRow("the oldest of several") << quint64(100) << QList<quint64>{98, 90, 94} << quint64(89);
        QTest::newRow("no place given") << quint64(100) << QList<quint64>{0} << quint64(101);
    }
    void firstValueTakesThePlaceAfterTheTagsNewest()
    {
        QFETCH(quint64, newest);
        QFETCH(QList<quint64>, written);
        QFETCH(quint64, place);
        UaFirstValues firsts;
        firsts.asking("a", newest);
        firsts.asking("b", 200);
        for (const quint64 origin : written)
            firsts.written("a", origin);
        QCOMPARE(firsts.take("a"), std::optional<quint64>(place));
        // Only the first value is placed so; the other tag keeps its own.
        QCOMPARE(firsts.take("a"), std::nullopt);
        firsts.written("a", 2);
        QCOMPARE(firsts.take("a"), std::nullopt);
        QCOMPARE(firsts.take("b"), std::optional<quint64>(201));
    }

    void firstValueSampledAfterAnAnsweredWrite_data()
    {
        // The server's stamps: of its answers to the client's writes since the asking, and
        // of the first value; whether that value still takes the place after the tag's newest.
        QTest::addColumn<QList<qint64>>("answers");
        QTest::addColumn<qint64>("stamp");
        QTest::addColumn<bool>("placed");
        QTest::newRow("no write answered") << QList<qint64>() << qint64(500) << true;
        QTest::newRow("sampled before the answer") << QList<qint64>{600} << qint64(500) << true;
        QTest::newRow("sampled at the answer") << QList<qint64>{500} << qint64(500) << false;
        QTest::newRow("sampled after the answer") << QList<qint64>{400} << qint64(500) << false;
        QTest::newRow("after the first of two answers") << QList<qint64>{600, 450} << qint64(500) << false;
        QTest::newRow("unstamped answer") << QList<qint64>{0} << qint64(500) << true;
        // An answer the server did not stamp tells nothing, and forgets nothing either.
        QTest::newRow("unstamped answer after a stamped one") << QList<qint64>{450, 0} << qint64(500) << false;
        QTest::newRow("unstamped value") << QList<qint64>{400} << qint64(0) << true;
    }
    void firstValueSampledAfterAnAnsweredWrite()
    {
        QFETCH(QList<qint64>, answers);
        QFETCH(qint64, stamp);
        QFETCH(bool, placed);
        UaFirstValues firsts;
        firsts.answered("a", 100); // before the asking: forgotten by it
        firsts.asking("a", 100);
        for (const qint64 answer : answers)
            firsts.answered("a", answer);
        QCOMPARE(firsts.take("a", stamp), placed ? std::optional<quint64>(101) : std::nullopt);
        // Either way it was the first value.
        QCOMPARE(firsts.take("a"), std::nullopt);
    }

    // Each connection up asks again: what the last one saw of the tag is forgotten, whether
    // the connection went down in between or monitoring was asked for once more.
    void askingAgainStartsOver()
    {
        UaFirstValues firsts;
        firsts.asking("a", 100);
        firsts.written("a", 50);
        firsts.clear();
        QCOMPARE(firsts.take("a"), std::nullopt);
        firsts.asking("a", 200);
        QCOMPARE(firsts.take("a"), std::optional<quint64>(201));

        firsts.asking("a", 200);
        firsts.written("a", 150);
        firsts.answered("a", 400);
        firsts.asking("a", 300);
        QCOMPARE(firsts.take("a", 500), std::optional<quint64>(301));
    }
};

QTEST_GUILESS_MAIN(TestUaFirstValues)
#include "tst_ua_first_values.moc"

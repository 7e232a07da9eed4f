// Which of the register's reads the client went on from, from the server's ordered events:
// a read counts once its connection asked something after it; a connection's end drops a read
// not followed up; after a hang, reads before the soon-told end of the connection the client
// gave up on are nobody's for sure, also behind the values set during the hang.
#include <QtTest>

#include "RegisterPeer.h"

namespace {

using Event = RegisterPeer::Event;
using Kind = RegisterPeer::Event::Kind;

// "s5 r5 w7 c": set, read, write, closed.
QList<Event> events(const QString &text)
{
    QList<Event> list;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        Event event;
        event.kind = word.at(0) == u's' ? Kind::Set : word.at(0) == u'r' ? Kind::Read : word.at(0) == u'w' ? Kind::Write : Kind::Closed;
        event.value = word.mid(1).toInt();
        list << event;
    }
    return list;
}

} // namespace

class TestRegisterPeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void taken_data()
    {
        QTest::addColumn<QString>("history");
        QTest::addColumn<QList<int>>("resumedAt");
        QTest::addColumn<QList<int>>("taken");
        QTest::newRow("a read followed up") << "s1 r1 r1 s2 r2 r2" << QList<int>() << QList<int>{1, 2};
        QTest::newRow("the last read not followed up") << "s1 r1 s2 r2" << QList<int>() << QList<int>{1};
        QTest::newRow("a write follows a read up") << "s1 r1 w9" << QList<int>() << QList<int>{1};
        QTest::newRow("a read cut off with its connection") << "s1 r1 s2 r2 c r2" << QList<int>() << QList<int>{1};
        // r3 r3 went to the connection given up on, told closed only after the new one's r4.
        QTest::newRow("after a hang, reads before the old connection's end")
            << "s1 r1 r1 s2 s3 r3 r3 s4 r4 c r4 r4" << QList<int>{4} << QList<int>{1, 4};
        QTest::newRow("after a short hang, no end told: reads as ever")
            << "s1 r1 r1 s2 r2 r2 r2 r2 r2 r2 r2 r2 r2 r2 r2 r2 c" << QList<int>{3} << QList<int>{1, 2};
    }
    void taken()
    {
        QFETCH(QString, history);
        QFETCH(QList<int>, resumedAt);
        QFETCH(QList<int>, taken);
        QList<int> values;
        for (const RegisterPeer::Taken &read : RegisterPeer::takenFrom(events(history), resumedAt))
            values << read.value;
        QCOMPARE(values, taken);
    }
};

QTEST_GUILESS_MAIN(TestRegisterPeer)
#include "tst_register_peer.moc"

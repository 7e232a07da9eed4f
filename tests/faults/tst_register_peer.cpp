// Which of the register's reads the client went on from, from the server's ordered events:
// a read counts once its connection read again after it (a write may leave before the answer
// came); a connection's end drops a read not followed up; answers right after a hang or a slow
// link may be to requests the client gave up on, and count for nobody.
#include <QtTest>

#include "RegisterPeer.h"

namespace {

using Event = RegisterPeer::Event;
using Kind = RegisterPeer::Event::Kind;

// "s5 r5 w7 c": set, read, write, closed; each heard 500 ms after the one before.
QList<Event> events(const QString &text)
{
    QList<Event> list;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        Event event;
        event.ms = 500 * list.size();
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
        QTest::addColumn<QList<qint64>>("lateFrom");
        QTest::addColumn<QList<int>>("taken");
        QTest::newRow("a read followed up") << "s1 r1 r1 s2 r2 r2" << QList<qint64>() << QList<int>{1, 2};
        QTest::newRow("the last read not followed up") << "s1 r1 s2 r2" << QList<qint64>() << QList<int>{1};
        QTest::newRow("a write is no follow-up") << "s1 r1 w9 c" << QList<qint64>() << QList<int>();
        QTest::newRow("a read cut off with its connection") << "s1 r1 s2 r2 c r2" << QList<qint64>() << QList<int>{1};
        // The answers heard in the two seconds from 2000 ms on: r3 r3 r3 r3 r3 (events 4 to 8).
        QTest::newRow("answers right after a hang")
            << "s1 r1 r1 s3 r3 r3 r3 r3 r3 r3 r3 r3 s9 r9 r9" << QList<qint64>{2000} << QList<int>{1, 3, 9};
        QTest::newRow("only answers right after a hang")
            << "s1 r1 r1 s3 r3 r3 r3 r3 c" << QList<qint64>{2000} << QList<int>{1};
    }
    void taken()
    {
        QFETCH(QString, history);
        QFETCH(QList<qint64>, lateFrom);
        QFETCH(QList<int>, taken);
        QList<int> values;
        for (const RegisterPeer::Taken &read : RegisterPeer::takenFrom(events(history), lateFrom))
            values << read.value;
        QCOMPARE(values, taken);
    }
};

QTEST_GUILESS_MAIN(TestRegisterPeer)
#include "tst_register_peer.moc"

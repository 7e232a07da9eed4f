// Which of the register's reads the client went on from, from the server's ordered events:
// a read counts once its connection read again after it (a write may leave before the answer
// came), and only when it surely changed what the client had (texts come back: a register
// toggles, a client writes the text a value later has); a connection's end drops a read not
// followed up; answers right after a hang or a slow link may be to requests the client gave
// up on, and count for nobody.
#include <QtTest>

#include "RegisterPeer.h"

namespace {

using Event = RegisterPeer::Event;
using Kind = RegisterPeer::Event::Kind;

// "s5 r5 w7 c": set, read, write, closed; each heard 500 ms after the one before. Values set
// are numbered from 1; a read is of the value set last, or of none after a write.
QList<Event> events(const QString &text)
{
    QList<Event> list;
    int sets = 0;
    int held = 0;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        Event event;
        event.ms = 500 * list.size();
        event.kind = word.at(0) == u's' ? Kind::Set : word.at(0) == u'r' ? Kind::Read : word.at(0) == u'w' ? Kind::Write : Kind::Closed;
        event.value = word.mid(1).toInt();
        if (event.kind == Kind::Set)
            held = event.seq = ++sets;
        else if (event.kind == Kind::Write)
            held = 0;
        else if (event.kind == Kind::Read)
            event.seq = held;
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
        QTest::addColumn<QStringList>("taken"); // content#number
        QTest::newRow("a read followed up") << "s1 r1 r1 s2 r2 r2" << QList<qint64>() << QStringList{"1#1", "2#2"};
        QTest::newRow("the last read not followed up") << "s1 r1 s2 r2" << QList<qint64>() << QStringList{"1#1"};
        QTest::newRow("a write is no follow-up") << "s1 r1 w9 c" << QList<qint64>() << QStringList();
        QTest::newRow("a read cut off with its connection") << "s1 r1 s2 r2 c r2" << QList<qint64>() << QStringList{"1#1"};
        // The answers heard in the two seconds from 2000 ms on: r3 r3 r3 r3 r3 (events 4 to 8).
        QTest::newRow("answers right after a hang")
            << "s1 r1 r1 s3 r3 r3 r3 r3 r3 r3 r3 r3 s9 r9 r9" << QList<qint64>{2000} << QStringList{"1#1", "3#2", "9#3"};
        QTest::newRow("only answers right after a hang")
            << "s1 r1 r1 s3 r3 r3 r3 r3 c" << QList<qint64>{2000} << QStringList{"1#1"};
        QTest::newRow("a toggle: each change once")
            << "s1 r1 r1 s0 r0 r0 s1 r1 r1 r1" << QList<qint64>() << QStringList{"1#1", "0#2", "1#3"};
        QTest::newRow("a value set to the text the client wrote is no change")
            << "s0 r0 r0 w1 r1 r1 s1 r1 r1" << QList<qint64>() << QStringList{"0#1"};
        QTest::newRow("the client's own write read back is no value") << "s1 r1 r1 w2 r2 r2" << QList<qint64>()
                                                                     << QStringList{"1#1"};
        // r0 was cut off: the client may have had it, and then the next 1 was a change.
        QTest::newRow("a text back after a read the client may not have had")
            << "s1 r1 r1 s0 r0 c s1 r1 r1" << QList<qint64>() << QStringList{"1#1"};
        QTest::newRow("a value the client missed between two of one text")
            << "s1 r1 r1 s0 s1 r1 r1" << QList<qint64>() << QStringList{"1#1"};
    }
    void taken()
    {
        QFETCH(QString, history);
        QFETCH(QList<qint64>, lateFrom);
        QFETCH(QStringList, taken);
        QStringList values;
        for (const RegisterPeer::Taken &read : RegisterPeer::takenFrom(events(history), lateFrom))
            values << QStringLiteral("%1#%2").arg(read.value).arg(read.seq);
        QCOMPARE(values, taken);
    }
};

QTEST_GUILESS_MAIN(TestRegisterPeer)
#include "tst_register_peer.moc"

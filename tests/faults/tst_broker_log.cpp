// The broker's order of one topic read from its log and an observer's messages: authors,
// texts, the kept copy given to a new subscription, and what the program could have seen.
#include <QtTest>

#include "BrokerLog.h"

namespace {

QString publishFrom(const QString &client, int retained = 0, const QString &topic = "fa/t")
{
    return QStringLiteral("1: Received PUBLISH from %1 (d0, q0, r%2, m0, '%3', ... (2 bytes))").arg(client).arg(retained).arg(topic);
}

QString sendTo(const QString &client, int retained = 0, const QString &topic = "fa/t")
{
    return QStringLiteral("1: Sending PUBLISH to %1 (d0, q0, r%2, m0, '%3', ... (2 bytes))").arg(client).arg(retained).arg(topic);
}

QString fromProgram(const QString &what)
{
    return QStringLiteral("1: Received %1 from prog").arg(what);
}

const QString kConnected = QStringLiteral("1: New client connected from 127.0.0.1:5 as prog (p2, c1, k60).");

} // namespace

class TestBrokerLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void authorsTextsAndSight()
    {
        const QStringList log{kConnected,
                              publishFrom("prog"), sendTo("obs"), sendTo("prog"),
                              publishFrom("other"), sendTo("prog"), sendTo("obs"),
                              publishFrom("other", 0, "else/where"), sendTo("obs", 0, "else/where"),
                              fromProgram("PINGREQ"),
                              // Sent to the program, then the session ends: never confirmed.
                              publishFrom("other", 1), sendTo("obs"), sendTo("prog"),
                              "1: Client prog disconnected.",
                              kConnected, fromProgram("SUBSCRIBE"), sendTo("prog", 1),
                              fromProgram("UNSUBSCRIBE")};
        const BrokerLog order = BrokerLog::read(log.join(u'\n'), {"41", "30001", "30002"}, "fa/t", "prog", "obs");
        QCOMPARE(order.mismatch, QString());
        QCOMPARE(order.messages.size(), 3);
        QCOMPARE(order.messages.at(0).author, QString("prog"));
        QCOMPARE(order.messages.at(0).text, QByteArray("41"));
        QCOMPARE(order.messages.at(1).author, QString("other"));
        QCOMPARE(order.messages.at(1).text, QByteArray("30001"));
        QVERIFY(order.messages.at(1).toProgram && order.messages.at(1).seenByProgram);
        // The kept copy given at the new subscription is the same message, seen this time.
        QCOMPARE(order.messages.at(2).text, QByteArray("30002"));
        QVERIFY(order.messages.at(2).retained);
        QVERIFY(order.messages.at(2).seenByProgram);
    }

    void lastSentBeforeACutIsUnseen()
    {
        // Another client's word proves nothing of the program's; the session is cut, and what
        // its successor says proves nothing of it either.
        const QStringList log{kConnected, publishFrom("other"), sendTo("obs"), sendTo("prog"), publishFrom("other"),
                              sendTo("obs"), kConnected, fromProgram("SUBSCRIBE"), fromProgram("PUBLISH")};
        const BrokerLog order = BrokerLog::read(log.join(u'\n'), {"7", "8"}, "fa/t", "prog", "obs");
        QVERIFY(order.messages.at(0).toProgram);
        QVERIFY(!order.messages.at(0).seenByProgram);
    }

    void observerMissingAMessage()
    {
        const QStringList log{publishFrom("other"), sendTo("obs"), publishFrom("other"), sendTo("obs")};
        QVERIFY(!BrokerLog::read(log.join(u'\n'), {"7"}, "fa/t", "prog", "obs").mismatch.isEmpty());
        QVERIFY(!BrokerLog::read(log.join(u'\n'), {"7", "8", "9"}, "fa/t", "prog", "obs").mismatch.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestBrokerLog)
#include "tst_broker_log.moc"

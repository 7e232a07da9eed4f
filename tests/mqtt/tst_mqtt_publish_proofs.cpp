// What the broker's answers to a client's proofs prove: proofs asked between publishes and
// answered in order, answers lost or unknown, the limit on proofs on their way, and the bytes
// of their packets that a stop takes out of the socket's queue.
#include <QtTest>

#include "MqttPublishProofs.h"

class TestMqttPublishProofs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Three proofs over a backlog of 30 publishes; the broker answers some of them, and the
    // publishes no answer covers are those a cut could lose.
    void answersProveTheBacklogAsItGoes_data()
    {
        QTest::addColumn<QList<int>>("answers"); // message ids, in the order the answers come
        QTest::addColumn<qint64>("unproven");
        QTest::addColumn<QList<qint64>>("writes"); // each answer's writes stamp, -1 for none
        QTest::addColumn<qint64>("askedBytes");
        QTest::newRow("no answer yet") << QList<int>{} << qint64(30) << QList<qint64>{} << qint64(3 * 9);
        QTest::newRow("the first answered") << QList<int>{1} << qint64(20) << QList<qint64>{100} << qint64(2 * 9);
        QTest::newRow("all answered") << QList<int>{1, 2, 3} << qint64(5) << QList<qint64>{100, 200, 250} << qint64(0);
        // The first answer was lost (its connection's library dropped it): the second covers it.
        QTest::newRow("an answer skipped") << QList<int>{2} << qint64(10) << QList<qint64>{200} << qint64(9);
        QTest::newRow("an answer of no proof") << QList<int>{7} << qint64(30) << QList<qint64>{-1} << qint64(3 * 9);
        QTest::newRow("an answer that came twice") << QList<int>{2, 2} << qint64(10) << QList<qint64>{200, -1}
                                                   << qint64(9);
    }
    void answersProveTheBacklogAsItGoes()
    {
        QFETCH(QList<int>, answers);
        QFETCH(QList<qint64>, writes);
        MqttPublishProofs proofs;
        const auto publish = [&proofs](int count) {
            for (int i = 0; i < count; ++i)
                proofs.published();
        };
        publish(10);
        proofs.asked(1, 100, 9);
        publish(10);
        proofs.asked(2, 200, 9);
        publish(5);
        proofs.asked(3, 250, 9);
        publish(5);
        for (int i = 0; i < answers.size(); ++i) {
            const std::optional<quint64> stamp = proofs.answered(answers.at(i));
            QCOMPARE(stamp ? qint64(*stamp) : -1, writes.at(i));
        }
        QTEST(proofs.unproven(), "unproven");
        QTEST(proofs.askedBytes(), "askedBytes");
    }

    // A proof is wanted only for publishes no proof on its way covers, and only while fewer
    // than the limit are on their way; once all is proven, only new publishes want one.
    void proofsWantedForNewPublishesOnly()
    {
        MqttPublishProofs proofs;
        QVERIFY(!proofs.wanted());
        proofs.published();
        QVERIFY(proofs.wanted());
        proofs.asked(1, 1, 9);
        QVERIFY(!proofs.wanted());
        for (size_t i = 2; i <= MqttPublishProofs::kMaxAsked; ++i) {
            proofs.published();
            QVERIFY(proofs.wanted());
            proofs.asked(int(i), i, 9);
        }
        proofs.published();
        QVERIFY(!proofs.wanted());
        QVERIFY(proofs.answered(1));
        QVERIFY(proofs.wanted());
        proofs.allProven();
        QCOMPARE(proofs.unproven(), 0);
        QCOMPARE(proofs.askedBytes(), 0);
        QVERIFY(!proofs.wanted());
        QVERIFY(!proofs.answered(2)); // asked before everything was proven: proves nothing more
        proofs.published();
        QVERIFY(proofs.wanted());
    }
};

QTEST_APPLESS_MAIN(TestMqttPublishProofs)
#include "tst_mqtt_publish_proofs.moc"

// What the broker's answers to a client's proofs prove: proofs asked between publishes and
// answered in order, answers lost or unknown, the limit on proofs on their way, and the bytes
// of their packets that a stop takes out of the socket's queue. On a clock the test steps:
// when a proof is due, when a broker counts as answering none, when the retained copies came;
// and the filter the proofs use.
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
    // Steps on a clock the row sets (ms, from 0): "later n", "publish", "ask mid", "answer mid",
    // "heard" (the broker sent something), "first" (the proof just asked is the session's
    // first), "reset" (a new connection); and what must hold then: "due"/"notDue",
    // "silent"/"heeded" (the broker answers no proof, or may yet), "copies"/"noCopies" (what
    // copiesCame says, once).
    void stepsOnTheClock_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a proof is due at once, then once the interval passed")
            << QStringList{"due", "publish", "ask 1", "notDue", "later 99", "notDue", "later 1", "due"};
        QTest::newRow("a new connection waits the interval again")
            << QStringList{"publish", "ask 1", "later 500", "due", "reset", "notDue", "later 100", "due"};
        QTest::newRow("nothing asked: never silent") << QStringList{"later 60000", "heeded"};
        QTest::newRow("patience counts from the asking")
            << QStringList{"later 4000", "publish", "ask 1", "later 9999", "heeded", "later 1", "silent"};
        QTest::newRow("a word from the broker within the quiet keeps it heeded")
            << QStringList{"publish", "ask 1",   "later 8000", "heard",  "later 2999",
                           "heeded",  "later 1", "silent",     "heard",  "heeded"};
        QTest::newRow("the oldest unanswered proof counts")
            << QStringList{"publish", "ask 1",   "later 5000", "publish", "ask 2", "later 5000",
                           "silent",  "answer 1", "heeded",    "later 5000", "silent"};
        QTest::newRow("all answered: heeded however long") << QStringList{"publish", "ask 1", "later 20000",
                                                                          "silent",  "answer 1", "heeded"};
        QTest::newRow("the session's first proof answered: the copies came, once")
            << QStringList{"ask 1", "first", "noCopies", "answer 1", "copies", "noCopies",
                           "publish", "ask 2", "answer 2", "noCopies"};
        QTest::newRow("a proof answered before the session's first is no sign")
            << QStringList{"ask 1", "answer 1", "noCopies", "ask 2", "first", "noCopies", "answer 2", "copies"};
        QTest::newRow("a session begun again waits for its own first proof")
            << QStringList{"ask 1", "first", "answer 1", "copies", "ask 2", "first", "noCopies", "answer 2", "copies"};
        QTest::newRow("an answer of no proof is no sign")
            << QStringList{"ask 1", "first", "answer 9", "noCopies", "answer 1", "copies"};
        QTest::newRow("a new connection forgets the first proof awaited")
            << QStringList{"ask 1", "first", "reset", "ask 2", "answer 2", "noCopies"};
    }
    void stepsOnTheClock()
    {
        QFETCH(QStringList, steps);
        MqttPublishProofs proofs;
        qint64 now = 0;
        proofs.setClock([&now] { return now; });
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0);
            const int number = step.section(u' ', 1).toInt();
            if (verb == "later") {
                now += number;
            } else if (verb == "publish") {
                proofs.published();
            } else if (verb == "ask") {
                proofs.asked(number, 0, 9);
            } else if (verb == "answer") {
                proofs.answered(number);
            } else if (verb == "heard") {
                proofs.heard();
            } else if (verb == "first") {
                proofs.firstOfSession();
            } else if (verb == "reset") {
                proofs.reset();
            } else if (verb == "due" || verb == "notDue") {
                QVERIFY2(proofs.due() == (verb == "due"), qPrintable(QString("%1 at %2 ms").arg(step).arg(now)));
            } else if (verb == "silent" || verb == "heeded") {
                QVERIFY2(proofs.unanswered() == (verb == "silent"),
                         qPrintable(QString("%1 at %2 ms").arg(step).arg(now)));
            } else if (verb == "copies" || verb == "noCopies") {
                QVERIFY2(proofs.copiesCame() == (verb == "copies"), qPrintable(step));
            } else {
                QFAIL(qPrintable("unknown step " + step));
            }
        }
    }

    // The proofs' filter is none of the topics subscribed to, however many of its own forms
    // they hold.
    void filterIsNoTopic_data()
    {
        QTest::addColumn<QStringList>("topics");
        QTest::addColumn<QString>("filter");
        QTest::newRow("no topics") << QStringList{} << "$quenderfall-proof";
        QTest::newRow("others only") << QStringList{"plant/#", "$quenderfall-proof/a", "$quenderfall-proof_"}
                                     << "$quenderfall-proof";
        QTest::newRow("its own taken") << QStringList{"$quenderfall-proof"} << "$quenderfall-proof_";
        QTest::newRow("its first two taken") << QStringList{"$quenderfall-proof", "$quenderfall-proof_"}
                                             << "$quenderfall-proof__";
    }
    void filterIsNoTopic()
    {
        QFETCH(QStringList, topics);
        MqttPublishProofs proofs;
        proofs.chooseFilter(QSet<QString>(topics.cbegin(), topics.cend()));
        QTEST(QString::fromUtf8(proofs.filter()), "filter");
    }
};

QTEST_APPLESS_MAIN(TestMqttPublishProofs)
#include "tst_mqtt_publish_proofs.moc"

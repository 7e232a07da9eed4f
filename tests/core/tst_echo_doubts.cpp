// The reports in doubt of a broker that echoes every write in order: what settles each, what
// a proof and the bound do.
#include <QtTest>

#include "EchoDoubts.h"

class TestEchoDoubts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneRuleSettlesEachDoubt_data()
    {
        // max: the bound (writes in doubt); steps, in order:
        //   "doubt TAG W TEXT P"    a report of TEXT, arisen at P, taken for write W's echo
        //                           ("=N": N reports let go for the bound)
        //   "turn TAG W NEXT=R"     write W reported in its own turn, NEXT the next waiting write
        //                           of its text ("-": none); R: "TEXT@P" the doubt was another
        //                           client's value, arisen at P; "-": nothing handed
        //   "proof S M=R"           the peer answered a proof of every write up to S, and M
        //                           writes on their way from a doubt's write to S may have
        //                           echoed its reports; R: the doubts it shows other clients'
        //                           values, "TAG:TEXT@P", in order
        //   "forget TAG", "size N"  the tag's doubts forgotten; N writes in doubt
        QTest::addColumn<int>("max");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("its write in its turn, no later one of its text: another client's value")
            << 8 << QStringList{"doubt t 5 x 100", "size 1", "turn t 5 -=x@100", "size 0", "turn t 5 -=-"};
        QTest::newRow("a later write of its text: moved on to it")
            << 8 << QStringList{"doubt t 5 x 100", "turn t 5 9=-", "size 1", "turn t 9 -=x@100"};
        QTest::newRow("two reports for one write: the newer place stands")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 120", "size 1", "turn t 5 -=x@120"};
        QTest::newRow("moved onto a write in doubt: one, at the newer place")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 9 x 130", "turn t 5 9=-", "size 1", "turn t 9 -=x@130"};
        QTest::newRow("a proof of older writes only: another client's value")
            << 8 << QStringList{"doubt t 5 x 100", "proof 4 1=t:x@100", "size 0", "turn t 5 -=-"};
        QTest::newRow("a proof of its write leaves it that write's echo")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 7 y 110", "proof 5 1=t:y@110", "size 0", "turn t 7 -=-"};
        QTest::newRow("every answer settles every doubt, the oldest place first")
            << 8 << QStringList{"doubt t 9 x 120", "doubt u 8 z 110", "doubt t 2 w 130", "doubt t 7 y 140",
                                "doubt t 5 v 115", "proof 3 1=u:z@110,t:v@115,t:x@120,t:y@140", "size 0", "proof 9 1="};
        QTest::newRow("a proof of its write after more reports than writes that may echo them")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "doubt t 5 x 120", "proof 5 1=t:x@110"};
        QTest::newRow("a proof after as many reports as writes that may echo them")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "proof 9 2="};
        QTest::newRow("a proof after more reports than the places kept")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "doubt t 5 x 120", "doubt t 5 x 130",
                                "doubt t 5 x 140", "doubt t 5 x 150", "proof 9 5=t:x@100"};
        QTest::newRow("moved on: the reports count for the next write")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "turn t 5 9=-", "doubt t 9 x 120",
                                "proof 9 1=t:x@110"};
        QTest::newRow("writes of another tag")
            << 8 << QStringList{"doubt t 5 x 100", "turn u 5 -=-", "doubt u 6 z 110", "forget t", "size 1",
                                "turn t 5 -=-", "turn u 6 -=z@110"};
        QTest::newRow("a write in its turn that no doubt was taken for") << 8 << QStringList{"turn t 3 -=-", "size 0"};
        QTest::newRow("past the bound, the tag's oldest write in doubt goes, its reports counted")
            << 2 << QStringList{"doubt t 5 x 100", "doubt t 5 x 101", "doubt t 7 y 102", "doubt t 6 w 103=2", "size 2",
                                "turn t 5 -=-", "turn t 6 -=w@103", "turn t 7 -=y@102"};
        QTest::newRow("past the bound, the new write's own doubt when it is the oldest")
            << 1 << QStringList{"doubt t 7 y 100", "doubt t 5 x 101=1", "size 1", "turn t 7 -=y@100"};
    }

    void oneRuleSettlesEachDoubt()
    {
        QFETCH(int, max);
        QFETCH(QStringList, steps);
        EchoDoubts doubts(max);
        for (const QString &step : std::as_const(steps)) {
            const QStringList words = step.section(u'=', 0, 0).split(u' ');
            const QString result = step.section(u'=', 1);
            const QString &verb = words.at(0);
            if (verb == "doubt") {
                const qsizetype let_go =
                    doubts.add(words.at(1), words.at(3), words.at(4).toULongLong(), words.at(2).toULongLong());
                QVERIFY2(let_go == result.toLongLong(), qPrintable(step));
            } else if (verb == "turn") {
                const std::optional<quint64> next =
                    words.at(3) == "-" ? std::nullopt : std::optional<quint64>(words.at(3).toULongLong());
                // Whatever the doubt becomes, it is no longer taken for this write.
                const bool was_doubted = doubts.doubted(words.at(1), words.at(2).toULongLong());
                const std::optional<EchoDoubts::Settled> settled =
                    doubts.reportedInTurn(words.at(1), words.at(2).toULongLong(), next);
                const QString said = settled ? QStringLiteral("%1@%2").arg(settled->text).arg(settled->arrival) : "-";
                QVERIFY2(said == result, qPrintable(step + " answered " + said));
                QVERIFY(!doubts.doubted(words.at(1), words.at(2).toULongLong()));
                QVERIFY(was_doubted || said == "-");
            } else if (verb == "proof") {
                QStringList said;
                const qsizetype may_echo = words.at(2).toLongLong();
                const auto writes = [may_echo](const QString &, const QString &, quint64, qsizetype most) {
                    return qMin(may_echo, most);
                };
                for (const EchoDoubts::SettledOf &other : doubts.proven(words.at(1).toULongLong(), writes))
                    said.append(QStringLiteral("%1:%2@%3").arg(other.tag, other.doubt.text).arg(other.doubt.arrival));
                QCOMPARE(said.join(u','), result);
            } else if (verb == "forget") {
                doubts.forget(words.at(1));
            } else {
                QCOMPARE(verb, QStringLiteral("size"));
                QCOMPARE(doubts.size(), words.at(1).toLongLong());
                QCOMPARE(doubts.empty(), words.at(1) == "0");
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestEchoDoubts)
#include "tst_echo_doubts.moc"

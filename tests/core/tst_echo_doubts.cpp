// The reports a broker's order holds back: what an echo in its turn, a proof, the session's
// end and the bound do with them.
#include <QtTest>

#include "EchoDoubts.h"

class TestEchoDoubts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void whatSettlesWhatIsHeld_data()
    {
        // max: the bound (entries); steps, in order:
        //   "doubt TAG W TEXT P[/A]" a report of TEXT, arrived at place P (after the writes
        //                           stamped up to A), taken for write W's echo ("=N": N
        //                           reports let go for the bound)
        //   "hold TAG TEXT P[/A]"   another client's value held back ("=N": as above)
        //   "turn TAG W NEXT=K"     write W reported in its own turn, NEXT the next waiting write
        //                           of its text ("-": none); K reports let go
        //   "proof S M=R"           the peer answered a proof of every write up to S, and M
        //                           writes on their way from a doubt's write to S may have
        //                           echoed its reports; R: everything held, in order,
        //                           "TAG:TEXT@P[/A]" another client's value, "TAG:(TEXT)@P" an
        //                           echo, "*N" standing for N reports, "~" an echo among
        //                           them
        //   "end=R"                 the session ended: everything held, as for a proof
        //   "forget TAG=K", "size N" the tag's entries forgotten, K reports; N entries
        QTest::addColumn<int>("max");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("its write in its turn, no later one of its text: let go")
            << 8 << QStringList{"doubt t 5 x 100", "size 1", "turn t 5 -=1", "size 0", "turn t 5 -=0"};
        QTest::newRow("its write in its turn, a later one of its text: moved on to it")
            << 8 << QStringList{"doubt t 5 x 100", "turn t 5 9=0", "size 1", "proof 9 1=t:(x)@100"};
        QTest::newRow("moved on, the rest held for the tag let go")
            << 8 << QStringList{"doubt t 5 x 100", "hold t q 110", "doubt t 7 y 120", "turn t 5 9=2", "size 1"};
        QTest::newRow("two reports for one write: one entry")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 120", "size 1", "turn t 5 -=2"};
        QTest::newRow("an echo in its turn lets go everything held for its tag")
            << 8 << QStringList{"doubt t 5 x 100", "hold t q 105", "doubt t 9 y 110", "hold u r 107", "turn t 3 -=3",
                                "size 1", "end=u:r@107"};
        QTest::newRow("a proof of older writes only: another client's value")
            << 8 << QStringList{"doubt t 5 x 100", "proof 4 1=t:x@100", "size 0"};
        QTest::newRow("a proof of its write leaves it that write's echo")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 7 y 110", "proof 5 1=t:(x)@100,t:y@110"};
        QTest::newRow("every answer settles everything held, by place")
            << 8 << QStringList{"doubt t 9 x 120", "doubt u 8 z 110", "hold t q 125", "doubt t 2 w 130",
                                "proof 3 1=u:z@110,t:x@120,t:q@125,t:(w)@130", "size 0", "proof 9 1="};
        QTest::newRow("a proof of its write after more reports than writes that may echo them")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 120", "doubt t 5 x 110", "proof 5 1=t:x@120*2~"};
        QTest::newRow("a proof after as many reports as writes that may echo them")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "proof 9 2=t:(x)@110*2"};
        QTest::newRow("a proof after reports no write may have echoed")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "proof 9 0=t:x@110*2"};
        QTest::newRow("the session's end: everything, none an echo, with its writes' stamp")
            << 8 << QStringList{"doubt t 5 x 100/4", "doubt t 5 x 105/6", "hold t q 110/7", "end=t:x@105/6*2,t:q@110/7",
                                "size 0", "end="};
        QTest::newRow("moved on: the reports count for the next write")
            << 8 << QStringList{"doubt t 5 x 100", "doubt t 5 x 110", "turn t 5 9=0", "doubt t 9 x 120",
                                "proof 9 1=t:x@120*2~"};
        QTest::newRow("writes of another tag")
            << 8 << QStringList{"doubt t 5 x 100", "turn u 5 -=0", "doubt u 6 z 110", "hold t q 111", "forget t=2",
                                "size 1", "turn t 5 -=0", "turn u 6 -=1"};
        QTest::newRow("past the bound, the tag's oldest write in doubt goes, its reports counted")
            << 2 << QStringList{"doubt t 5 x 100", "doubt t 5 x 101", "doubt t 7 y 102", "doubt t 6 w 103=2", "size 2",
                                "proof 9 1=t:(y)@102,t:(w)@103"};
        QTest::newRow("past the bound, the new write's own doubt when it is the oldest")
            << 1 << QStringList{"doubt t 7 y 100", "doubt t 5 x 101=1", "size 1", "end=t:y@100"};
        QTest::newRow("past the bound, the tag's oldest value held goes")
            << 2 << QStringList{"hold t q 100", "hold t r 101", "hold t s 102=1", "size 2", "end=t:r@101,t:s@102"};
    }

    void whatSettlesWhatIsHeld()
    {
        QFETCH(int, max);
        QFETCH(QStringList, steps);
        EchoDoubts held(max);
        const auto arrival = [](const QString &word) {
            return EchoDoubts::Arrival{ValueProvenance{word.section(u'/', 0, 0).toULongLong(), QString(), 0},
                                       word.section(u'/', 1).toULongLong()};
        };
        const auto said = [](const std::vector<EchoDoubts::Settled> &settled) {
            QStringList words;
            for (const EchoDoubts::Settled &entry : settled) {
                QString word = QStringLiteral("%1:%2@%3")
                                   .arg(entry.tag, entry.echo ? u'(' + entry.text + u')' : entry.text)
                                   .arg(entry.arrival.provenance.origin);
                if (entry.arrival.stamp != 0)
                    word += QStringLiteral("/%1").arg(entry.arrival.stamp);
                if (entry.reports != 1)
                    word += QStringLiteral("*%1").arg(entry.reports);
                if (entry.withEcho)
                    word += u'~';
                words.append(word);
            }
            return words.join(u',');
        };
        for (const QString &step : std::as_const(steps)) {
            const QStringList words = step.section(u'=', 0, 0).split(u' ');
            const QString result = step.section(u'=', 1);
            const QString &verb = words.at(0);
            if (verb == "doubt") {
                const qsizetype let_go =
                    held.add(words.at(1), words.at(3), arrival(words.at(4)), words.at(2).toULongLong());
                QVERIFY2(let_go == result.toLongLong(), qPrintable(step));
            } else if (verb == "hold") {
                const qsizetype let_go = held.hold(words.at(1), words.at(2), arrival(words.at(3)));
                QVERIFY2(let_go == result.toLongLong(), qPrintable(step));
            } else if (verb == "turn") {
                const std::optional<quint64> next =
                    words.at(3) == "-" ? std::nullopt : std::optional<quint64>(words.at(3).toULongLong());
                const qsizetype let_go = held.reportedInTurn(words.at(1), words.at(2).toULongLong(), next);
                QVERIFY2(let_go == result.toLongLong(), qPrintable(step + " let go " + QString::number(let_go)));
            } else if (verb == "proof") {
                const qsizetype may_echo = words.at(2).toLongLong();
                const auto writes = [may_echo](const QString &, const QString &, quint64, qsizetype most) {
                    return qMin(may_echo, most);
                };
                QCOMPARE(said(held.proven(words.at(1).toULongLong(), writes)), result);
            } else if (verb == "end") {
                QCOMPARE(said(held.takeAll()), result);
            } else if (verb == "forget") {
                QCOMPARE(held.forget(words.at(1)), result.toLongLong());
            } else {
                QCOMPARE(verb, QStringLiteral("size"));
                QCOMPARE(held.size(), words.at(1).toLongLong());
                QCOMPARE(held.empty(), words.at(1) == "0");
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestEchoDoubts)
#include "tst_echo_doubts.moc"

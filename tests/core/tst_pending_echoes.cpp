// The writes a connection waits to see reported back: which write a report stands for, what
// is forgotten with it, and what the limit per tag does.
#include <QtTest>

#include "PendingEchoes.h"

namespace {
// "s<origin>": the sender of the write of that origin, so a report names its write.
QString senderOf(quint64 origin)
{
    return QStringLiteral("s%1").arg(origin);
}
} // namespace

class TestPendingEchoes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportsFindTheirWrite_data()
    {
        // writes: the texts written, with origins 1, 2, ...; reports: the texts the peer
        // reports, in order; found: the origin each report stands for (0: none);
        // waiting: writes still waiting afterwards.
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QList<quint64>>("found");
        QTest::addColumn<int>("waiting");

        QTest::newRow("in order") << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"}
                                  << QList<quint64>{1, 2, 3} << 0;
        QTest::newRow("a skipped value expires") << QStringList{"a", "b", "c"} << QStringList{"b", "c"}
                                                 << QList<quint64>{2, 3} << 0;
        QTest::newRow("a late report of an expired write is not one")
            << QStringList{"a", "b", "c"} << QStringList{"b", "a"} << QList<quint64>{2, 0} << 1;
        QTest::newRow("repeated text, oldest first") << QStringList{"a", "b", "a", "a"}
                                                     << QStringList{"a", "a", "a"} << QList<quint64>{1, 3, 4} << 0;
        QTest::newRow("repeated text after a skip")
            << QStringList{"x", "a", "y", "a", "z"} << QStringList{"y", "a", "z"} << QList<quint64>{3, 4, 5} << 0;
        QTest::newRow("unknown text changes nothing") << QStringList{"a", "b"} << QStringList{"q", "a"}
                                                      << QList<quint64>{0, 1} << 1;
        QTest::newRow("nothing written") << QStringList{} << QStringList{"a"} << QList<quint64>{0} << 0;
    }

    void reportsFindTheirWrite()
    {
        QFETCH(QStringList, writes);
        QFETCH(QStringList, reports);
        QFETCH(QList<quint64>, found);
        QFETCH(int, waiting);
        PendingEchoes echoes;
        for (int i = 0; i < writes.size(); ++i)
            echoes.remember("t", writes.at(i), ValueProvenance{quint64(i + 1), senderOf(i + 1), 0});
        // Another tag's writes never answer for this one.
        echoes.remember("other", "a", ValueProvenance{99, "elsewhere", 0});
        for (int i = 0; i < reports.size(); ++i) {
            const PendingEchoes::Echo echo = echoes.take("t", reports.at(i));
            QCOMPARE(echo.provenance.origin, found.at(i));
            QCOMPARE(echo.provenance.sender, found.at(i) ? senderOf(found.at(i)) : QString());
            QCOMPARE(echo.recent, found.at(i) != 0);
        }
        QCOMPARE(echoes.waitingCount("t"), waiting);
        QCOMPARE(echoes.waiting("t"), waiting > 0);
        QCOMPARE(echoes.waitingCount("other"), 1);
    }

    void discardForgetsOnlyItsOwnText()
    {
        PendingEchoes echoes;
        echoes.remember("t", "a", ValueProvenance{1, "s1", 0});
        echoes.remember("t", "b", ValueProvenance{2, "s2", 0});
        echoes.remember("t", "c", ValueProvenance{3, "s3", 0});
        echoes.discard("t", "q");
        QCOMPARE(echoes.waitingCount("t"), 3);
        echoes.discard("t", "b");
        QCOMPARE(echoes.waitingCount("t"), 1);
        QCOMPARE(echoes.take("t", "c").provenance.origin, quint64(3));
        QVERIFY(!echoes.waiting("t"));
        echoes.remember("t", "d", ValueProvenance{4, "s4", 0});
        echoes.forget("t");
        QCOMPARE(echoes.take("t", "d").provenance.origin, quint64(0));
    }

    void aWriteOnNoOnesBehalfIsFoundByItsPlace()
    {
        // A stored value written on no one's behalf: taking the tag's last write takes the
        // entry with it, and the answer is still that write's place.
        PendingEchoes echoes;
        echoes.remember("t", "a", ValueProvenance{7, QString(), 0});
        echoes.remember("t", "b", ValueProvenance{8, QString(), 0});
        QCOMPARE(echoes.take("t", "a").provenance.origin, quint64(7));
        const PendingEchoes::Echo echo = echoes.take("t", "b");
        QCOMPARE(echo.provenance.origin, quint64(8));
        QVERIFY(echo.provenance.sender.isEmpty());
        QVERIFY(!echoes.waiting("t"));
    }

    void writesBeyondTheLimitPushTheOldestOut()
    {
        PendingEchoes echoes;
        echoes.setClock([] { return qint64(1000); });
        const int extra = 5;
        const int total = int(PendingEchoes::kMaxPerTag) + extra;
        for (int i = 1; i <= total; ++i)
            echoes.remember("t", QString::number(i), ValueProvenance{quint64(i), senderOf(quint64(i)), 0});
        QCOMPARE(echoes.waitingCount("t"), qsizetype(PendingEchoes::kMaxPerTag));
        // The reports of the writes pushed out match nothing kept: each stands for one of
        // them, placed as the newest of them, and not for a value that arose at the peer.
        for (int i = 1; i <= 2; ++i) {
            const PendingEchoes::Echo echo = echoes.take("t", QString::number(i));
            QCOMPARE(echo.provenance.origin, quint64(extra));
            QCOMPARE(echo.provenance.sender, senderOf(extra));
        }
        // A kept write reported: whatever was pushed out came before and has passed.
        QCOMPARE(echoes.take("t", QString::number(extra + 1)).provenance.origin, quint64(extra + 1));
        QCOMPARE(echoes.take("t", QString::number(3)).provenance.origin, quint64(0));
        QCOMPARE(echoes.waitingCount("t"), qsizetype(PendingEchoes::kMaxPerTag - 1));
        // Full again, one more write pushes write 7 out; once its report has come, an unknown
        // text is no echo.
        echoes.remember("t", "next", ValueProvenance{5000, "s", 0});
        echoes.remember("t", "next2", ValueProvenance{5001, "s", 0});
        QCOMPARE(echoes.take("t", "unknown").provenance.origin, quint64(extra + 2));
        QCOMPARE(echoes.take("t", "unknown").provenance.origin, quint64(0));
        QCOMPARE(echoes.take("t", "next2").provenance.origin, quint64(5001));
    }

    void aPeerReportingInOrderIsMatchedByText_data()
    {
        // A broker that echoes every write, in order, stood still while writes went on past
        // the limit (3,000 writes, origins 1, 2, ...; writes 1 to 1,976 recorded, the rest
        // kept); its backlog then comes, with values of other clients among it, or with
        // echoes it dropped. period: the written texts count 1, 2, ... and come round after
        // that many (0: all differ). steps, in order:
        //   "eA-B"   the echoes of writes A to B, each found as its write in its turn
        //   "hA-B"   the same, reported as the tag's value (discard)
        //   "dA-B"   reports of the texts of writes A to B, each found in doubt as its write
        //            (the oldest waiting one of its text, but not the oldest waiting write):
        //            nothing is taken or forgotten
        //   "oT"     another client's value T: no write's echo
        //   "xN"     another client's value with the text of write N, which no longer waits
        //   "pN"     the peer has passed every write up to N (forgetUpTo)
        // waiting: writes still waiting afterwards.
        QTest::addColumn<int>("period");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("waiting");

        QTest::newRow("in order") << 0 << QStringList{"e1-3000"} << 0;
        QTest::newRow("another value after the backlog's last echo") << 0 << QStringList{"e1-3000", "o60000"} << 0;
        QTest::newRow("another value before the backlog") << 0 << QStringList{"o60000", "e1-3000"} << 0;
        QTest::newRow("another value amid the writes pushed out")
            << 0 << QStringList{"e1-1000", "o60000", "e1001-3000"} << 0;
        QTest::newRow("another value amid the kept writes") << 0 << QStringList{"e1-2500", "o60000", "e2501-3000"} << 0;
        QTest::newRow("a counter that comes round") << 7 << QStringList{"e1-3000"} << 0;
        QTest::newRow("a counter that comes round, another value amid")
            << 512 << QStringList{"e1-700", "o60000", "e701-3000"} << 0;
        QTest::newRow("a value that comes back") << 2 << QStringList{"e1-1500", "o3", "e1501-3000"} << 0;
        // The echoes after those dropped are all in doubt until the peer proves it passed them.
        QTest::newRow("echoes dropped") << 0 << QStringList{"e1-100", "d500-600", "p600", "e601-3000"} << 0;
        QTest::newRow("echoes dropped, nothing proven") << 0 << QStringList{"e1-100", "d500-600"} << 2900;
        QTest::newRow("echoes dropped among the records, then among the kept writes")
            << 0 << QStringList{"e1-100", "d500", "p500", "e501-600", "d1900-1990", "p1990", "e1991-3000"} << 0;
        QTest::newRow("echoes dropped, then another value")
            << 0 << QStringList{"e1-100", "d500-600", "o60000", "p600", "e601-3000"} << 0;
        QTest::newRow("a passed write's text is another value")
            << 0 << QStringList{"e1-100", "p1500", "x200", "x1500", "e1501-3000"} << 0;
        QTest::newRow("a passed kept write's text is another value")
            << 0 << QStringList{"e1-2000", "p2500", "x2400", "x2500", "e2501-3000"} << 0;
        QTest::newRow("the tag's value again") << 1 << QStringList{"h1-3000"} << 0;
        QTest::newRow("the tag's value again, echoes dropped: nothing forgotten")
            << 0 << QStringList{"h1-10", "h2000-2010"} << 2990;
        QTest::newRow("a waiting recorded write's text, at the start") << 0 << QStringList{"d1500", "e1-3000"} << 0;
        QTest::newRow("a waiting kept write's text, amid the backlog")
            << 0 << QStringList{"e1-2000", "d2800", "e2001-3000"} << 0;
        QTest::newRow("a waiting write's text, next to the oldest") << 0 << QStringList{"e1", "d3", "e2-3000"} << 0;
        QTest::newRow("a waiting write's text, the newest write") << 0 << QStringList{"e1-10", "d3000", "e11-3000"} << 0;
        QTest::newRow("a waiting write's text twice") << 0 << QStringList{"e1-100", "d1500", "d1500", "e101-3000"} << 0;
        QTest::newRow("two waiting writes' texts, rising")
            << 0 << QStringList{"e1-100", "d2501", "d2502", "e101-3000"} << 0;
        QTest::newRow("two waiting writes' texts, falling")
            << 0 << QStringList{"e1-100", "d2502", "d2501", "e101-3000"} << 0;
        QTest::newRow("texts of waiting writes, each older than the one before")
            << 0 << QStringList{"d3", "d2", "e1", "x1", "e2-3000"} << 0;
        QTest::newRow("a counter that comes round, a waiting write's text amid")
            << 512 << QStringList{"e1-700", "d710", "e701-3000"} << 0;
        QTest::newRow("a counter that comes round, a waiting write's text before the backlog")
            << 512 << QStringList{"d20", "e1-3000"} << 0;
        QTest::newRow("a counter that comes round, the text it just had")
            << 512 << QStringList{"e1-20", "d532", "e21-3000"} << 0;
        QTest::newRow("a switch, its other state") << 2 << QStringList{"e1-100", "d102", "e101-3000"} << 0;
        QTest::newRow("a waiting write's text, then values of no write")
            << 0 << QStringList{"e1-100", "d1500", "o60000", "x50", "e101-3000"} << 0;
    }
    void aPeerReportingInOrderIsMatchedByText()
    {
        QFETCH(int, period);
        QFETCH(QStringList, steps);
        QFETCH(int, waiting);
        PendingEchoes echoes(PendingEchoes::Reporting::InOrder);
        const int total = 3000;
        const auto text = [&](int i) {
            return period == 0 ? QStringLiteral("w%1").arg(i) : QString::number((i - 1) % period + 1);
        };
        for (int i = 1; i <= total; ++i)
            echoes.remember("t", text(i), ValueProvenance{quint64(i), senderOf(quint64(i)), 0});
        QCOMPARE(echoes.waitingCount("t"), qsizetype(total));
        for (const QString &step : std::as_const(steps)) {
            const QString rest = step.mid(1);
            if (step.startsWith(u'p')) {
                echoes.forgetUpTo(rest.toULongLong());
                continue;
            }
            // Each report: its text and the write it is found as (0: none).
            QList<std::pair<QString, int>> reports;
            if (step.startsWith(u'o'))
                reports.append({rest, 0});
            else if (step.startsWith(u'x'))
                reports.append({text(rest.toInt()), 0});
            else {
                const int first = rest.section(u'-', 0, 0).toInt();
                const int last = rest.contains(u'-') ? rest.section(u'-', 1).toInt() : first;
                for (int i = first; i <= last; ++i) {
                    if (step.startsWith(u'h'))
                        echoes.discard("t", text(i));
                    else
                        reports.append({text(i), i});
                }
            }
            for (const auto &[value, write] : std::as_const(reports)) {
                const qsizetype before = echoes.waitingCount("t");
                const PendingEchoes::Echo echo = echoes.take("t", value);
                QVERIFY2(echo.provenance.origin == quint64(write), qPrintable(QStringLiteral("%1: %2").arg(step).arg(echo.provenance.origin)));
                QCOMPARE(echo.stamp, quint64(write));
                QCOMPARE(echo.doubtful, step.startsWith(u'd'));
                if (write != 0) {
                    QCOMPARE(echo.provenance.sender, senderOf(quint64(write)));
                    QVERIFY(echo.recent);
                }
                // Only a report in its turn takes its write; nothing else is forgotten.
                QCOMPARE(echoes.waitingCount("t"), before - (step.startsWith(u'e') ? 1 : 0));
            }
        }
        QCOMPARE(echoes.waitingCount("t"), qsizetype(waiting));
        QCOMPARE(echoes.waiting("t"), waiting > 0);
        QCOMPARE(echoes.totalWaiting(), qsizetype(waiting));
    }

    void writesOfATextAreCounted_data()
    {
        // 3,000 writes whose texts come round every 7 (writes 1 to 1,976 recorded, the rest
        // kept): how many of the waiting writes of the text of write first are stamped from
        // first to last, counting no further than most.
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("most");
        QTest::addColumn<int>("count");
        QTest::newRow("recorded, then kept") << 5 << 2500 << 1000 << 357;
        QTest::newRow("recorded only") << 5 << 1000 << 1000 << 143;
        QTest::newRow("no further than most") << 5 << 2500 << 10 << 10;
        QTest::newRow("kept only") << 2003 << 3000 << 1000 << 143;
        QTest::newRow("the write alone") << 2003 << 2003 << 1000 << 1;
    }
    void writesOfATextAreCounted()
    {
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(int, most);
        QFETCH(int, count);
        PendingEchoes echoes(PendingEchoes::Reporting::InOrder);
        const auto text = [](int i) { return QString::number((i - 1) % 7 + 1); };
        for (int i = 1; i <= 3000; ++i)
            echoes.remember("t", text(i), ValueProvenance{quint64(i), senderOf(quint64(i)), 0});
        QCOMPARE(echoes.waitingOfTextBetween("t", text(first), quint64(first), quint64(last), most), qsizetype(count));
        QCOMPARE(echoes.waitingOfTextBetween("t", "other", quint64(first), quint64(last), most), qsizetype(0));
        QCOMPARE(echoes.waitingOfTextBetween("u", text(first), quint64(first), quint64(last), most), qsizetype(0));
    }

    void aProofAnswersTheTagsItEmptied()
    {
        // The peer passed writes: a tag all of whose writes it passed is answered with its
        // newest one, a tag with writes still waiting is not.
        PendingEchoes echoes(PendingEchoes::Reporting::InOrder);
        echoes.remember("a", "a1", ValueProvenance{11, "sa", 0});
        echoes.remember("b", "b1", ValueProvenance{21, "sb", 0});
        echoes.remember("a", "a2", ValueProvenance{12, "sa", 0});
        echoes.remember("b", "b2", ValueProvenance{22, "sb", 0});
        const std::vector<PendingEchoes::Forgotten> passed = echoes.forgetUpTo(3);
        QCOMPARE(passed.size(), size_t(1));
        QCOMPARE(passed.front().tag, QStringLiteral("a"));
        QCOMPARE(passed.front().value, QStringLiteral("a2"));
        QCOMPARE(passed.front().provenance.sender, QStringLiteral("sa"));
        QCOMPARE(passed.front().provenance.origin, quint64(12));
        QCOMPARE(echoes.waitingCount("b"), qsizetype(1));
        QVERIFY(echoes.forgetUpTo(3).empty());
        QCOMPARE(echoes.forgetUpTo(4).front().value, QStringLiteral("b2"));
        QCOMPARE(echoes.totalWaiting(), qsizetype(0));
    }

    void recordsOfATextAreFoundOldestFirst()
    {
        // Records whose texts come round every 7 writes, asked for the oldest of each text
        // again and again while the oldest go and new ones come: each is found, and the
        // index by text holds each record once.
        qsizetype tally = 0;
        PushedOutWrites records(&tally);
        const auto hashOf = [](int text) { return PushedOutWrites::textHash(QString::number(text)); };
        int oldest = 1;
        int newest = 0;
        const auto push = [&](int count) {
            for (int i = 0; i < count; ++i, ++newest)
                records.push(hashOf((newest + 1) % 7),
                             ValueProvenance{quint64(newest + 1), senderOf(quint64(newest + 1)), 1000 + newest},
                             quint64(newest + 1));
        };
        const auto everyTextFound = [&] {
            for (int text = 0; text < 7; ++text) {
                int expected = oldest;
                while (expected % 7 != text)
                    ++expected;
                const std::optional<quint64> found = records.oldestStampOf(hashOf(text));
                if (found != std::optional<quint64>(quint64(expected)))
                    return false;
            }
            return records.indexed() <= records.size();
        };
        push(100);
        for (; oldest <= 30; ++oldest) {
            QVERIFY2(everyTextFound(), qPrintable(QString::number(oldest)));
            QCOMPARE(records.takeOldest().stamp, quint64(oldest));
        }
        push(20);
        QVERIFY(everyTextFound());
        records.forgetUpTo(110);
        oldest = 111;
        QVERIFY(everyTextFound());
        // A record keeps the write's whole record.
        QCOMPARE(records.find(115)->provenance, (ValueProvenance{115, senderOf(115), 1114}));
        QCOMPARE(records.oldestStampOf(PushedOutWrites::textHash("never written")), std::nullopt);
        QCOMPARE(tally, qsizetype(10));
        records.forgetUpTo(120);
        QCOMPARE(tally, qsizetype(0));
        QVERIFY(records.empty());
    }

    void theRecordsOfAConnectionAreBounded()
    {
        // Past the bound, the oldest records are let go of and only counted: a report then
        // stands for one of them whatever its text, as many reports as were let go of, and
        // the recorded writes after them are matched by text again.
        const qsizetype bound = 8;
        PendingEchoes echoes(PendingEchoes::Reporting::InOrder, bound);
        const int limit = int(PendingEchoes::kMaxPerTag);
        const int a_total = limit + 20;
        for (int i = 1; i <= a_total; ++i)
            echoes.remember("a", QStringLiteral("a%1").arg(i), ValueProvenance{quint64(i), senderOf(quint64(i)), 0});
        // The bound is reached: another tag's writes pushed out are only counted.
        for (int i = 1; i <= limit + 3; ++i)
            echoes.remember("b", QStringLiteral("b%1").arg(i), ValueProvenance{quint64(100000 + i), senderOf(quint64(100000 + i)), 0});
        QCOMPARE(echoes.totalWaiting(), qsizetype(2 * limit) + bound);
        QCOMPARE(echoes.waitingCount("a"), qsizetype(limit) + bound);
        for (int i = 1; i <= 12; ++i) {
            const PendingEchoes::Echo echo = echoes.take("a", i == 5 ? QStringLiteral("other") : QStringLiteral("a%1").arg(i));
            QCOMPARE(echo.provenance.origin, quint64(12));
            QCOMPARE(echo.provenance.sender, senderOf(12));
        }
        QCOMPARE(echoes.take("a", "other").provenance.origin, quint64(0));
        QCOMPARE(echoes.take("a", "a14").provenance.origin, quint64(14));
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(echoes.take("b", "other").provenance.origin, quint64(100003));
        QCOMPARE(echoes.take("b", "b4").provenance.origin, quint64(100004));
        // Records let go of with their tag make room for others.
        echoes.forget("a");
        QCOMPARE(echoes.totalWaiting(), qsizetype(limit - 1));
        for (int i = 1; i <= bound; ++i)
            echoes.remember("b", QStringLiteral("n%1").arg(i), ValueProvenance{quint64(200000 + i), "s", 0});
        QCOMPARE(echoes.totalWaiting(), qsizetype(limit - 1) + bound);
        QCOMPARE(echoes.take("b", "b10").provenance.origin, quint64(100010));
        echoes.clear();
        QCOMPARE(echoes.totalWaiting(), qsizetype(0));
    }

    void aPeerThatNeverReportsWritesKeepsItsOwnValues()
    {
        // A peer that takes writes and sends values of its own, never reporting a write back:
        // once writes have been pushed out, its values must not pass for their reports
        // after it has been silent about writes for long enough.
        PendingEchoes echoes;
        qint64 now = 0;
        echoes.setClock([&now] { return now; });
        const int total = int(PendingEchoes::kMaxPerTag) + 3;
        for (int i = 1; i <= total; ++i)
            echoes.remember("t", QString("w%1").arg(i), ValueProvenance{quint64(i), "s", 0});
        now = PendingEchoes::kEchoSilenceMs - 1;
        QCOMPARE(echoes.take("t", "own 1").provenance.origin, quint64(3));
        now = PendingEchoes::kEchoSilenceMs + 1;
        QCOMPARE(echoes.take("t", "own 2").provenance.origin, quint64(0));
        echoes.remember("t", "w-next", ValueProvenance{9000, "s", 0});
        QCOMPARE(echoes.take("t", "own 3").provenance.origin, quint64(0));
        // A text of a kept write is still that write's report, but written that long ago it
        // may as well be the peer's own value.
        const PendingEchoes::Echo late = echoes.take("t", QString("w%1").arg(total));
        QCOMPARE(late.provenance.origin, quint64(total));
        QVERIFY(!late.recent);
        echoes.remember("t", "fresh", ValueProvenance{9001, "s", 0});
        QVERIFY(echoes.take("t", "fresh").recent);
    }

    void aStalledPeerStillEchoesWhenItGoesOn()
    {
        // A peer that reports every write (a broker the client subscribes to as well) stops
        // for longer than the silence while writes go on and are pushed out. Its first reports
        // when it goes on are the backlog of their echoes, not values of its own: silence
        // about writes counts only while the peer says anything at all.
        PendingEchoes echoes;
        qint64 now = 0;
        echoes.setClock([&now] { return now; });
        const int total = int(PendingEchoes::kMaxPerTag) + 3;
        for (int i = 1; i <= total; ++i)
            echoes.remember("t", QString("w%1").arg(i), ValueProvenance{quint64(i + 1), "s", 0});
        now = 3 * PendingEchoes::kEchoSilenceMs;
        QCOMPARE(echoes.take("t", "w1").provenance.origin, quint64(4));
        now += PendingEchoes::kEchoSilenceMs - 1;
        QCOMPARE(echoes.take("t", "w2").provenance.origin, quint64(4));
        // Speaking on without reporting a write, it is again taken to keep values to itself.
        now += 2;
        QCOMPARE(echoes.take("t", "own").provenance.origin, quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestPendingEchoes)
#include "tst_pending_echoes.moc"

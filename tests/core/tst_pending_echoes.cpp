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
            echoes.remember("t", writes.at(i), senderOf(i + 1), quint64(i + 1));
        // Another tag's writes never answer for this one.
        echoes.remember("other", "a", "elsewhere", 99);
        for (int i = 0; i < reports.size(); ++i) {
            const PendingEchoes::Echo echo = echoes.take("t", reports.at(i));
            QCOMPARE(echo.origin, found.at(i));
            QCOMPARE(echo.sender, found.at(i) ? senderOf(found.at(i)) : QString());
            QCOMPARE(echo.recent, found.at(i) != 0);
        }
        QCOMPARE(echoes.waitingCount("t"), waiting);
        QCOMPARE(echoes.waiting("t"), waiting > 0);
        QCOMPARE(echoes.waitingCount("other"), 1);
    }

    void discardForgetsOnlyItsOwnText()
    {
        PendingEchoes echoes;
        echoes.remember("t", "a", "s1", 1);
        echoes.remember("t", "b", "s2", 2);
        echoes.remember("t", "c", "s3", 3);
        echoes.discard("t", "q");
        QCOMPARE(echoes.waitingCount("t"), 3);
        echoes.discard("t", "b");
        QCOMPARE(echoes.waitingCount("t"), 1);
        QCOMPARE(echoes.take("t", "c").origin, quint64(3));
        QVERIFY(!echoes.waiting("t"));
        echoes.remember("t", "d", "s4", 4);
        echoes.forget("t");
        QCOMPARE(echoes.take("t", "d").origin, quint64(0));
    }

    void aWriteOnNoOnesBehalfIsFoundByItsPlace()
    {
        // A stored value written on no one's behalf: taking the tag's last write takes the
        // entry with it, and the answer is still that write's place.
        PendingEchoes echoes;
        echoes.remember("t", "a", QString(), 7);
        echoes.remember("t", "b", QString(), 8);
        QCOMPARE(echoes.take("t", "a").origin, quint64(7));
        const PendingEchoes::Echo echo = echoes.take("t", "b");
        QCOMPARE(echo.origin, quint64(8));
        QVERIFY(echo.sender.isEmpty());
        QVERIFY(!echoes.waiting("t"));
    }

    void writesBeyondTheLimitPushTheOldestOut()
    {
        PendingEchoes echoes;
        echoes.setClock([] { return qint64(1000); });
        const int extra = 5;
        const int total = int(PendingEchoes::kMaxPerTag) + extra;
        for (int i = 1; i <= total; ++i)
            echoes.remember("t", QString::number(i), senderOf(quint64(i)), quint64(i));
        QCOMPARE(echoes.waitingCount("t"), qsizetype(PendingEchoes::kMaxPerTag));
        // The reports of the writes pushed out match nothing kept: each stands for one of
        // them, placed as the newest of them, and not for a value that arose at the peer.
        for (int i = 1; i <= 2; ++i) {
            const PendingEchoes::Echo echo = echoes.take("t", QString::number(i));
            QCOMPARE(echo.origin, quint64(extra));
            QCOMPARE(echo.sender, senderOf(extra));
        }
        // A kept write reported: whatever was pushed out came before and has passed.
        QCOMPARE(echoes.take("t", QString::number(extra + 1)).origin, quint64(extra + 1));
        QCOMPARE(echoes.take("t", QString::number(3)).origin, quint64(0));
        QCOMPARE(echoes.waitingCount("t"), qsizetype(PendingEchoes::kMaxPerTag - 1));
        // Full again, one more write pushes write 7 out; once its report has come, an unknown
        // text is no echo.
        echoes.remember("t", "next", "s", 5000);
        echoes.remember("t", "next2", "s", 5001);
        QCOMPARE(echoes.take("t", "unknown").origin, quint64(extra + 2));
        QCOMPARE(echoes.take("t", "unknown").origin, quint64(0));
        QCOMPARE(echoes.take("t", "next2").origin, quint64(5001));
    }

    void aPeerReportingInOrderReportsWhatWasPushedOutFirst_data()
    {
        // texts: how the values written run (one for each write, round and round);
        // heldReports: the reports of the pushed-out writes come as reports of the tag's
        // value, which change nothing.
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("heldReports");
        QTest::newRow("a counter that comes round") << QStringList{"1", "2", "3", "4", "5", "6", "7"} << false;
        QTest::newRow("a value that comes back") << QStringList{"0", "1"} << false;
        QTest::newRow("the tag's value again") << QStringList{"on"} << true;
    }
    void aPeerReportingInOrderReportsWhatWasPushedOutFirst()
    {
        // A broker that echoes every write, in order, stood still while writes went on far
        // past the limit. Its backlog repeats the texts of the kept writes long before their
        // own echoes come: each report stands for a write pushed out until all of them have
        // come, and each kept write is then reported as itself.
        QFETCH(QStringList, texts);
        QFETCH(bool, heldReports);
        PendingEchoes echoes(PendingEchoes::Reporting::InOrder);
        const int extra = 3 * int(texts.size()) + 2;
        const int total = int(PendingEchoes::kMaxPerTag) + extra;
        const auto text = [&](int i) { return texts.at((i - 1) % texts.size()); };
        for (int i = 1; i <= total; ++i)
            echoes.remember("t", text(i), senderOf(quint64(i)), quint64(i));
        for (int i = 1; i <= extra; ++i) {
            if (heldReports) {
                echoes.discard("t", text(i));
                continue;
            }
            const PendingEchoes::Echo echo = echoes.take("t", text(i));
            QCOMPARE(echo.origin, quint64(extra));
            QCOMPARE(echo.sender, senderOf(quint64(extra)));
        }
        QCOMPARE(echoes.waitingCount("t"), qsizetype(PendingEchoes::kMaxPerTag));
        for (int i = extra + 1; i <= total; ++i)
            QCOMPARE(echoes.take("t", text(i)).origin, quint64(i));
        QVERIFY(!echoes.waiting("t"));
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
            echoes.remember("t", QString("w%1").arg(i), "s", quint64(i));
        now = PendingEchoes::kEchoSilenceMs - 1;
        QCOMPARE(echoes.take("t", "own 1").origin, quint64(3));
        now = PendingEchoes::kEchoSilenceMs + 1;
        QCOMPARE(echoes.take("t", "own 2").origin, quint64(0));
        echoes.remember("t", "w-next", "s", 9000);
        QCOMPARE(echoes.take("t", "own 3").origin, quint64(0));
        // A text of a kept write is still that write's report, but written that long ago it
        // may as well be the peer's own value.
        const PendingEchoes::Echo late = echoes.take("t", QString("w%1").arg(total));
        QCOMPARE(late.origin, quint64(total));
        QVERIFY(!late.recent);
        echoes.remember("t", "fresh", "s", 9001);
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
            echoes.remember("t", QString("w%1").arg(i), "s", quint64(i + 1));
        now = 3 * PendingEchoes::kEchoSilenceMs;
        QCOMPARE(echoes.take("t", "w1").origin, quint64(4));
        now += PendingEchoes::kEchoSilenceMs - 1;
        QCOMPARE(echoes.take("t", "w2").origin, quint64(4));
        // Speaking on without reporting a write, it is again taken to keep values to itself.
        now += 2;
        QCOMPARE(echoes.take("t", "own").origin, quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestPendingEchoes)
#include "tst_pending_echoes.moc"

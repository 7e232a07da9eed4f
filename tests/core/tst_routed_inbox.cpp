// The inbox of routed values: what it answers about posting the event that takes them, its
// limit and hold mark, the wait for the peer, the stop (heard before it arrives, due after its
// grace) and the count at the program's deadline, and the arrival each value is stamped with
// when it enters.
#include <QtTest>

#include "RoutedInbox.h"

namespace {
RoutedPublish routed(const QString &value, qint64 arrived_at_ms = 0)
{
    RoutedPublish publish;
    publish.holder = QStringLiteral("t");
    publish.value = value;
    publish.provenance = ValueProvenance{2, QStringLiteral("A::x"), arrived_at_ms};
    return publish;
}

QString putName(RoutedInbox::Put put)
{
    switch (put) {
    case RoutedInbox::Put::Queued:
        return QStringLiteral("queued");
    case RoutedInbox::Put::Post:
        return QStringLiteral("post");
    case RoutedInbox::Put::Full:
        return QStringLiteral("full");
    case RoutedInbox::Put::Stopped:
        return QStringLiteral("stopped");
    }
    return QString();
}
} // namespace

class TestRoutedInbox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void steps_data()
    {
        // One inbox of limit 3 and hold mark 2; steps in order, each with what it answers:
        //   "put X=A"       X handed in: queued, post, full or stopped
        //   "begin N"       the owner's event runs, ready: N values to take; "unready" not ready
        //   "take X"        the oldest value is X; "take none"; "wait" mustWait holds
        //   "ends=B"        the event is done: whether another must be posted (yes, no)
        //   "drained=B"     the peer's queue drained, nothing elsewhere: whether to post;
        //                   "drainedElsewhere=B" with a buffer to replay
        //   "size N"        values waiting; "congested B"
        //   "stop N"        the stop lets go of N; "reopen"
        //   "cut A N"       the count at the deadline: A claimed (yes, no, stop reached: after)
        //                   and N taken
        //   "grace N"       the stop's grace is N ms (0 unless told)
        //   "ask"           a stop is asked for; "due" it is due; "notDue" it is not
        //   "later N"       N ms pass
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("one event for what arrives before it runs")
            << QStringList{"put a=post", "put b=queued", "begin 2", "take a", "take b", "take none", "ends=no"};
        QTest::newRow("what arrives while it runs gets an event of its own")
            << QStringList{"put a=post", "begin 1", "put b=post", "take a", "ends=no", "put c=queued"};
        QTest::newRow("what an event left gets another")
            << QStringList{"put a=post", "put b=queued", "begin 2", "take a", "ends=yes", "put c=queued"};
        QTest::newRow("bounded, and congested at the hold mark")
            << QStringList{"put a=post", "congested no", "put b=queued", "congested yes", "put c=queued",
                           "put d=full", "size 3"};
        QTest::newRow("a peer that must be waited for: no event until it drains")
            << QStringList{"put a=post", "begin 1", "wait", "ends=no", "put b=queued", "drained=yes", "begin 2",
                           "take a", "take b", "ends=no"};
        QTest::newRow("a buffer that cannot be replayed waits for the peer")
            << QStringList{"begin unready", "put a=queued", "drained=yes", "begin 1", "take a", "put b=post"};
        QTest::newRow("drained with nothing waiting")
            << QStringList{"begin unready", "drained=no", "drained=no"};
        QTest::newRow("drained with a buffer to replay") << QStringList{"begin unready", "drainedElsewhere=yes"};
        QTest::newRow("drained without waiting") << QStringList{"put a=post", "drained=no"};
        QTest::newRow("stopped: what waits is let go, what comes is refused until reopened")
            << QStringList{"put a=post", "put b=queued", "stop 2", "size 0", "put c=stopped", "reopen", "begin 0",
                           "put d=post"};
        QTest::newRow("a stop ends the wait for the peer")
            << QStringList{"put a=post", "begin 1", "wait", "stop 1", "reopen", "put b=post"};
        QTest::newRow("the deadline before the stop takes what waits")
            << QStringList{"put a=post", "put b=queued", "cut yes 2", "size 0", "put c=queued"};
        QTest::newRow("the deadline after the stop") << QStringList{"put a=post", "stop 1", "cut after 0"};
        QTest::newRow("the deadline unclaimed") << QStringList{"put a=post", "cut no 0", "size 1"};
        QTest::newRow("a stop due: nothing more is taken nor posted; the stop counts the rest")
            << QStringList{"put a=post", "put b=queued", "begin 2", "take a", "ask", "take none", "ends=no",
                           "size 1", "stop 1", "reopen", "notDue", "put c=post", "begin 1", "take c"};
        QTest::newRow("a stop within its grace takes nothing away; asked again, it keeps its time")
            << QStringList{"grace 1000", "put a=post", "put b=queued", "ask", "later 999", "notDue", "begin 2",
                           "take a", "later 1", "due", "ask", "take none"};
    }
    void steps()
    {
        QFETCH(QStringList, steps);
        RoutedInbox inbox;
        inbox.setLimits(3, 2, 0);
        qint64 now = 0;
        inbox.setClock([&now] { return now; });
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0).section(u'=', 0, 0);
            const QString rest = step.section(u' ', 1);
            const bool yes = step.section(u'=', 1) == "yes";
            if (verb == "put") {
                RoutedPublish publish = routed(rest.section(u'=', 0, 0));
                QVERIFY2(putName(inbox.put(publish)) == rest.section(u'=', 1), qPrintable(step));
            } else if (verb == "begin") {
                QVERIFY2(inbox.handlingBegins(rest != "unready") == (rest == "unready" ? 0 : rest.toULongLong()),
                         qPrintable(step));
            } else if (verb == "take" || verb == "wait") {
                bool waiting = false;
                const std::optional<RoutedPublish> taken = inbox.take([&verb] { return verb == "wait"; }, &waiting);
                QVERIFY2(waiting == (verb == "wait"), qPrintable(step));
                QVERIFY2((taken ? taken->value : QStringLiteral("none")) == (verb == "wait" ? "none" : rest),
                         qPrintable(step));
            } else if (verb == "ends") {
                QVERIFY2(inbox.handlingEnds() == yes, qPrintable(step));
            } else if (verb == "drained") {
                QVERIFY2(inbox.peerDrained(false) == yes, qPrintable(step));
            } else if (verb == "drainedElsewhere") {
                QVERIFY2(inbox.peerDrained(true) == yes, qPrintable(step));
            } else if (verb == "size") {
                QCOMPARE(inbox.size(), rest.toLongLong());
            } else if (verb == "congested") {
                QVERIFY2(inbox.congested() == (rest == "yes"), qPrintable(step));
            } else if (verb == "stop") {
                qint64 dropped = -1;
                inbox.stop([&dropped](qint64 count) { dropped = count; });
                QCOMPARE(dropped, rest.toLongLong());
                QVERIFY(inbox.stopped());
            } else if (verb == "grace") {
                inbox.setLimits(3, 2, rest.toInt());
            } else if (verb == "ask") {
                inbox.stopAsked();
            } else if (verb == "later") {
                now += rest.toLongLong();
            } else if (verb == "due") {
                QVERIFY2(inbox.stopDue(), qPrintable(step));
            } else if (verb == "notDue") {
                QVERIFY2(!inbox.stopDue(), qPrintable(step));
            } else if (verb == "reopen") {
                inbox.reopen();
                QVERIFY(!inbox.stopped());
            } else {
                QCOMPARE(verb, QStringLiteral("cut"));
                const QString claimed = rest.section(u' ', 0, 0);
                const RoutedInbox::CutShort cut = inbox.cutShort([&claimed] { return claimed != "no"; });
                QCOMPARE(cut.claimed, claimed != "no");
                QCOMPARE(cut.stopReached, claimed != "yes");
                QCOMPARE(cut.taken, rest.section(u' ', 1).toLongLong());
            }
        }
    }

    // A value is stamped as arriving when it enters, however long it then waits; one that
    // arrived elsewhere first keeps its stamp; a refused one is left to its caller.
    void arrivalStamped()
    {
        RoutedInbox inbox;
        inbox.setLimits(2, 2, 0);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        RoutedPublish fresh = routed("a");
        RoutedPublish stamped = routed("b", 1234);
        RoutedPublish refused = routed("c");
        inbox.put(fresh);
        inbox.put(stamped);
        QCOMPARE(inbox.put(refused), RoutedInbox::Put::Full);
        QCOMPARE(refused.value, QStringLiteral("c"));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        inbox.handlingBegins(true);
        bool waiting = false;
        const std::optional<RoutedPublish> first = inbox.take([] { return false; }, &waiting);
        QVERIFY(first && first->provenance.arrivedAtMs >= before && first->provenance.arrivedAtMs <= after);
        QCOMPARE(first->provenance.origin, quint64(2));
        QCOMPARE(first->provenance.sender, QStringLiteral("A::x"));
        QCOMPARE(inbox.take([] { return false; }, &waiting)->provenance.arrivedAtMs, qint64(1234));
    }
};

QTEST_GUILESS_MAIN(TestRoutedInbox)
#include "tst_routed_inbox.moc"

// What a connection makes of its peer's reports, by how the peer reports writes: sequences of
// writes, values of the tag's own, waits and reports, and what each report is taken for.
#include <QtTest>

#include "ValueOrder.h"

Q_DECLARE_METATYPE(PeerEcho)

class TestValueOrder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportsAreTakenForWhatTheyAre_data()
    {
        // steps, in order:
        //   "write X"      X written on behalf of sender "sN" (N: the write's number, from 1)
        //   "own"          the tag takes a value of its own (newer than every write so far)
        //   "wait MS"      the clock goes on, the peer says nothing
        //   "speak MS"     the clock goes on, the peer is heard every second
        //   "report X=V"   the peer reports X; V: "own", "echo N" (of write N), "stale N"
        //   "session"      the session with the peer ends
        //   "proof"        the peer has passed every write so far
        //   "expire"       writes whose report can no longer come are forgotten
        //   "waiting N"    N writes wait for their report
        QTest::addColumn<PeerEcho>("echo");
        QTest::addColumn<QStringList>("steps");
        const QString late = QStringLiteral("wait %1").arg(PendingEchoes::kEchoSilenceMs + 1000);
        const QString spoken_late = QStringLiteral("speak %1").arg(PendingEchoes::kEchoSilenceMs + 1000);
        // A peer that hangs for longer than a write waits for its reading, then goes on.
        const QString hang = QStringLiteral("wait %1").arg(PendingEchoes::kReadingExpiryMs + 30000);

        QTest::newRow("never: an earlier write's text is the peer's own value")
            << PeerEcho::Never << QStringList{"write 50", "write 60", late, "report 50=own", "waiting 0"};
        QTest::newRow("never: at once too")
            << PeerEcho::Never << QStringList{"write 50", "report 50=own", "waiting 0"};
        QTest::newRow("answers: the answer is the peer's own value")
            << PeerEcho::Answers << QStringList{"write 50", "report 50=own", "report 51=own", "waiting 0"};

        QTest::newRow("in order: a stalled peer's backlog is still its echoes")
            << PeerEcho::InOrder
            << QStringList{"write a", "write b", "wait 60000", "report a=echo 1", "report b=echo 2", "waiting 0"};
        QTest::newRow("in order: another client's value between echoes")
            << PeerEcho::InOrder << QStringList{"write a", "write b", "report x=own", "report a=echo 1", "waiting 1"};
        QTest::newRow("in order: an echo after a newer value of the tag is stale")
            << PeerEcho::InOrder << QStringList{"write a", "own", "report a=stale 1"};
        QTest::newRow("in order: the session's end forgets its writes")
            << PeerEcho::InOrder << QStringList{"write a", "session", "waiting 0", "report a=own"};
        QTest::newRow("in order: writes the peer passed without echo are forgotten")
            << PeerEcho::InOrder << QStringList{"write a", "write b", "proof", "waiting 0", "report a=own", "write c",
                                                "report c=echo 3"};
        QTest::newRow("in order: time alone forgets nothing")
            << PeerEcho::InOrder << QStringList{"write a", "wait 600000", "expire", "waiting 1", "report a=echo 1"};

        QTest::newRow("as reading: within the window, an echo")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "report b=echo 2", "waiting 0"};
        QTest::newRow("as reading: a write the peer talked past expires")
            << PeerEcho::AsReading
            << QStringList{"write a", spoken_late, "report q=own", "expire", "waiting 0", "report a=own"};
        QTest::newRow("as reading: a speaking peer's unreported writes expire in the end")
            << PeerEcho::AsReading
            << QStringList{"write a", "speak 30000", "expire", "waiting 1",
                           QStringLiteral("speak %1").arg(PendingEchoes::kReadingExpiryMs), "expire", "waiting 0"};
        QTest::newRow("as reading: a late echo after a newer value is not stale")
            << PeerEcho::AsReading << QStringList{"write a", "own", spoken_late, "report a=echo 1"};
        QTest::newRow("as reading: a hung peer's backlog is still its echoes")
            << PeerEcho::AsReading << QStringList{"write a", "write b", hang, "expire", "waiting 2", "report a=echo 1",
                                                  "expire", "report b=echo 2", "waiting 0"};
        QTest::newRow("as reading: a hung peer's talk past a write counts from when it goes on")
            << PeerEcho::AsReading << QStringList{"write a", hang, "report q=own", "expire", "waiting 1", spoken_late,
                                                  "report q=own", "expire", "waiting 0"};
    }

    void reportsAreTakenForWhatTheyAre()
    {
        QFETCH(PeerEcho, echo);
        QFETCH(QStringList, steps);
        ValueOrder order(echo);
        qint64 now = 1000;
        order.setClock([&now] { return now; });
        const QString tag = QStringLiteral("t");
        // Origins of this test's own, written n gets writeOrigins[n - 1].
        QList<quint64> write_origins;
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0);
            const QString rest = step.section(u' ', 1);
            if (verb == "write") {
                const quint64 origin = ValueOrder::nextOrigin();
                write_origins.append(origin);
                order.written(tag, rest, QStringLiteral("s%1").arg(write_origins.size()), origin);
            } else if (verb == "own") {
                order.held(tag, ValueOrder::nextOrigin());
            } else if (verb == "wait") {
                now += rest.toLongLong();
            } else if (verb == "speak") {
                for (qint64 spoken = 0; spoken < rest.toLongLong(); spoken += 1000) {
                    now += 1000;
                    order.peerHeard();
                }
            } else if (verb == "session") {
                order.sessionEnded();
            } else if (verb == "proof") {
                order.forgetWrittenUpTo(order.writeCount());
            } else if (verb == "expire") {
                order.expire();
            } else if (verb == "waiting") {
                QCOMPARE(order.waitingEchoes(), rest.toLongLong());
            } else {
                QCOMPARE(verb, QStringLiteral("report"));
                const QString value = rest.section(u'=', 0, 0);
                const QString expected = rest.section(u'=', 1);
                const ValueOrder::Report report = order.reported(tag, value);
                const int n = expected.section(u' ', 1).toInt();
                QVERIFY2(expected == "own" || (n >= 1 && n <= write_origins.size()), qPrintable(step));
                if (expected == "own") {
                    QVERIFY2(report.sender.isEmpty(), qPrintable(step + " took it for the echo of " + report.sender));
                    QCOMPARE(report.origin, quint64(0));
                } else {
                    QCOMPARE(report.sender, QStringLiteral("s%1").arg(n));
                    QCOMPARE(report.origin, write_origins.at(n - 1));
                }
                QCOMPARE(report.stale, expected.startsWith("stale"));
            }
        }
    }

    void aDoubtfulEchoIsSettledByTheNextReport_data()
    {
        // A peer reporting in order: writes a, b, c on the tag, which holds "h"; it reports
        // "c" first, the text of a later write than the oldest waiting one: taken for c's
        // echo. next: the report after it; own_before: whether that report shows "c" was a
        // value of the peer's own (the tag takes it at the place it arose); kind: the verdict
        // on the next report, given the tag holding "c" at that place. kept: the tag held a
        // newer value than the writes, and kept it over the doubtful echo. newer: the tag took
        // a newer value of its own in between, which the doubtful value does not overtake.
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("ownBefore");
        QTest::addColumn<int>("kind");
        QTest::newRow("an echo of an older write: it was the peer's own")
            << "a" << false << false << true << int(ValueOrder::Verdict::Stale);
        QTest::newRow("its own echo: it was the peer's own")
            << "c" << false << false << true << int(ValueOrder::Verdict::Unchanged);
        QTest::newRow("its own echo after the tag kept a newer value: it was the peer's own")
            << "c" << true << false << true << int(ValueOrder::Verdict::Unchanged);
        QTest::newRow("a value of no write: still in doubt")
            << "q" << false << false << false << int(ValueOrder::Verdict::New);
        QTest::newRow("the tag took a newer value meanwhile")
            << "a" << false << true << false << int(ValueOrder::Verdict::Stale);
    }
    void aDoubtfulEchoIsSettledByTheNextReport()
    {
        QFETCH(QString, next);
        QFETCH(bool, kept);
        QFETCH(bool, newer);
        QFETCH(bool, ownBefore);
        QFETCH(int, kind);
        ValueOrder order(PeerEcho::InOrder);
        const QString tag = QStringLiteral("t");
        order.held(tag, ValueOrder::nextOrigin());
        QList<quint64> origins;
        for (const QString &value : {u"a"_qs, u"b"_qs, u"c"_qs}) {
            origins.append(ValueOrder::nextOrigin());
            order.written(tag, value, QStringLiteral("s%1").arg(origins.size()), origins.constLast());
        }
        if (kept)
            order.held(tag, ValueOrder::nextOrigin());
        const ValueOrder::Verdict doubtful = order.report(tag, "h", "c", ValueOrder::Source::Report);
        QCOMPARE(doubtful.ownBefore, std::nullopt);
        if (kept) {
            QCOMPARE(int(doubtful.kind), int(ValueOrder::Verdict::Stale));
        } else {
            QCOMPARE(int(doubtful.kind), int(ValueOrder::Verdict::New));
            QCOMPARE(doubtful.sender, QStringLiteral("s3"));
            QCOMPARE(doubtful.origin, origins.at(2));
            order.held(tag, doubtful.origin);
        }
        if (newer)
            order.held(tag, ValueOrder::nextOrigin());
        const quint64 before_next = ValueOrder::nextOrigin();
        const ValueOrder::Verdict verdict = order.report(tag, kept ? "h" : "c", next, ValueOrder::Source::Report);
        QCOMPARE(verdict.ownBefore.has_value(), ownBefore);
        if (ownBefore) {
            QCOMPARE(*verdict.ownBefore, QStringLiteral("c"));
            // It arose when it came, before the report that settled it.
            QVERIFY(verdict.ownBeforeOrigin > origins.at(2) && verdict.ownBeforeOrigin < before_next);
        }
        QCOMPARE(int(verdict.kind), kind);
        // Writes still wait: the peer is not given the tag's value again yet.
        QCOMPARE(verdict.rewrite, false);
    }

    void whatTheDriverKnowsDecides_data()
    {
        // steps, in order, on one tag whose value the test keeps as the connection does:
        //   "write X"       X written on behalf of sender "sN" (N: the write's number, from 1)
        //   "answered N"    the peer answered write N; "answeredAt N T": at T by its clock
        //   "returned"      the write call returned
        //   "own X"         the tag takes a value of its own
        //   "needed X=Y"    whether X, routed to the tag, must be written (Y: yes or no)
        //   "report X=V"    the peer reports X; "after X=V": a reading asked after every
        //                   write was answered; "answer N X=V": the answer to write N;
        //                   "stored X=V": the driver stored X; "reportAt T X=V": the peer
        //                   took X at T by its clock
        //   V: "same" (nothing to announce), "own" (a value of the peer's own), "echo N"
        //      (of write N), "stale", "answer N" (the peer's value, at write N's place)
        //   "waiting N"     N writes wait for their report
        QTest::addColumn<PeerEcho>("echo");
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("as reading: unanswered, an older write's text is its echo")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "report a=echo 1", "waiting 1"};
        QTest::newRow("as reading: an answered write makes the older ones void")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "answered 2", "waiting 1", "report a=own"};
        QTest::newRow("as reading: an answer voids nothing newer")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "answered 1", "waiting 2", "report b=echo 2"};
        QTest::newRow("monitored: a value taken before the newer write's answer is the older write's echo")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "answeredAt 2 100", "reportAt 50 a=echo 1",
                                                  "reportAt 150 b=echo 2", "waiting 0"};
        QTest::newRow("monitored: a value taken after the newer write's answer is the peer's own")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "answeredAt 2 100", "reportAt 150 a=own",
                                                  "waiting 1"};
        QTest::newRow("monitored: without the peer's clock nothing is made void")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "answeredAt 2 0", "reportAt 150 a=echo 1"};
        QTest::newRow("as reading: after the answers, the newest write")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "after b=echo 2", "waiting 0"};
        QTest::newRow("as reading: after the answers, an older write's text is the peer's own")
            << PeerEcho::AsReading << QStringList{"write a", "write b", "after a=own", "waiting 0", "report b=own"};
        QTest::newRow("as reading: after the answers, the tag's value over a newer write is new")
            << PeerEcho::AsReading << QStringList{"own a", "write b", "after a=own", "after a=same"};
        QTest::newRow("as reading: after the answers, the tag's value as written")
            << PeerEcho::AsReading << QStringList{"own a", "write a", "after a=same", "waiting 0"};
        QTest::newRow("as reading: after the answers, a stale echo")
            << PeerEcho::AsReading << QStringList{"write a", "own b", "after a=stale", "waiting 0"};
        QTest::newRow("answers: each answer keeps its write's place")
            << PeerEcho::Answers << QStringList{"write a", "write b", "answer 1 x=answer 1", "answer 2 b=answer 2"};
        QTest::newRow("answers: the tag's value again")
            << PeerEcho::Answers << QStringList{"own a", "write a", "answer 1 a=same"};
        QTest::newRow("as reading: a routed value equal to the tag's is written while others are on their way")
            << PeerEcho::AsReading << QStringList{"own a", "needed a=no", "needed b=yes", "write b", "needed a=yes"};
        QTest::newRow("stores: compared with the newest value on its way")
            << PeerEcho::Stores << QStringList{"own a", "write b", "needed b=no", "needed a=yes", "write a",
                                               "needed a=no", "needed b=yes"};
        QTest::newRow("stores: a stored write is its own echo, in order")
            << PeerEcho::Stores << QStringList{"write a", "write b", "stored a=echo 1", "stored b=echo 2", "waiting 0",
                                               "needed b=no"};
        QTest::newRow("at once: reported in the write's own call")
            << PeerEcho::AtOnce << QStringList{"write a", "report a=echo 1", "returned", "waiting 0"};
        QTest::newRow("at once: what the call did not report will not come")
            << PeerEcho::AtOnce << QStringList{"write a", "returned", "waiting 0", "report a=own"};
    }

    void whatTheDriverKnowsDecides()
    {
        QFETCH(PeerEcho, echo);
        QFETCH(QStringList, steps);
        ValueOrder order(echo);
        const QString tag = QStringLiteral("t");
        QString held;
        QList<quint64> write_origins;
        QList<quint64> write_stamps;
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0);
            QString rest = step.section(u' ', 1);
            if (verb == "write") {
                write_origins.append(order.written(tag, rest, QStringLiteral("s%1").arg(write_origins.size() + 1), 0));
                write_stamps.append(order.writeCount());
            } else if (verb == "answered") {
                order.writeAnswered(tag, write_stamps.at(rest.toInt() - 1));
            } else if (verb == "answeredAt") {
                order.writeAnsweredAt(tag, write_stamps.at(rest.section(u' ', 0, 0).toInt() - 1),
                                      rest.section(u' ', 1).toLongLong());
            } else if (verb == "returned") {
                order.writeReturned(tag);
            } else if (verb == "own") {
                held = rest;
                order.held(tag, ValueOrder::nextOrigin());
            } else if (verb == "waiting") {
                QCOMPARE(order.waitingEchoes(), rest.toLongLong());
            } else if (verb == "needed") {
                QVERIFY2(order.writeNeeded(tag, held, rest.section(u'=', 0, 0)) == (rest.section(u'=', 1) == "yes"),
                         qPrintable(step));
            } else {
                ValueOrder::Source source = ValueOrder::Source::Report;
                quint64 answered = 0;
                qint64 peer_time = 0;
                if (verb == "after") {
                    source = ValueOrder::Source::AfterWrites;
                } else if (verb == "stored") {
                    source = ValueOrder::Source::Stored;
                } else if (verb == "reportAt") {
                    peer_time = rest.section(u' ', 0, 0).toLongLong();
                    rest = rest.section(u' ', 1);
                } else if (verb == "answer") {
                    source = ValueOrder::Source::Answer;
                    answered = write_origins.at(rest.section(u' ', 0, 0).toInt() - 1);
                    rest = rest.section(u' ', 1);
                } else {
                    QCOMPARE(verb, QStringLiteral("report"));
                }
                const QString value = rest.section(u'=', 0, 0);
                const QString expected = rest.section(u'=', 1);
                const QString kind = expected.section(u' ', 0, 0);
                const int n = expected.section(u' ', 1).toInt();
                const ValueOrder::Verdict verdict = order.report(tag, held, value, source, answered, peer_time);
                const ValueOrder::Verdict::Kind expected_kind = kind == "same" ? ValueOrder::Verdict::Unchanged
                    : kind == "stale"                                          ? ValueOrder::Verdict::Stale
                                                                               : ValueOrder::Verdict::New;
                QVERIFY2(verdict.kind == expected_kind, qPrintable(step));
                QCOMPARE(verdict.sender, kind == "echo" ? QStringLiteral("s%1").arg(n) : QString());
                QCOMPARE(verdict.origin, n > 0 ? write_origins.at(n - 1) : quint64(0));
                if (verdict.kind == ValueOrder::Verdict::New) {
                    // The connection announces it: the tag takes it, at its place.
                    held = value;
                    order.held(tag, verdict.origin ? verdict.origin : ValueOrder::nextOrigin());
                }
            }
        }
    }

    void aWrittenValueIsNewestUntilTheTagTakesOneOfItsOwn_data()
    {
        QTest::addColumn<PeerEcho>("echo");
        QTest::addColumn<bool>("peerHoldsTheWrite");
        // A peer that never reports holds the written value as soon as it is written; the
        // others only once they report it.
        QTest::newRow("never") << PeerEcho::Never << true;
        QTest::newRow("answers") << PeerEcho::Answers << false;
        QTest::newRow("at once") << PeerEcho::AtOnce << false;
        QTest::newRow("stores") << PeerEcho::Stores << false;
        QTest::newRow("in order") << PeerEcho::InOrder << false;
        QTest::newRow("as reading") << PeerEcho::AsReading << false;
    }

    void aWrittenValueIsNewestUntilTheTagTakesOneOfItsOwn()
    {
        QFETCH(PeerEcho, echo);
        QFETCH(bool, peerHoldsTheWrite);
        ValueOrder order(echo);
        const quint64 before = ValueOrder::nextOrigin();
        const quint64 written = ValueOrder::nextOrigin();
        order.written("t", "a", "s", written);
        QVERIFY(order.overtaken("t", before));
        QVERIFY(!order.overtaken("t", written));
        QVERIFY(!order.overtaken("t", 0)); // no place: never overtaken
        QCOMPARE(order.peerHasTagValue("t"), peerHoldsTheWrite);
        order.held("t", ValueOrder::nextOrigin());
        QVERIFY(order.peerHasTagValue("t"));
        QVERIFY(order.overtaken("t", written));
    }
};

QTEST_GUILESS_MAIN(TestValueOrder)
#include "tst_value_order.moc"

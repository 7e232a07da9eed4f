// What a connection makes of its peer's reports, by how the peer reports writes: sequences of
// writes, values of the tag's own, waits and reports, and what each report is taken for.
#include <QtTest>

#include "ValueOrder.h"

Q_DECLARE_METATYPE(PeerEcho)

class TestValueOrder : public QObject
{
    Q_OBJECT

    // The steps of aBrokerReportingInOrder and aBrokerThatMarksWrites.
    static void runInOrder(const QStringList &steps, bool marked)
    {
        ValueOrder order(PeerEcho::InOrder);
        order.setMarked(marked);
        const QString tag = QStringLiteral("t");
        QString held = QStringLiteral("h");
        order.held(tag, ValueOrder::nextOrigin());
        QList<quint64> write_origins;
        QList<quint64> write_stamps;
        quint64 lastReportPlace = 0; // a place that arose just before the last report
        // What the connection does, as the steps say it; a step for another tag or with the
        // sender of another write than its place's says so.
        const auto describe = [&](const std::vector<ValueOrder::CatchUp> &steps_taken) -> QString {
            QStringList said;
            for (const ValueOrder::CatchUp &step : steps_taken) {
                const bool another = step.kind == ValueOrder::CatchUp::Take && step.provenance.sender.isEmpty();
                QString text = another                                    ? "another " + step.value
                    : step.kind == ValueOrder::CatchUp::Take   ? "take " + step.value
                    : step.kind == ValueOrder::CatchUp::Resend ? "resend " + step.value
                    : step.kind == ValueOrder::CatchUp::Skip   ? QStringLiteral("skip %1").arg(step.count)
                                                               : QStringLiteral("rewrite");
                const qsizetype n = write_origins.indexOf(step.provenance.origin) + 1;
                if (step.tag != tag
                    || (step.kind != ValueOrder::CatchUp::Rewrite && step.kind != ValueOrder::CatchUp::Skip && !another
                        && (step.provenance.sender != writeRecord(n).sender
                            || step.provenance.arrivedAtMs != writeRecord(n).arrivedAtMs)))
                    text += " of another write";
                if (step.kind == ValueOrder::CatchUp::Take) {
                    held = step.value;
                    order.held(tag, step.provenance.origin);
                }
                said.append(text);
            }
            return said.join(u',');
        };
        for (const QString &step : std::as_const(steps)) {
            const QString verb = step.section(u' ', 0, 0).section(u'=', 0, 0);
            const QString rest = step.section(u' ', 1, -1);
            if (verb == "write" || verb == "late") {
                // late: the value arose before the last report came (a value that waited to be written).
                const int n = int(write_origins.size()) + 1;
                ValueProvenance record = writeRecord(n);
                record.origin = verb == "late" ? ValueOrder::placeJustBefore(lastReportPlace) : 0;
                write_origins.append(order.written(tag, rest, record));
                write_stamps.append(order.writeCount());
            } else if (verb == "rewrite") {
                // The tag's value at its place, as the connection gives it again.
                write_origins.append(order.written(tag, held, ValueProvenance{order.heldOrigin(tag), "self", 0}));
                write_stamps.append(order.writeCount());
            } else if (verb == "skipped") {
                QCOMPARE(order.takeSkipped(), rest.toLongLong());
            } else if (verb == "remembered") {
                QCOMPARE(order.remembered(), rest.toLongLong());
            } else if (verb == "copy") {
                const QString value = rest.section(u'=', 0, 0);
                const ValueOrder::Verdict verdict = order.reportOfOutage(tag, held, value, 0);
                QCOMPARE(verdict.kind == ValueOrder::Verdict::New ? QStringLiteral("own")
                         : verdict.kind == ValueOrder::Verdict::Stale ? QStringLiteral("stale")
                                                                      : QStringLiteral("same"),
                         rest.section(u'=', 1));
                if (verdict.kind == ValueOrder::Verdict::New) {
                    held = value;
                    order.held(tag, ValueOrder::nextOrigin());
                }
            } else if (verb == "again") {
                // A value routed with the tag's text, not written: the tag holds it already.
                order.heldAgain(tag, ValueOrder::nextOrigin());
            } else if (verb == "own") {
                held = rest;
                order.held(tag, ValueOrder::nextOrigin());
            } else if (verb == "waiting") {
                QCOMPARE(order.waitingEchoes(), rest.toLongLong());
            } else if (verb == "proof") {
                const int n = rest.section(u'=', 0, 0).toInt();
                const std::vector<ValueOrder::CatchUp> caught = order.forgetWrittenUpTo(
                    n == 0 ? order.writeCount() : write_stamps.at(n - 1), [&](const QString &) { return held; });
                QCOMPARE(describe(caught), rest.section(u'=', 1));
            } else if (verb == "stuck") {
                QCOMPARE(describe(order.proofsUnanswered([&](const QString &) { return held; })),
                         step.section(u'=', 1));
            } else if (verb == "ask") {
                order.proofAsked();
            } else if (verb == "session") {
                QCOMPARE(order.sessionEnded(), step.section(u'=', 1).toLongLong());
                // The next session begins.
                order.setMarked(marked);
            } else if (verb == "reconnect") {
                QCOMPARE(describe(order.afterReconnect()), step.section(u'=', 1));
            } else {
                QCOMPARE(verb, QStringLiteral("report"));
                const QString reported = rest.section(u'=', 0, 0);
                const QString value = reported.section(u'#', 0, 0);
                const int mark = reported.section(u'#', 1).toInt();
                const QString outcome = rest.section(u'=', 1).section(u'>', 0, 0);
                const QString expected = outcome.section(u'-', 0, 0);
                const QString kind = expected.section(u' ', 0, 0);
                const int n = expected.section(u' ', 1).toInt();
                lastReportPlace = ValueOrder::nextOrigin();
                const ValueOrder::Verdict verdict = marked
                    ? order.reportMarked(tag, held, value, mark > 0 ? write_stamps.at(mark - 1) : 0)
                    : order.report(tag, held, value, ValueOrder::Source::Report);
                QCOMPARE(verdict.overtaken, outcome.section(u'-', 1).toLongLong());
                const ValueOrder::Verdict::Kind expected_kind = kind == "same" || kind == "held" || kind == "doubt"
                    ? ValueOrder::Verdict::Unchanged
                    : kind == "stale"                                          ? ValueOrder::Verdict::Stale
                                                                               : ValueOrder::Verdict::New;
                QVERIFY2(verdict.kind == expected_kind, qPrintable(step));
                // Another client's value, whatever became of it, and never an echo of ours nor a
                // report in doubt: a retained copy with its text is then no news.
                if (marked)
                    QVERIFY2(verdict.peersValue == (mark == 0), qPrintable(step));
                else if (kind == "own" || kind == "held")
                    QVERIFY2(verdict.peersValue, qPrintable(step));
                else if (kind == "echo" || kind == "doubt" || kind == "stale")
                    QVERIFY2(!verdict.peersValue, qPrintable(step));
                QCOMPARE(verdict.rewrite, expected.endsWith("rewrite"));
                QCOMPARE(verdict.echoed, kind == "echo" ? write_stamps.at(n - 1) : verdict.echoed);
                if (kind == "doubt")
                    QCOMPARE(verdict.echoed, quint64(0));
                if (verdict.kind == ValueOrder::Verdict::New) {
                    // An echo carries its write's whole record.
                    ValueProvenance record = n > 0 ? writeRecord(n) : ValueProvenance();
                    record.origin = n > 0 ? write_origins.at(n - 1) : 0;
                    QCOMPARE(verdict.provenance, record);
                    held = value;
                    order.held(tag, verdict.provenance.origin ? verdict.provenance.origin : ValueOrder::nextOrigin());
                }
                QCOMPARE(describe(verdict.steps), rest.section(u'>', 1));
            }
        }
    }

    // The record of write n as the steps make it (its place is taken when it is written).
    static ValueProvenance writeRecord(qsizetype n) { return ValueProvenance{0, QStringLiteral("s%1").arg(n), 1000 + n}; }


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
                order.written(tag, rest, ValueProvenance{origin, QStringLiteral("s%1").arg(write_origins.size()), 0});
            } else if (verb == "own") {
                order.held(tag, ValueOrder::nextOrigin());
            } else if (verb == "wait") {
                now += rest.toLongLong();
            } else if (verb == "speak") {
                for (qint64 spoken = 0; spoken < rest.toLongLong(); spoken += 1000) {
                    now += 1000;
                    order.peerHeard();
                }
            } else if (verb == "ask") {
                order.proofAsked();
            } else if (verb == "session") {
                QCOMPARE(order.sessionEnded(), step.section(u'=', 1).toLongLong());
            } else if (verb == "proof") {
                order.forgetWrittenUpTo(order.writeCount(), [](const QString &) { return QString(); });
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
                    QVERIFY2(report.provenance.sender.isEmpty(), qPrintable(step + " took it for the echo of " + report.provenance.sender));
                    QCOMPARE(report.provenance.origin, quint64(0));
                } else {
                    QCOMPARE(report.provenance.sender, QStringLiteral("s%1").arg(n));
                    QCOMPARE(report.provenance.origin, write_origins.at(n - 1));
                }
                QCOMPARE(report.stale, expected.startsWith("stale"));
            }
        }
    }

    void aBrokerReportingInOrder_data()
    {
        // A peer that reports every write in order (a broker), the tag's value kept as the
        // connection keeps it (it starts on "h"). steps, in order:
        //   "write X"       X written on behalf of sender "sN" (N: the write's number, from 1);
        //                   "late X": a value that arose before the last report came
        //   "own X"         the tag takes a value of its own, X
        //   "report X=V"    the peer reports X; V: "same" (nothing to announce), "own" (another
        //                   client's value), "echo N" (of write N, in its turn), "doubt N"
        //                   (taken for write N's echo, held back), "held" (another client's
        //                   value, held back), "stale" (the tag keeps its newer value), "stale
        //                   rewrite" (and gives it to the peer again); "-K" after V: K values
        //                   held back were older than the report (overtaken)
        //   "proof N"       the peer has passed every write up to N (0: every write so far);
        //                   "=S": what the connection does then, in order: "take X" (the tag
        //                   takes write X's value), "another X" (the tag takes X, another
        //                   client's value), "rewrite" (the peer is given the tag's value),
        //                   "skip K" (K values the order skipped)
        //   "ask"           a proof is asked of every write so far
        //   "stuck=S"       the peer answers no proof: what the connection does, as for a proof
        //   "session"       the session ends ("=K": letting K values go); "reconnect=S": what a
        //                   new one does once the peer's copies have come ("resend X", and as
        //                   a proof's)
        //   "waiting N"     N writes wait for their report
        QTest::addColumn<QStringList>("steps");

        // The broker handled the other clients' values before the writes: the writes arose
        // later, and the values are never handed on.
        QTest::newRow("two other clients' values with waiting writes' texts, rising")
            << QStringList{"write a", "write b", "write c",   "write d",        "report c=doubt 3", "report d=doubt 4",
                           "report a=echo 1-2", "report b=echo 2", "report c=echo 3", "report d=echo 4", "waiting 0"};
        QTest::newRow("two other clients' values with waiting writes' texts, falling")
            << QStringList{"write a", "write b", "write c", "write d", "report d=doubt 4", "report c=doubt 3",
                           "report a=echo 1-2", "report d=doubt 4", "proof 0=take d"};
        QTest::newRow("the write in doubt reported in its turn next")
            << QStringList{"write a", "write b", "report b=doubt 2", "report a=echo 1-1", "report b=echo 2"};
        QTest::newRow("a value of no write while in doubt")
            << QStringList{"write a", "write b", "write c", "report c=doubt 3", "report q=held", "report a=echo 1-2",
                           "report b=echo 2", "report c=echo 3"};
        QTest::newRow("another client's value with the tag's text while a write waits: before it")
            << QStringList{"write a", "report h=held", "report a=echo 1-1"};
        QTest::newRow("the echoes before it dropped: a proof leaves it the write's echo")
            << QStringList{"write a", "write b", "write c", "report b=doubt 2", "report c=doubt 3", "proof 0=take c",
                           "waiting 0", "report q=own"};
        // Its write waits beyond the proof: the broker handled it after the value.
        QTest::newRow("a proof of older writes only: the doubt was another client's older value")
            << QStringList{"write a", "write b", "write c", "report c=doubt 3", "proof 2=skip 1", "waiting 1",
                           "report c=echo 3", "waiting 0"};
        QTest::newRow("a write made after a proof not answered yet: in doubt in its turn")
            << QStringList{"write a", "ask", "write b", "report a=echo 1", "report b=doubt 2", "waiting 1",
                           "proof 1=skip 1", "waiting 1", "report b=echo 2", "waiting 0"};
        QTest::newRow("a write made before the proof asked: in its turn")
            << QStringList{"write a", "write b", "ask", "report a=echo 1", "report b=echo 2", "proof 2="};
        // No echo came after it: against the writes whose echoes were dropped, the value the
        // broker showed wins; the peer is given it again.
        QTest::newRow("a proof with another client's value held and no echo after it: kept")
            << QStringList{"write a", "report q=held", "proof 0=another q,rewrite", "waiting 0"};
        QTest::newRow("a proof with other clients' values held: kept in order")
            << QStringList{"write a", "report q=held", "report r=held", "proof 0=another q,another r,rewrite"};
        QTest::newRow("a proof with a value held, a write made after it: skipped")
            << QStringList{"write a", "report q=held", "write b", "proof 0=skip 1,take b"};
        QTest::newRow("a proof with a value held before a doubt that stays an echo: skipped")
            << QStringList{"write a", "write b", "report q=held", "report b=doubt 2", "proof 0=skip 1,take b"};
        QTest::newRow("a proof of a write whose echo did not come, a newer value held: rewritten")
            << QStringList{"write a", "write b", "report a=echo 1", "own x", "proof 0=rewrite"};
        QTest::newRow("a stale echo, then a proof gives the peer the tag's value")
            << QStringList{"write a", "write b", "own x", "report a=stale", "proof 0=rewrite"};
        // The report after the write may be another client's value, handled after it: the peer is
        // given the value again.
        QTest::newRow("a proof of a write whose echo did not come: the tag takes it")
            << QStringList{"write a", "write b", "report a=echo 1", "proof 0=take b,rewrite", "waiting 0"};
        QTest::newRow("a broker that answers no proof: a doubt taken for the echo, a value held kept")
            << QStringList{"write a", "write b", "write c", "report b=doubt 2", "report q=held", "stuck=take b,another q",
                           "waiting 3", "report a=stale", "proof 0=rewrite"};
        QTest::newRow("a proof with nothing missing does nothing")
            << QStringList{"write a", "report a=echo 1", "proof 0="};
        // The peer ends on the other client's value: giving it again would hand that client
        // its older value back once it moved on.
        QTest::newRow("a proof after another client's value that followed the last echo")
            << QStringList{"write a", "report a=echo 1", "report q=own", "proof 0=", "proof 0="};
        QTest::newRow("a proof after a held value overtaken: the peer's last report was the echo")
            << QStringList{"write a", "report q=held", "report a=echo 1-1", "proof 0="};
        QTest::newRow("an answer before the other client's value")
            << QStringList{"write a", "report a=echo 1", "proof 0=", "report q=own", "proof 0="};
        QTest::newRow("a counter that came round: a report before the first echo is another's")
            << QStringList{"write 1", "write 2", "write 1",   "write 2",          "report 2=doubt 2",
                           "report 1=echo 1-1", "report 2=echo 2", "report 1=echo 3", "report 2=echo 4", "waiting 0"};
        QTest::newRow("a counter that came round, its first echo dropped: nothing handed")
            << QStringList{"write 1", "write 2", "write 1", "write 2", "report 2=doubt 2", "report 1=echo 1-1",
                           "report 2=echo 2", "waiting 2", "proof 0="};
        QTest::newRow("another client's value with the tag's text, nothing waiting: nothing")
            << QStringList{"write a", "report a=echo 1", "report a=same"};
        QTest::newRow("the last stale echo asks for the tag's value again")
            << QStringList{"write a", "write b", "own x", "report a=stale", "report b=stale rewrite"};
        QTest::newRow("a session ends with writes waiting: the newest is sent once more")
            << QStringList{"write a", "write b", "report a=echo 1", "session", "waiting 0", "reconnect=resend b",
                           "reconnect="};
        QTest::newRow("a session ends with writes waiting, a newer value written since")
            << QStringList{"write a", "write b", "session", "write c", "reconnect="};
        QTest::newRow("a session ends with writes waiting, a newer value taken since")
            << QStringList{"write a", "session", "own x", "reconnect="};
        QTest::newRow("a session ends with writes waiting, a copy taken at the reconnect: nothing published")
            << QStringList{"write a", "write b", "session", "copy q=own", "reconnect="};
        QTest::newRow("a session ends with older writes waiting than the tag's value")
            << QStringList{"write a", "own x", "session", "reconnect=rewrite"};
        // Nothing after the reconnect shows otherwise: the value the broker showed is kept, and
        // the peer is given it again over the writes it may have handled.
        QTest::newRow("a session ends with a write in doubt: kept")
            << QStringList{"write a", "write b", "report b=doubt 2", "session", "reconnect=another b,rewrite",
                           "reconnect="};
        QTest::newRow("a session ends with another client's value held: kept")
            << QStringList{"write a", "report q=held", "session", "reconnect=another q,rewrite"};
        QTest::newRow("a session ends with two values held: the newest is kept")
            << QStringList{"write a", "report q=held", "report b=held", "session=1", "reconnect=another b,rewrite"};
        QTest::newRow("a session ends with a value held, a write made after it")
            << QStringList{"write a", "report q=held", "write b", "session", "reconnect=skip 1,resend b"};
        QTest::newRow("a session ends with a value held, a newer value written since")
            << QStringList{"write a", "report q=held", "session", "write c", "reconnect=skip 1"};
        QTest::newRow("a session ends with a value held, then a value written that arose before it")
            << QStringList{"write a", "report q=held", "late b", "session", "reconnect=skip 1,resend b"};
        QTest::newRow("a session ends with a value held, a report of the new session first")
            << QStringList{"write a", "report q=held", "session", "report r=own-1", "reconnect="};
        QTest::newRow("a proof after another client's value, the tag's value changed since: rewritten")
            << QStringList{"write a", "report a=echo 1", "report q=own", "own x", "proof 0=rewrite"};
        QTest::newRow("a session ends with writes waiting, the tag's value reported in the new one: news")
            << QStringList{"write a", "session", "report h=own", "reconnect="};
        QTest::newRow("two sessions end before the copies come")
            << QStringList{"write a", "report q=held", "session", "session", "reconnect=another q,rewrite"};
        QTest::newRow("a session ends with nothing waiting") << QStringList{"write a", "report a=echo 1", "session",
                                                                            "reconnect="};
    }

    void aBrokerReportingInOrder()
    {
        QFETCH(QStringList, steps);
        runInOrder(steps, false);
    }

    void aBrokerThatMarksWrites_data()
    {
        // As aBrokerReportingInOrder, the broker marking every write (MQTT 5); besides:
        //   "report X#N=V"  the peer reports X bearing the mark of write N (its echo); without a
        //                   mark a report is another client's value; ">S" after V: what the
        //                   connection does after the report, as for a proof
        //   "rewrite"       the tag's value is written again, at its place
        //   "skipped K"     K values held back were overtaken by the writes since last asked
        //   "remembered K"  K writes are remembered whose echoes may still come
        //   "copy X=V"      the peer's retained copy X at a new session's start (no order)
        //   "again"         a value routed with the tag's text, not written (held again)
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("an echo is its write's, whatever its text")
            << QStringList{"write a", "write a", "report a#2=echo 2", "remembered 0", "proof 0="};
        QTest::newRow("every echo in its turn, the older ones dropped")
            << QStringList{"write a", "write b", "write c", "report b#2=echo 2", "report c#3=echo 3", "proof 0="};
        QTest::newRow("an echo of ours is never another client's value, its earlier echoes dropped")
            << QStringList{"write a", "write b", "write c", "report c#3=echo 3", "session", "reconnect="};
        // The broker handled it before the write whose echo came after it.
        QTest::newRow("another client's value with a waiting write's text: overtaken by the echo after it")
            << QStringList{"write a", "write b", "report b=held", "report a#1=echo 1-1", "report b#2=echo 2",
                           "proof 0="};
        QTest::newRow("another client's value, nothing on its way: taken")
            << QStringList{"write a", "report a#1=echo 1", "report q=own", "proof 0="};
        QTest::newRow("another client's value with the tag's text, nothing on its way: nothing")
            << QStringList{"write a", "report a#1=echo 1", "report a=same"};
        QTest::newRow("two held: the newer overtakes the older")
            << QStringList{"write a", "report q=held", "report r=held-1", "proof 0=another r,rewrite"};
        // Against a write whose echo was dropped no order can be known: the value the broker
        // showed wins, and the broker is given it again.
        QTest::newRow("held, the echoes after it dropped: kept at the proof")
            << QStringList{"write a", "report q=held", "proof 0=another q,rewrite", "remembered 0"};
        QTest::newRow("held, a write made after it: overtaken at once")
            << QStringList{"write a", "report q=held", "write b", "skipped 1", "proof 0=take b"};
        QTest::newRow("held, a rewrite's echo after it: kept, the broker given it again")
            << QStringList{"own x", "rewrite", "report q=held", "report x#1=same>another q,rewrite", "proof 0="};
        // The writes behind a rewrite are no rewrites: the broker handled them after it.
        QTest::newRow("held behind a rewrite whose echo was dropped: the next write's echo overtakes it")
            << QStringList{"own x", "rewrite", "write m1", "write m0", "report o1=held", "report m1#2=echo 2-1",
                           "report o2=held", "report m0#3=echo 3-1", "proof 0="};
        // The answer came after the value: the broker handled the proof, then write b, after it.
        QTest::newRow("held, a write made after a proof answered after it, its echo dropped: overtaken")
            << QStringList{"write a", "ask", "write b", "report q=held", "proof 1=skip 1", "proof 0=take b"};
        QTest::newRow("a broker that answers no proof: a value held is kept, its write still waits")
            << QStringList{"write a", "report q=held", "stuck=another q,rewrite", "remembered 1", "report a#1=stale rewrite"};
        QTest::newRow("the newest write's echo dropped: the tag takes it at the proof")
            << QStringList{"write a", "write b", "report a#1=echo 1", "proof 0=take b"};
        QTest::newRow("the newest write's echo dropped, a newer value held: rewritten")
            << QStringList{"write a", "own x", "proof 0=rewrite"};
        QTest::newRow("a stale echo of the newest write: the peer is given the tag's value")
            << QStringList{"write a", "own x", "report a#1=stale rewrite"};
        QTest::newRow("a stale echo of an older write: the newer one is on its way")
            << QStringList{"write a", "write b", "own x", "report a#1=stale", "report b#2=stale rewrite"};
        QTest::newRow("what is remembered goes with the echoes and the proofs")
            << QStringList{"write a", "write b", "write c", "remembered 3", "report a#1=echo 1", "remembered 2",
                           "proof 2=", "remembered 1", "report c#3=echo 3", "remembered 0"};
        QTest::newRow("the session ends with a value held: kept at the reconnect")
            << QStringList{"write a", "report q=held", "session", "reconnect=another q,rewrite"};
        QTest::newRow("the session ends with a write on its way: sent once more")
            << QStringList{"write a", "write b", "report a#1=echo 1", "session", "remembered 0", "reconnect=resend b"};
        // The copy is what the broker keeps: given back, every subscriber would get it again.
        QTest::newRow("the session ends with a write on its way, a copy taken at the reconnect: nothing published")
            << QStringList{"write a", "session", "copy q=own", "reconnect="};
        QTest::newRow("the session ends with a write on its way, a copy with the tag's text: taken, nothing published")
            << QStringList{"write a", "session", "copy h=own", "reconnect="};
        // The broker's last message may be one the end lost: the routed value is given to it.
        QTest::newRow("the session ends with a write on its way, a copy taken, its text routed since: rewritten")
            << QStringList{"write a", "session", "copy q=own", "again", "reconnect=rewrite"};
        QTest::newRow("the session ends with a write on its way, a copy taken, a write since: that write settles it")
            << QStringList{"write a", "session", "copy q=own", "write b", "reconnect="};
        // The broker kept it before the session began: a write of the session came after it.
        QTest::newRow("a copy at the reconnect, a write of the new session made before it came: overtaken")
            << QStringList{"write a", "session", "write b", "copy q=same", "report b#2=echo 2", "reconnect="};
        QTest::newRow("a copy at the reconnect with the tag's text: nothing")
            << QStringList{"write a", "report a#1=echo 1", "session", "copy a=same", "reconnect="};
        QTest::newRow("the session ends with a value held, a report of the new session first")
            << QStringList{"write a", "report q=held", "session", "report r=own-1", "reconnect="};
    }

    void aBrokerThatMarksWrites()
    {
        QFETCH(QStringList, steps);
        runInOrder(steps, true);
    }


    void whatTheDriverKnowsDecides_data()
    {
        // steps, in order, on one tag whose value the test keeps as the connection does:
        //   "write X"       X written on behalf of sender "sN" (N: the write's number, from 1)
        //   "answered N"    the peer answered write N; "answeredAt N T": at T by its clock
        //   "returned"      the write call returned; "ended": the session ended
        //   "stored X"      the driver stored X (or lost it): it is no longer on its way
        //   "own X"         the tag takes a value of its own
        //   "needed X=Y"    whether X, routed to the tag, must be written (Y: yes or no)
        //   "report X=V"    the peer reports X; "after X=V": a reading asked after every
        //                   write was answered; "answer N X=V": the answer to write N;
        //                   "reportAt T X=V": the peer took X at T by its clock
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
        // The driver says of each write that it was stored, also after the session it was
        // written in ended (a commit found stored after a reconnect): it is on its way till then.
        QTest::newRow("stores: a write waits until it is stored, across the session's end")
            << PeerEcho::Stores << QStringList{"write a", "write b", "ended", "waiting 2", "needed b=no", "stored a",
                                               "waiting 1", "needed b=no", "stored b", "waiting 0", "needed b=yes"};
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
                write_origins.append(order.written(tag, rest, ValueProvenance{0, QStringLiteral("s%1").arg(write_origins.size() + 1), 0}));
                write_stamps.append(order.writeCount());
            } else if (verb == "answered") {
                order.writeAnswered(tag, write_stamps.at(rest.toInt() - 1));
            } else if (verb == "answeredAt") {
                order.writeAnsweredAt(tag, write_stamps.at(rest.section(u' ', 0, 0).toInt() - 1),
                                      rest.section(u' ', 1).toLongLong());
            } else if (verb == "returned") {
                order.writeReturned(tag);
            } else if (verb == "ended") {
                order.sessionEnded();
            } else if (verb == "stored") {
                order.takeEcho(tag, rest);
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
                QCOMPARE(verdict.provenance.sender, kind == "echo" ? QStringLiteral("s%1").arg(n) : QString());
                QCOMPARE(verdict.provenance.origin, n > 0 ? write_origins.at(n - 1) : quint64(0));
                if (verdict.kind == ValueOrder::Verdict::New) {
                    // The connection announces it: the tag takes it, at its place.
                    held = value;
                    order.held(tag, verdict.provenance.origin ? verdict.provenance.origin : ValueOrder::nextOrigin());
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
        order.written("t", "a", ValueProvenance{written, "s", 0});
        QVERIFY(order.overtaken("t", before));
        QVERIFY(!order.overtaken("t", written));
        QVERIFY(!order.overtaken("t", 0)); // no place: never overtaken
        QCOMPARE(order.peerHasTagValue("t"), peerHoldsTheWrite);
        order.held("t", ValueOrder::nextOrigin());
        QVERIFY(order.peerHasTagValue("t"));
        QVERIFY(order.overtaken("t", written));
        // A value that arose earlier, written later (routed late), leaves the newest place.
        const quint64 newest = order.newestOrigin("t");
        order.written("t", "b", ValueProvenance{before, "s", 0});
        QCOMPARE(order.newestOrigin("t"), newest);
        QVERIFY(order.overtaken("t", written));
    }
};

QTEST_GUILESS_MAIN(TestValueOrder)
#include "tst_value_order.moc"

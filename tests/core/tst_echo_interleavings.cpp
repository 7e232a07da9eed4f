// Seeded random interleavings of a broker's echoes of one MQTT tag linked both ways with a
// register, some dropped, with other clients' values, proofs, stalls, counters that come
// round, session ends and retained copies (see EchoInterleavings for what each run checks),
// each seed against a broker that marks its echoes (MQTT 5) and one that does not (3.1.1):
// a fixed list of seeds, and as many
// random ones besides as QF_ECHO_INTERLEAVINGS says (200 unless set). A failure names its
// seed, and QF_ECHO_TRACE=<seed> runs that one alone, showing every event;
// bench_echo_interleavings runs many more.
#include <QRandomGenerator>
#include <QtTest>

#include "EchoInterleavings.h"

class TestEchoInterleavings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyRunHolds()
    {
        using EchoInterleavings::Broker;
        if (qEnvironmentVariableIsSet("QF_ECHO_TRACE")) {
            // "<seed>" runs both brokers; "<seed>:5" or "<seed>:311" one of them.
            const QString wanted = qEnvironmentVariable("QF_ECHO_TRACE");
            for (const Broker broker : {Broker::Text, Broker::Marked}) {
                const QString kind = wanted.section(u':', 1);
                if (!kind.isEmpty() && kind != (broker == Broker::Marked ? "5" : "311"))
                    continue;
                QStringList trace;
                const EchoInterleavings::Outcome outcome =
                    EchoInterleavings::run(wanted.section(u':', 0, 0).toULongLong(), broker, &trace);
                qInfo("%s", qPrintable(EchoInterleavings::brokerName(broker)));
                for (const QString &line : std::as_const(trace))
                    qInfo("%s", qPrintable(line));
                QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
            }
            return;
        }
        // Seeds 1 ... 400, and rare ones that caught faults the others let through: a session's
        // end keeping the oldest value held, a value kept at a session's end not given to the
        // broker again; a value held behind a rewrite kept over the newer writes behind it
        // (762529); a copy retained with the tag's own text (505349, 576773); a copy retained
        // while connected and not delivered before the cut (712093).
        const QList<quint64> rare{5049, 9469, 19037, 28869, 762529, 505349, 576773, 712093};
        QList<quint64> seeds = rare;
        for (quint64 seed = 1; seed <= 400; ++seed)
            seeds.append(seed);
        const int more = qEnvironmentVariableIsSet("QF_ECHO_INTERLEAVINGS")
            ? qEnvironmentVariableIntValue("QF_ECHO_INTERLEAVINGS")
            : 200;
        for (int i = 0; i < more; ++i)
            seeds.append(QRandomGenerator::global()->generate64() >> 1);
        QStringList failures;
        int ambiguous = 0;
        for (const quint64 seed : std::as_const(seeds)) {
            for (const Broker broker : {Broker::Text, Broker::Marked}) {
                const EchoInterleavings::Outcome outcome = EchoInterleavings::run(seed, broker);
                ambiguous += outcome.ambiguous ? 1 : 0;
                if (!outcome.failure.isEmpty())
                    failures.append(QStringLiteral("seed %1 (%2, %3): %4")
                                        .arg(seed)
                                        .arg(EchoInterleavings::brokerName(broker),
                                             EchoInterleavings::kindName(outcome.kind), outcome.failure));
            }
        }
        // The rare seeds also as they ran when they were found: without the last stretch's cut.
        for (const quint64 seed : rare) {
            for (const Broker broker : {Broker::Text, Broker::Marked}) {
                const EchoInterleavings::Outcome outcome = EchoInterleavings::run(seed, broker, nullptr, false);
                if (!outcome.failure.isEmpty())
                    failures.append(QStringLiteral("seed %1 (%2, %3, no last cut): %4")
                                        .arg(seed)
                                        .arg(EchoInterleavings::brokerName(broker),
                                             EchoInterleavings::kindName(outcome.kind), outcome.failure));
            }
        }
        qInfo("%lld runs, %d of them with more than one truth", qlonglong(2 * (seeds.size() + rare.size())), ambiguous);
        QVERIFY2(failures.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 runs failed:\n").arg(failures.size()).arg(2 * (seeds.size() + rare.size()))
                            + failures.mid(0, 20).join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestEchoInterleavings)
#include "tst_echo_interleavings.moc"

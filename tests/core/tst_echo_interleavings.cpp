// Seeded random interleavings of a broker's echoes of one MQTT tag linked both ways with a
// register, some dropped, with other clients' values, proofs, stalls, counters that come
// round, session ends and retained copies (see EchoInterleavings for what each run checks):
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
        if (qEnvironmentVariableIsSet("QF_ECHO_TRACE")) {
            QStringList trace;
            const EchoInterleavings::Outcome outcome =
                EchoInterleavings::run(qEnvironmentVariable("QF_ECHO_TRACE").toULongLong(), &trace);
            for (const QString &line : std::as_const(trace))
                qInfo("%s", qPrintable(line));
            QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
            return;
        }
        // Seeds 1 ... 400, and rare ones that caught faults the others let through (a session's
        // end keeping the oldest value held, a value kept at a session's end not given to the
        // broker again).
        QList<quint64> seeds{5049, 9469, 19037, 28869};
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
            const EchoInterleavings::Outcome outcome = EchoInterleavings::run(seed);
            ambiguous += outcome.ambiguous ? 1 : 0;
            if (!outcome.failure.isEmpty())
                failures.append(QStringLiteral("seed %1 (%2): %3")
                                    .arg(seed)
                                    .arg(EchoInterleavings::kindName(outcome.kind), outcome.failure));
        }
        qInfo("%lld runs, %d of them with more than one truth", qlonglong(seeds.size()), ambiguous);
        QVERIFY2(failures.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 runs failed:\n").arg(failures.size()).arg(seeds.size())
                            + failures.mid(0, 20).join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestEchoInterleavings)
#include "tst_echo_interleavings.moc"

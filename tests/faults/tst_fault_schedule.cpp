// The fault schedule is a pure function of its seed, keeps the lasting faults of one peer
// apart, every step within the flow, and over many seeds reaches every fault of every peer, both servers,
// small buffers and every way a register's values go.
#include <QSet>
#include <QtTest>

#include "FaultSchedule.h"

// Lets Values serve as a QTest data column for QFETCH.
Q_DECLARE_METATYPE(FaultSchedule::Values)

class TestFaultSchedule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameSeedSameSchedule()
    {
        // The last seed does not fit in 32 bits.
        for (quint64 seed : {1ull, 2ull, 77ull, 123456789012ull}) {
            const FaultSchedule a = FaultSchedule::make(seed);
            const FaultSchedule b = FaultSchedule::make(seed);
            QCOMPARE(a.steps, b.steps);
            QCOMPARE(a.describe(), b.describe());
        }
        // Two nearby seeds must also give different schedules, or the seed would not matter.
        QVERIFY(FaultSchedule::make(1).describe() != FaultSchedule::make(2).describe());
    }

    // What a seed draws besides its faults comes from streams of its own: a failing seed
    // found once still replays the faults it failed with.
    void oldSeedsKeepTheirFaults()
    {
        // Pins the exact fault lines of seed 1002 and its buffer size. Each line is looked up on
        // its own, so other lines may appear around them.
        const FaultSchedule schedule = FaultSchedule::make(1002);
        const QStringList lines = schedule.describe();
        for (const char *fault :
             {"2176 ms: register r1 burst of 15", "4889 ms: OPC UA socket cut for 3269 ms", "6018 ms: program stopped for 1731 ms",
              "8422 ms: register r2 slow for 1133 ms", "10784 ms: OPC UA slow for 1988 ms",
              "11117 ms: register r1 socket cut for 785 ms",
              "close: another client publishes a waiting text last, the broker socket cut 112 ms after"})
            QVERIFY2(lines.contains(fault), qPrintable(fault));
        QCOMPARE(schedule.bufferSize, 139);
    }

    void stepsFitTheFlowAndNeverOverlapOnAPeer()
    {
        for (quint64 seed = 1; seed <= 2000; ++seed) {
            const FaultSchedule schedule = FaultSchedule::make(seed);
            QVERIFY(!schedule.steps.isEmpty());
            // Holds, per peer, the earliest moment its next fault may start; a peer not seen yet
            // is free from 0.
            QHash<int, int> free_from;
            int previous = 0;
            for (const FaultSchedule::Step &step : schedule.steps) {
                // Steps come sorted by start; a failure prints the whole schedule.
                QVERIFY2(step.atMs >= previous, qPrintable(schedule.describe().join(u'\n')));
                previous = step.atMs;
                // Every step starts strictly inside the flow, never at 0 or at flowMs.
                QVERIFY(step.atMs > 0 && step.atMs < schedule.flowMs);
                if (step.fault == FaultSchedule::Fault::Burst)
                    QVERIFY(step.count > 0);
                // Values come at any moment; faults of one peer one after the other.
                if (step.fault == FaultSchedule::Fault::Burst || step.fault == FaultSchedule::Fault::OutsideValue)
                    continue;
                // Example: a peer's hang at 3000 ms lasting 800 ms leaves the peer free from 3800
                // ms, so its next fault may start at 3800 but not at 3799. A fault without length
                // frees the peer at its own start.
                QVERIFY2(step.atMs >= free_from.value(int(step.peer)), qPrintable(schedule.describe().join(u'\n')));
                free_from[int(step.peer)] = step.atMs + step.durationMs;
                // Faults that last have a length; the others none.
                const bool lasts = step.fault == FaultSchedule::Fault::Stop || step.fault == FaultSchedule::Fault::Kill
                    || step.fault == FaultSchedule::Fault::Hang || step.fault == FaultSchedule::Fault::SocketCut
                    || step.fault == FaultSchedule::Fault::CommitHeld
                    || step.fault == FaultSchedule::Fault::CommitHeldAndSessionEnded
                    || step.fault == FaultSchedule::Fault::Slow || step.fault == FaultSchedule::Fault::Lossy
                    || step.fault == FaultSchedule::Fault::Refuse;
                // Checked both ways: each lasting kind has a positive duration, and every other
                // kind has none.
                QCOMPARE(step.durationMs > 0, lasts);
            }
        }
    }

    void registerValues_data()
    {
        QTest::addColumn<FaultSchedule::Values>("values");
        // The row lists textOf for n = 1 to 11, so textOf counts from 1.
        QTest::addColumn<QList<int>>("first"); // values 1 to 11
        QTest::newRow("counting") << FaultSchedule::Values::Counting << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        QTest::newRow("toggling") << FaultSchedule::Values::Toggle << QList<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
        QTest::newRow("states")
            << FaultSchedule::Values::States << QList<int>{200, 300, 400, 100, 300, 400, 100, 200, 300, 100, 200};
    }
    // Texts come back (save counting), never twice in a row, and fit a holding register.
    void registerValues()
    {
        QFETCH(FaultSchedule::Values, values);
        QFETCH(QList<int>, first);
        QList<int> texts;
        for (int n = 1; n <= first.size(); ++n)
            texts << FaultSchedule::textOf(values, n);
        QCOMPARE(texts, first);
        // Past the listed values, n up to 4999 checks that no text equals the one before and that
        // all texts lie in 0 to 29999.
        for (int n = 2; n < 5000; ++n) {
            QVERIFY(FaultSchedule::textOf(values, n) != FaultSchedule::textOf(values, n - 1));
            QVERIFY(FaultSchedule::textOf(values, n) >= 0 && FaultSchedule::textOf(values, n) < 30000);
        }
    }

    // Each topology besides the first two chains: drawn by the seed given (which the suite
    // runs, or which shows it), by some seeds and not all, and told by describe().
    void drawsTopologies_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<quint64>("seed");
        QTest::newRow("fan-out to REST and raw TCP")
            << "r1's values fan out to a REST service and a raw TCP peer too" << quint64(238);
        QTest::newRow("the program's own servers")
            << "r1's values go to the program's own Modbus TCP and OPC UA servers too" << quint64(296);
        QTest::newRow("a broker that persists")
            << "the broker keeps its retained copies and sessions across a restart" << quint64(176);
        QTest::newRow("OPC UA as a source")
            << "values set at the OPC UA server's node go to an SQL table of their own" << quint64(344);
    }
    void drawsTopologies()
    {
        QFETCH(QString, line);
        QFETCH(quint64, seed);
        // The failure message is the seed's whole description.
        QVERIFY2(FaultSchedule::make(seed).describe().contains(line), qPrintable(FaultSchedule::make(seed).describe().join(u'\n')));
        int drawn = 0;
        // Counts the seeds from 1 to 500 that draw the line. The count must be more than 50 and
        // fewer than 250, that is, between 10% and 50% of the seeds.
        for (quint64 other = 1; other <= 500; ++other)
            drawn += FaultSchedule::make(other).describe().contains(line) ? 1 : 0;
        QVERIFY2(drawn > 50 && drawn < 250, qPrintable(QString::number(drawn)));
    }

    // A broker that persists is stopped or killed after a retained value of another client.
    void aBrokerThatPersistsRestartsAfterARetainedValue()
    {
        int stopped = 0;
        int killed = 0;
        for (quint64 seed = 1; seed <= 500; ++seed) {
            const FaultSchedule schedule = FaultSchedule::make(seed);
            // Only schedules whose broker persists are checked.
            if (!schedule.brokerPersists)
                continue;
            int retained_at = -1;
            bool restarted = false;
            for (const FaultSchedule::Step &step : schedule.steps) {
                if (step.peer != FaultSchedule::Peer::Broker)
                    continue;
                // Marks the first retained outside value at the broker; later retained values
                // change nothing.
                if (step.fault == FaultSchedule::Fault::OutsideValue && step.retained && retained_at < 0)
                    retained_at = step.atMs;
                // Counts a broker stop or kill strictly after that moment; one before it, or at
                // the same ms, does not count.
                if ((step.fault == FaultSchedule::Fault::Stop || step.fault == FaultSchedule::Fault::Kill)
                    && retained_at >= 0 && step.atMs > retained_at) {
                    restarted = true;
                    (step.fault == FaultSchedule::Fault::Stop ? stopped : killed) += 1;
                }
            }
            // Every persisting schedule needs at least one such restart.
            QVERIFY2(restarted, qPrintable(schedule.describe().join(u'\n')));
        }
        // Across all 500 seeds, both kinds of restart must occur more than 10 times.
        QVERIFY(stopped > 10 && killed > 10);
    }

    void manySeedsReachEveryFault()
    {
        QSet<QString> seen;
        // Counters over 500 seeds, checked against ranges at the end.
        int maria = 0;
        int closing_cut = 0;
        int small_buffers = 0;
        for (quint64 seed = 1; seed <= 500; ++seed) {
            const FaultSchedule schedule = FaultSchedule::make(seed);
            maria += schedule.mariaDb ? 1 : 0;
            small_buffers += schedule.bufferSize < 200 ? 1 : 0;
            // A closing cut counts only when closeWithOutside is set and closeCutMs is 0 or more.
            closing_cut += schedule.closeWithOutside && schedule.closeCutMs >= 0 ? 1 : 0;
            // Each register's way of giving values is recorded by name.
            for (const FaultSchedule::Values values : schedule.values)
                seen.insert(QStringLiteral("values ") + FaultSchedule::valuesName(values));
            if (schedule.fanOut)
                seen.insert(QStringLiteral("fan-out"));
            for (const FaultSchedule::Step &step : schedule.steps) {
                // Names join peer and fault, as in "SQL commit held", which is how the wanted list
                // below is written.
                seen.insert(FaultSchedule::peerName(step.peer) + u' ' + FaultSchedule::faultName(step.fault));
                if (step.fault == FaultSchedule::Fault::OutsideValue)
                    seen.insert(QStringLiteral("outside ") + FaultSchedule::outsideName(step.outside)
                                + (step.retained ? QStringLiteral(" retained") : QString()));
            }
        }
        // Every name here must be reached by at least one of the 500 seeds; a missing one is
        // printed.
        const QStringList wanted{"register hung", "register socket cut", "register burst", "SQL stopped", "SQL killed",
                                 "SQL hung", "SQL restarted quickly", "SQL socket cut", "SQL commit held",
                                 "SQL commit held, session ended", "SQL session ended", "OPC UA hung",
                                 "OPC UA socket cut", "broker killed", "broker hung", "broker restarted quickly",
                                 "broker socket cut", "broker burst", "broker stopped", "outside new", "outside waiting",
                                 "outside confirmed", "outside old", "outside waiting retained", "outside new retained",
                                 "program killed", "program stopped", "register killed", "OPC UA killed",
                                 "register slow", "SQL slow", "OPC UA slow", "broker slow",
                                 "register losing what the program sends", "SQL losing what the program sends",
                                 "OPC UA losing what the program sends", "broker losing what the program sends",
                                 "values counting", "values toggling", "values stepping through states", "fan-out",
                                 "REST service hung", "REST service stopped", "REST service refusing",
                                 "REST service socket cut", "REST service slow", "TCP peer stopped", "TCP peer socket cut",
                                 "TCP peer slow", "TCP peer losing what the program sends"};
        for (const QString &fault : wanted)
            QVERIFY2(seen.contains(fault), qPrintable(fault));
        // Schedules with mariaDb set must number strictly between 150 and 350 of the 500.
        QVERIFY(maria > 150 && maria < 350);
        // More than 50 seeds must end with a closing cut.
        QVERIFY(closing_cut > 50);
        // Buffers under 200 must occur in strictly between 50 and 250 of the seeds.
        QVERIFY(small_buffers > 50 && small_buffers < 250);
    }
};

// The runner needs no GUI: a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestFaultSchedule)
#include "tst_fault_schedule.moc"

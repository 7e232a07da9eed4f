// Many seeded fault schedules over the headless program and real peers (see FaultRig in
// tests/faults): each seed's schedule runs and its ends' histories are checked.
//   bench_fault_schedules [--count N] [--first SEED] [--seeds S,S,...] [--trace] [--describe]
//                         [--program PATH]
// (10 schedules from seed 1 unless given). Prints a line per schedule (passed, failed with its
// broken promises, or not run and why), then how many ran, failed and were not run, and the
// failing seeds; each replays its schedule exactly with --seeds, or in the suite's test with
// QF_FAULT_SEEDS. --describe prints the schedules without running them. Exits 1 when one
// failed, 2 when none ran (a peer missing: the line names where it was looked for).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include "FaultRig.h"
#include "HeadlessProgram.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("count"), QStringLiteral("Schedules to run."), QStringLiteral("N"), "10"});
    parser.addOption({QStringLiteral("first"), QStringLiteral("The first seed."), QStringLiteral("SEED"), "1"});
    parser.addOption({QStringLiteral("seeds"), QStringLiteral("These seeds only."), QStringLiteral("S,S,...")});
    parser.addOption({QStringLiteral("trace"), QStringLiteral("Print every run's schedule and histories.")});
    parser.addOption({QStringLiteral("describe"), QStringLiteral("Print the schedules only.")});
    Bench::addProgramOption(parser);
    parser.process(app);
    QList<quint64> seeds;
    if (parser.isSet("seeds")) {
        for (const QString &seed : parser.value("seeds").split(u',', Qt::SkipEmptyParts))
            seeds << seed.trimmed().toULongLong();
    } else {
        const quint64 first = parser.value("first").toULongLong();
        for (quint64 i = 0; i < parser.value("count").toULongLong(); ++i)
            seeds << first + i;
    }
    QTextStream out(stdout);
    if (parser.isSet("describe")) {
        for (const quint64 seed : std::as_const(seeds))
            out << FaultSchedule::make(seed).describe().join(QStringLiteral("\n  ")) << Qt::endl;
        return 0;
    }
    const QString program = parser.isSet("program") ? parser.value("program") : HeadlessProgram::builtProgram();
    FaultRig rig(program);
    QList<quint64> failed;
    QStringList not_run;
    qint64 values = 0;
    QElapsedTimer clock;
    clock.start();
    for (const quint64 seed : std::as_const(seeds)) {
        QElapsedTimer one;
        one.start();
        const FaultRig::Outcome outcome = rig.run(FaultSchedule::make(seed));
        values += outcome.values;
        if (parser.isSet("trace") || !outcome.failures.isEmpty()) {
            for (const QString &line : outcome.trace)
                out << "  " << line << Qt::endl;
        }
        if (!outcome.notRun.isEmpty()) {
            not_run << QStringLiteral("%1 (%2)").arg(seed).arg(outcome.notRun);
            out << "seed " << seed << ": not run: " << outcome.notRun << Qt::endl;
        } else if (!outcome.failures.isEmpty()) {
            failed << seed;
            out << "seed " << seed << ": FAILED in " << one.elapsed() / 1000 << " s" << Qt::endl;
            for (const QString &failure : outcome.failures)
                out << "    " << failure << Qt::endl;
        } else {
            out << "seed " << seed << ": passed in " << one.elapsed() / 1000 << " s" << Qt::endl;
        }
    }
    QStringList failed_text;
    for (const quint64 seed : std::as_const(failed))
        failed_text << QString::number(seed);
    out << "schedules " << seeds.size() << ", ran " << seeds.size() - not_run.size() << ", failed " << failed.size()
        << ", not run " << not_run.size() << "; values " << values << "; " << clock.elapsed() / 1000 << " s"
        << Qt::endl;
    out << "failing seeds: " << (failed_text.isEmpty() ? QStringLiteral("none") : failed_text.join(u',')) << Qt::endl;
    if (!not_run.isEmpty())
        out << "not run: " << not_run.join(QStringLiteral("; ")) << Qt::endl;
    if (!seeds.isEmpty() && not_run.size() == seeds.size()) {
        out << "no schedule ran" << Qt::endl;
        return 2;
    }
    return failed.isEmpty() ? 0 : 1;
}

// Many more seeds of the echo interleavings than the suite runs (see EchoInterleavings):
//   bench_echo_interleavings [cases] [first seed] [5 | 311]
// (100,000 cases from seed 1 unless given, each against both kinds of broker unless one is
// named: 5 marks its echoes, 311 does not). Prints the cases of each kind, how many of the
// reports admitted more than one truth (and how many of those ended on no value one of them
// ends on), the sessions ended and what their ends kept, the time taken, and every failure
// with its seed;
// exits 1 when one failed.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <array>

#include "EchoInterleavings.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint64 cases = args.size() > 1 ? args.at(1).toULongLong() : 100000;
    const quint64 first = args.size() > 2 ? args.at(2).toULongLong() : 1;
    const QString only = args.size() > 3 ? args.at(3) : QString();
    QList<EchoInterleavings::Broker> brokers;
    if (only != "311")
        brokers.append(EchoInterleavings::Broker::Marked);
    if (only != "5")
        brokers.append(EchoInterleavings::Broker::Text);
    QTextStream out(stdout);
    std::array<quint64, 4> of_kind{};
    quint64 ambiguous = 0;
    quint64 unreachable = 0;
    quint64 failed = 0;
    quint64 writes = 0;
    quint64 reports = 0;
    quint64 dropped = 0;
    quint64 handed = 0;
    quint64 session_ends = 0;
    quint64 copies = 0;
    quint64 kept_echoes = 0;
    quint64 kept_at_ends = 0;
    quint64 skipped_at_ends = 0;
    quint64 apart = 0;
    quint64 copy_over_unseen = 0;
    QElapsedTimer timer;
    timer.start();
    for (quint64 seed = first; seed < first + cases; ++seed) {
        for (const EchoInterleavings::Broker broker : std::as_const(brokers)) {
            const EchoInterleavings::Outcome outcome = EchoInterleavings::run(seed, broker);
            ++of_kind[size_t(outcome.kind)];
            ambiguous += outcome.ambiguous ? 1 : 0;
            unreachable += outcome.unreachable ? 1 : 0;
            writes += quint64(outcome.writes);
            reports += quint64(outcome.reports);
            dropped += quint64(outcome.dropped);
            handed += quint64(outcome.handed);
            session_ends += quint64(outcome.sessionEnds);
            copies += quint64(outcome.copies);
            kept_echoes += quint64(outcome.keptEchoes);
            kept_at_ends += quint64(outcome.keptAtEnds);
            skipped_at_ends += quint64(outcome.skippedAtEnds);
            apart += outcome.apart ? 1 : 0;
            copy_over_unseen += outcome.copyOverUnseen ? 1 : 0;
            if (!outcome.failure.isEmpty()) {
                ++failed;
                out << "seed " << seed << " (" << EchoInterleavings::brokerName(broker) << ", "
                    << EchoInterleavings::kindName(outcome.kind) << "): " << outcome.failure << Qt::endl;
            }
        }
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    out << "cases " << cases << " from seed " << first << ": clear " << of_kind[0] << ", drops " << of_kind[1]
        << ", look-alikes " << of_kind[2] << ", mixed " << of_kind[3] << "; more than one truth " << ambiguous
        << ", of those ending on no value an explanation ends on " << unreachable << Qt::endl;
    out << "writes " << writes << ", reports " << reports << ", echoes dropped " << dropped
        << ", values handed to the register " << handed << Qt::endl;
    out << "session ends " << session_ends << ", retained copies taken at a reconnect " << copies
        << ", values held at a session's end kept at the reconnect " << kept_at_ends << " and let go "
        << skipped_at_ends << ", reports kept so that were echoes of ours " << kept_echoes
        << "; broker on a dropped echo's write another report was taken for " << apart
        << ", on a write whose echo was lost with its session, after the copy taken " << copy_over_unseen << Qt::endl;
    out << "failed " << failed << "; " << seconds << " s, " << (seconds > 0 ? double(cases) / seconds : 0.0)
        << " cases/s" << Qt::endl;
    return failed == 0 ? 0 : 1;
}

// Throughput of the log service to disk and the time a caller spends in a log call.
//
//   bench_logs [--events N] [--threads K] [--rate R]
//
// Phase 1 offers R events/s (default 100000) for N events (default 300000) spread over K
// threads (default 2) and reports the caller's time per call. Phase 2 offers N events as fast
// as the K threads can and reports events per second until flushAndStop has put every one of
// them on disk. Runs in a temporary data folder; figures are printed, never checked.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "LogManager.h"
#include "LogWriterWorker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Event number n takes the protocol and tag names at n % 8, so the calls cycle over eight fixed
// name pairs; event 13, for example, uses "PLC5" and "Register5".
constexpr int kConnections = 8;

// Built once in main before any producer starts; the producer threads share it by reference and
// only read it.
struct Names
{
    QStringList protocols;
    QStringList tags;
    Names()
    {
        for (int i = 0; i < kConnections; ++i) {
            protocols.append(QStringLiteral("PLC%1").arg(i));
            tags.append(QStringLiteral("Register%1").arg(i));
        }
    }
};

// Runs count calls on one thread, starting call i at start + i * interval (interval zero:
// back to back), and stores the nanoseconds each call took.
void produce(const Names &names, int first, int count, std::chrono::nanoseconds interval, Clock::time_point start,
             std::vector<qint64> &costs)
{
    // Every producer thread calls into this one shared instance. The strings below are built once,
    // before the loop, so their construction is not part of any timed call.
    LogManager &logs = LogManager::instance();
    const QString type = QStringLiteral("MODBUS_TCP_CLIENT");
    const QString message = QStringLiteral("Read failed");
    const QString code = QStringLiteral("5");
    const QString details = QStringLiteral("Timeout");
    for (int i = 0; i < count; ++i) {
        // The due time is computed from start, not from the previous call, so a late call does not
        // push later calls back. The busy-wait happens before the clock is read, so waiting is
        // never counted as cost.
        if (interval.count() > 0) {
            const Clock::time_point due = start + interval * i;
            while (Clock::now() < due) {
            }
        }
        // n numbers the event across all threads and both phases. Even numbers call
        // logTagValueChanged with n as the value, and odd numbers call logError; event 150003, for
        // example, is a logError call.
        const int n = first + i;
        const QString &protocol = names.protocols.at(n % kConnections);
        // Only the log call itself lies between the two clock readings.
        const Clock::time_point before = Clock::now();
        if (n % 2 == 0)
            logs.logTagValueChanged(protocol, type, names.tags.at(n % kConnections), n);
        else
            logs.logError(protocol, type, message, code, details);
        // The caller sizes costs to count entries beforehand, so this write never allocates inside
        // the loop.
        costs[size_t(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
    }
}

// seconds is wall time from the common planned start. The costs are split by which call produced
// them.
struct Run
{
    double seconds = 0;
    std::vector<qint64> tagCosts;   // logTagValueChanged, sorted
    std::vector<qint64> errorCosts; // logError, sorted
};

Run runProducers(const Names &names, int events, int threads, double rate, int first)
{
    // main rounds events to a multiple of threads, so no event is dropped here; 300000 events over
    // 2 threads gives 150000 per thread.
    const int perThread = events / threads;
    // Each thread writes only its own vector, so the threads need no locking.
    std::vector<std::vector<qint64>> costs(static_cast<size_t>(threads), std::vector<qint64>(static_cast<size_t>(perThread)));
    // Each thread calls once every threads / rate seconds, so together they offer rate calls per
    // second. With 100000/s on 2 threads that is 20000 ns per thread. A rate of 0 or below means
    // back to back, which is what phase 2 passes.
    const auto interval = rate > 0 ? std::chrono::nanoseconds(qint64(1e9 * threads / rate)) : std::chrono::nanoseconds(0);
    // The 20 ms lead leaves room to create and start the threads before the first call is due.
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        // Thread t begins t / threads of an interval late. With 2 threads at 20000 ns, thread 1
        // starts 10000 ns after thread 0, so the combined calls are 10000 ns apart.
        const Clock::time_point offset = start + interval * t / threads;
        // names, interval and costs are captured by reference. The wait loop below joins every
        // thread before they go out of scope.
        workers.append(QThread::create([&, t, offset] {
            produce(names, first + t * perThread, perThread, interval, offset, costs[size_t(t)]);
        }));
        workers.last()->start();
    }
    for (QThread *worker : workers) {
        worker->wait();
        delete worker;
    }
    Run run;
    // The time is measured from the planned start, so the 20 ms lead is not counted.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            // The same parity rule as in produce, applied to the same global event number, so each
            // cost goes into the list of the call that made it.
            const bool tag = (first + t * perThread + i) % 2 == 0;
            (tag ? run.tagCosts : run.errorCosts).push_back(costs[size_t(t)][size_t(i)]);
        }
    }
    // Sorting lets percentileUs read a percentile directly by its index.
    std::sort(run.tagCosts.begin(), run.tagCosts.end());
    std::sort(run.errorCosts.begin(), run.errorCosts.end());
    return run;
}

double percentileUs(const std::vector<qint64> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
    return double(sorted[index]) / 1000.0;
}

void printCosts(const char *call, const std::vector<qint64> &sorted)
{
    std::printf("  %-18s caller time: p50 %.2f us, p99 %.2f us, p99.9 %.2f us, max %.1f us\n", call,
                percentileUs(sorted, 50), percentileUs(sorted, 99), percentileUs(sorted, 99.9),
                sorted.empty() ? 0.0 : double(sorted.back()) / 1000.0);
}

void printCosts(const Run &run)
{
    printCosts("logTagValueChanged", run.tagCosts);
    printCosts("logError", run.errorCosts);
}

// Counts only lines that end in a newline, in the *.log files directly in dir. A file that does
// not open is skipped.
qint64 linesIn(const QString &dir)
{
    qint64 lines = 0;
    const QStringList names = QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files);
    for (const QString &name : names) {
        QFile file(QDir(dir).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd())
            lines += file.readLine().endsWith('\n') ? 1 : 0;
    }
    return lines;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"events", "Events per phase.", "n", "300000"});
    parser.addOption({"threads", "Calling threads.", "k", "2"});
    parser.addOption({"rate", "Offered events per second in phase 1.", "r", "100000"});
    parser.process(app);
    // threads is at least 1. events is at least threads and is rounded down to a multiple of it:
    // --events 7 --threads 2 gives 6, and --events 0 gives 2.
    const int threads = std::max(1, parser.value("threads").toInt());
    const int events = std::max(threads, parser.value("events").toInt()) / threads * threads;
    // A rate that is 0 or does not parse makes phase 1 back to back as well.
    const double rate = parser.value("rate").toDouble();

    QTemporaryDir data;
    if (!data.isValid())
        return 1;
    // This is set before LogManager::instance() is first reached, two lines below, ahead of both
    // phases.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const Names names;
    // Creating the instance here keeps any start-up work of the service out of the first timed
    // call.
    LogManager::instance();

    std::printf("log service: %d events per phase, %d calling threads\n", events, threads);
    // Phase 1 uses event numbers 0 to events − 1, and phase 2 continues from events, so no number
    // repeats across the phases.
    const Run paced = runProducers(names, events, threads, rate, 0);
    std::printf("phase 1, %.0f events/s offered for %.2f s\n", rate, paced.seconds);
    printCosts(paced);

    // callSeconds includes thread creation and the 20 ms lead. diskSeconds adds the time
    // flushAndStop takes to drain.
    const Clock::time_point start = Clock::now();
    const Run flood = runProducers(names, events, threads, 0, events);
    const double callSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    LogManager::instance().flushAndStop();
    const double diskSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("phase 2, back to back: calls took %.2f s (%.0f calls/s); all on disk after %.2f s\n", callSeconds,
                events / callSeconds, diskSeconds);
    std::printf("  throughput to disk: %.0f events/s\n", events / diskSeconds);
    printCosts(flood);

    // Both phases write to the daily files, hence 2 × events expected lines. The exit code is 2 on
    // any mismatch and 0 otherwise.
    const qint64 daily = linesIn(LogWriterWorker::dailyLogDir());
    std::printf("lines in daily files: %lld of %d expected\n", daily, 2 * events);
    return daily == 2 * events ? 0 : 2;
}

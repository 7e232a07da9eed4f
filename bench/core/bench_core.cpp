// Figures for the data path: publishes into one connection from another thread, the
// cost of GetProperties copies, and values routed end to end through the protocol
// manager and the log service. Prints, asserts nothing.
//
//   bench_core [--routing TAGS:FAN_OUT [--repeat K]]
//
// With --routing, only the routing flood of that size, K times (default 1).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "LogManager.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"

namespace {

// Builds a connection whose tags are named by zero-padded index and carry their own name under
// "Variable", so tag 1 is "tag00001"; the benches use "tag00000" and "tag00001" from it.
ProtocolData connectionWithTags(const QString &name, int tag_count)
{
    ProtocolData data;
    data.name = name;
    data.type = TestProtocol::kType;
    for (int i = 0; i < tag_count; ++i) {
        TagData tag;
        tag.name = QStringLiteral("tag%1").arg(i, 5, 10, QChar('0'));
        tag.customData.insert(QStringLiteral("Variable"), tag.name);
        data.SetTag(tag);
    }
    return data;
}

// Runs the event loop in slices of up to 5 ms until done() holds. It has no timeout, so a caller
// that needs one must build it into done().
void waitUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Takes the values by copy, sorts them and picks the entry at index p*(n-1), truncated. For 20000
// values and p 0.99 that is index 19799. The nanoseconds come back divided by 1000, so callers
// divide again to print milliseconds. An empty vector gives 0.
double percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[size_t(p * double(values.size() - 1))]) / 1000.0;
}

// The protocol lives on the worker thread while this thread calls Publish, so the timing covers
// handing work across threads. The clock stops when the last returned future finishes.
void benchPublishes()
{
    QThread worker;
    worker.start();
    auto *protocol = new TestProtocol(connectionWithTags("P", 10), nullptr);
    protocol->moveToThread(&worker);
    protocol->Connect().waitForFinished();
    const int n = 200000;
    QElapsedTimer timer;
    timer.start();
    QFuture<bool> last;
    for (int i = 0; i < n; ++i)
        last = protocol->Publish(QStringLiteral("tag00001"), QString::number(i), QStringLiteral("S::t"));
    last.waitForFinished();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("publish from another thread: %d publishes in %.3f s = %.0f publishes/s\n", n, seconds, n / seconds);
    // The protocol is deleted on its own thread, and the call blocks so the thread is only stopped
    // afterwards.
    QMetaObject::invokeMethod(protocol, [protocol] { delete protocol; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

void benchGetProperties()
{
    for (int tags : {10, 1000, 10000}) {
        TestProtocol protocol(connectionWithTags("P", tags), nullptr);
        const int n = 20000;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < n; ++i) {
            ProtocolData copy = protocol.GetProperties().result();
            Q_UNUSED(copy);
        }
        // Nanoseconds per GetProperties copy, averaged over n.
        const double per = double(timer.nsecsElapsed()) / n;
        // A copy followed by a change on the connection forces the map to detach.
        QElapsedTimer detach;
        detach.start();
        const int m = 200;
        for (int i = 0; i < m; ++i) {
            ProtocolData copy = protocol.GetProperties().result();
            protocol.simulateValue(QStringLiteral("tag00000"), QString::number(i)).waitForFinished();
        }
        std::printf("GetProperties with %5d tags: %.0f ns per copy; copy then tag update: %.1f us\n", tags, per,
                    double(detach.nsecsElapsed()) / m / 1000.0);
    }
}

// Links tag00000 of "Source" to tag00000 of every "DestN". Each value sent carries its sequence
// number as text, so the written handler can look up its send time in sent_ns.
struct RoutingSetup
{
    std::unique_ptr<ProtocolManager> manager;
    TestProtocol *sender = nullptr;
    QList<TestProtocol *> destinations;
    std::vector<qint64> sent_ns;
    std::vector<qint64> latency_ns;
    std::atomic<int> writes{0};
    QElapsedTimer clock;

    RoutingSetup(int tags, int fan_out, int values)
    {
        manager = std::make_unique<ProtocolManager>();
        ProtocolData source = connectionWithTags("Source", tags);
        for (int d = 0; d < fan_out; ++d) {
            LinkData link;
            link.destinationProtocol = QStringLiteral("Dest%1").arg(d);
            link.destinationTag = QStringLiteral("tag00000");
            link.key();
            source.TagAt(QStringLiteral("tag00000")).links.insert(link.linkName, link);
        }
        sent_ns.assign(size_t(values), 0);
        // One latency slot per expected write, for example 20000 values times fan-out 10 gives
        // 200000.
        latency_ns.assign(size_t(values) * size_t(fan_out), 0);
        clock.start();
        for (int d = 0; d < fan_out; ++d) {
            const QString name = QStringLiteral("Dest%1").arg(d);
            manager->CreateProtocol(name, TestProtocol::kType, connectionWithTags(name, tags));
            auto *destination = static_cast<TestProtocol *>(manager->Protocol(name).get());
            // A direct connection runs the handler on whichever thread emits written, so several
            // destinations may record at once.
            QObject::connect(destination, &TestProtocol::written, destination,
                             [this](const QString &, const QString &value) {
                                 const int seq = value.toInt();
                                 // fetch_add hands each write its own slot. Writes beyond the
                                 // expected count still raise writes but record no latency.
                                 const int slot = writes.fetch_add(1);
                                 if (size_t(slot) < latency_ns.size())
                                     latency_ns[size_t(slot)] = clock.nsecsElapsed() - sent_ns[size_t(seq)];
                             }, Qt::DirectConnection);
            destination->Connect().waitForFinished();
            destinations.append(destination);
        }
        // The source is created after every destination exists and is connected, so its links have
        // targets from the first value.
        manager->CreateProtocol(QStringLiteral("Source"), TestProtocol::kType, source);
        sender = static_cast<TestProtocol *>(manager->Protocol(QStringLiteral("Source")).get());
        sender->Connect().waitForFinished();
    }

    void send(int seq)
    {
        // The send time is stamped before simulateValue, so the latency spans the whole route
        // through the manager.
        sent_ns[size_t(seq)] = clock.nsecsElapsed();
        sender->simulateValue(QStringLiteral("tag00000"), QString::number(seq));
    }
};

// Sends all values in one burst and then waits up to 20 s for every write. The rate therefore
// covers both sending and delivery, and a stall is reported instead of hanging.
void benchRoutingThroughput(int tags, int fan_out)
{
    const int values = 20000;
    RoutingSetup setup(tags, fan_out, values);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < values; ++i)
        setup.send(i);
    QElapsedTimer guard;
    guard.start();
    waitUntil([&] { return setup.writes.load() >= values * fan_out || guard.elapsed() > 20000; });
    if (setup.writes.load() < values * fan_out)
        std::printf("stalled at %d writes\n", setup.writes.load());
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("routing flood, %5d tags, fan-out %2d: %.0f values/s (%.0f writes/s), p50 %.2f ms, p99 %.2f ms\n",
                tags, fan_out, values / seconds, values * fan_out / seconds, percentile(setup.latency_ns, 0.5) / 1000.0,
                percentile(setup.latency_ns, 0.99) / 1000.0);
}

void benchRoutingLatency(int tags, int fan_out)
{
    // A 1 ms precise timer paces one value per tick. The wait has no guard, so a lost write would
    // block here forever.
    const int values = 2000; // 2 s at 1,000 values/s
    RoutingSetup setup(tags, fan_out, values);
    int next = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (next < values)
            setup.send(next++);
    });
    pace.start();
    waitUntil([&] { return setup.writes.load() >= values * fan_out; });
    std::printf("routing at 1000 values/s, %5d tags, fan-out %2d: p50 %.3f ms, p99 %.3f ms\n", tags, fan_out,
                percentile(setup.latency_ns, 0.5) / 1000.0, percentile(setup.latency_ns, 0.99) / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // With stdout unbuffered, each result line shows as soon as its bench ends.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Test mode keeps QStandardPaths locations, such as the log service's, apart from normal user
    // data.
    QStandardPaths::setTestModeEnabled(true);
    TestProtocol::registerType();
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("routing"), QStringLiteral("Only the routing flood of this size."),
                      QStringLiteral("TAGS:FAN_OUT")});
    parser.addOption({QStringLiteral("repeat"), QStringLiteral("Runs of it (default 1)."), QStringLiteral("K"),
                      QStringLiteral("1")});
    parser.process(app);
    if (parser.isSet(QStringLiteral("routing"))) {
        // "100:10" gives 100 tags and fan-out 10. A missing or non-numeric part becomes 1 through
        // qMax.
        const QStringList size = parser.value(QStringLiteral("routing")).split(QLatin1Char(':'));
        const int tags = qMax(1, size.value(0).toInt());
        const int fan_out = qMax(1, size.value(1).toInt());
        for (int run = qMax(1, parser.value(QStringLiteral("repeat")).toInt()); run > 0; --run)
            benchRoutingThroughput(tags, fan_out);
        // Logs are flushed and the log service stopped before returning, on both exit paths.
        LogManager::instance().flushAndStop();
        return 0;
    }
    benchPublishes();
    benchGetProperties();
    for (int tags : {10, 100, 1000, 10000}) {
        for (int fan_out : {1, 10})
            benchRoutingThroughput(tags, fan_out);
    }
    for (int tags : {100, 10000})
        benchRoutingLatency(tags, 1);
    LogManager::instance().flushAndStop();
    return 0;
}

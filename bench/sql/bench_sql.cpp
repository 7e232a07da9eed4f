// Figures for the SQL storage: values per second from one SQL connection into a private
// PostgreSQL and MariaDB server at 10, 100 and 1,000 tags, and the time from publish to
// committed row at 1,000 values/s. Prints, asserts nothing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "LogManager.h"
#include "MariaDbServer.h"
#include "PostgresServer.h"
#include "ProtocolBase.h"

namespace {

constexpr ProtocolType kSqlType = 10;

QString tagName(int i)
{
    return QStringLiteral("bench_tag_%1").arg(i, 4, 10, QChar('0'));
}

double percentileMs(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[size_t(p * double(values.size() - 1))]) / 1e6;
}

void waitUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One SQL connection on its own worker thread, connected to the server, with tag_count tags
// whose tables and statistics rows already exist (one value each).
class Setup
{
public:
    Setup(SqlTestServer &server, int tag_count)
        : tags(tag_count)
    {
        for (const QString &table : server.tables())
            server.query("DROP TABLE " + server.quoted(table));
        QStringList names;
        for (int i = 0; i < tag_count; ++i)
            names.append(tagName(i));
        const ProtocolData data = server.connectionData(QStringLiteral("bench"), names);
        worker.start();
        connection = static_cast<ProtocolBase *>(ProtocolIf::Factories().value(kSqlType)(data, nullptr));
        connection->moveToThread(&worker);
        connection->Connect().waitForFinished();
        for (int i = 0; i < tag_count; ++i)
            publish(i).waitForFinished();
    }
    ~Setup()
    {
        QMetaObject::invokeMethod(connection, [c = connection] { delete c; }, Qt::BlockingQueuedConnection);
        worker.quit();
        worker.wait();
    }

    // The next value of tag (index % tags): a number that differs from the tag's last one.
    QFuture<bool> publish(int index)
    {
        ++sequence;
        return connection->Publish(tagName(index % tags), QString::number(double(sequence) / 4.0),
                                   QStringLiteral("bench::source"));
    }

    int tags;
    qint64 sequence = 0;
    QThread worker;
    ProtocolBase *connection = nullptr;
};

double floodValuesPerSecond(SqlTestServer &server, int tag_count, int values)
{
    Setup setup(server, tag_count);
    QElapsedTimer timer;
    timer.start();
    QFuture<bool> last;
    for (int i = 0; i < values; ++i)
        last = setup.publish(i);
    last.waitForFinished();
    return values / (double(timer.nsecsElapsed()) / 1e9);
}

// Values paced at rate per second by the clock; per value the time from the publish call to the end of
// the write on the connection's thread (the row is committed by then).
std::vector<qint64> pacedLatencies(SqlTestServer &server, int tag_count, int rate, int values)
{
    Setup setup(server, tag_count);
    std::vector<qint64> sent(size_t(values), 0);
    std::vector<qint64> latency(size_t(values), 0);
    std::atomic<int> done{0};
    QElapsedTimer clock;
    clock.start();
    int next = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1);
    // Every tick sends the values that are due by the clock, so a late timer sends a burst.
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const qint64 due = clock.nsecsElapsed() * rate / 1000000000;
        while (next < values && next < due) {
            const int i = next++;
            sent[size_t(i)] = clock.nsecsElapsed();
            setup.publish(i).then([&, i](bool) {
                latency[size_t(i)] = clock.nsecsElapsed() - sent[size_t(i)];
                done.fetch_add(1);
            });
        }
    });
    pace.start();
    waitUntil([&] { return done.load() >= values; });
    return latency;
}

// The server's own limit: single-row inserts, each its own commit, from the bench's own
// connection with a text statement each time.
double serverCommitsPerSecond(SqlTestServer &server)
{
    server.query(QStringLiteral("CREATE TABLE bench_commits (v INTEGER)"));
    const int n = 500;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i)
        server.query(QStringLiteral("INSERT INTO bench_commits VALUES (%1)").arg(i));
    const double rate = n / (double(timer.nsecsElapsed()) / 1e9);
    server.query(QStringLiteral("DROP TABLE bench_commits"));
    return rate;
}

void benchServer(const char *label, SqlTestServer &server)
{
    std::printf("%s\n  server limit: %.0f single-row commits/s from a plain connection\n", label,
                serverCommitsPerSecond(server));
    for (int tags : {10, 100, 1000}) {
        const double rate = floodValuesPerSecond(server, tags, 2000);
        const std::vector<qint64> paced = pacedLatencies(server, tags, 1000, 2000);
        std::printf("  %5d tags: %7.0f values/s (%6.1f us per value); at 1000 values/s p50 %.2f ms, p99 %.2f ms\n",
                    tags, rate, 1e6 / rate, percentileMs(paced, 0.5), percentileMs(paced, 0.99));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QStandardPaths::setTestModeEnabled(true);
    LogManager::instance();
    // Each server as installed (every commit waits for the disk) and with commits that do
    // not wait, which shows the program's own cost per value apart from the disk's.
    struct Target
    {
        const char *label;
        std::function<std::unique_ptr<SqlTestServer>()> make;
    };
    const std::vector<Target> targets = {
        {"PostgreSQL", [] { return std::make_unique<PostgresServer>(); }},
        {"PostgreSQL, synchronous_commit=off",
         [] { return std::make_unique<PostgresServer>(QStringList{"synchronous_commit=off"}); }},
        {"MariaDB", [] { return std::make_unique<MariaDbServer>(); }},
        {"MariaDB, innodb_flush_log_at_trx_commit=0",
         [] { return std::make_unique<MariaDbServer>(QStringList{"--innodb-flush-log-at-trx-commit=0"}); }},
    };
    // An argument picks the targets whose label contains it.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    for (const Target &target : targets) {
        if (!QString::fromLatin1(target.label).contains(only))
            continue;
        const std::unique_ptr<SqlTestServer> server = target.make();
        const QString error = server->startForTests();
        if (error.isEmpty())
            benchServer(target.label, *server);
        else
            std::printf("%s skipped: %s\n", target.label, qPrintable(error));
    }
    LogManager::instance().flushAndStop();
    return 0;
}

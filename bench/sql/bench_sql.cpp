// Figures for the SQL storage, side by side in one run on a private PostgreSQL and MariaDB
// server whose commits wait for the disk: the server's own single-row commit rate, a batched
// writer peer (the same rows, 500 per transaction, from a plain connection), and one SQL
// connection at 10, 100 and 1,000 tags: values/s at full speed, values per commit, the time
// from publish to commit at 1,000 values/s offered, and the peak resident memory of each
// run. Prints, asserts nothing.
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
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
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "SqlStatements.h"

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

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Peak resident memory of this process since the last reset (Linux: VmHWM, reset by
// writing 5 to clear_refs).
void resetPeakRss()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

double peakRssMb()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

void dropTables(SqlTestServer &server)
{
    for (const QString &table : server.tables())
        server.query("DROP TABLE " + server.quoted(table));
}

// One SQL connection on its own worker thread, connected to the server, with tag_count tags
// whose tables and statistics rows already exist (one value each).
class Setup
{
public:
    Setup(SqlTestServer &server, int tag_count) : tags(tag_count)
    {
        dropTables(server);
        QStringList names;
        for (int i = 0; i < tag_count; ++i)
            names.append(tagName(i));
        const ProtocolData data = server.connectionData(QStringLiteral("bench"), names);
        worker.start();
        connection = static_cast<SqlDatabaseClient *>(ProtocolIf::Factories().value(kSqlType)(data, nullptr));
        connection->moveToThread(&worker);
        connection->Connect().waitForFinished();
        // The open follows once the server has answered the connection's first word.
        const QDeadlineTimer deadline(30000);
        while (connection->GetProperties().result().status != ConnectionState::Connected && !deadline.hasExpired())
            QThread::msleep(5);
        QFuture<bool> last;
        for (int i = 0; i < tag_count; ++i)
            last = publish(i);
        last.waitForFinished();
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
    SqlDatabaseClient *connection = nullptr;
};

struct Flood
{
    double valuesPerSecond = 0;
    double valuesPerCommit = 0;
    double peakRssMb = 0;
};

Flood flood(SqlTestServer &server, int tag_count, int values)
{
    Setup setup(server, tag_count);
    resetPeakRss();
    const qint64 commits = setup.connection->commitCount();
    QElapsedTimer timer;
    timer.start();
    QFuture<bool> last;
    for (int i = 0; i < values; ++i)
        last = setup.publish(i);
    last.waitForFinished();
    Flood result;
    result.valuesPerSecond = values / (double(timer.nsecsElapsed()) / 1e9);
    result.valuesPerCommit = double(values) / double(std::max<qint64>(1, setup.connection->commitCount() - commits));
    result.peakRssMb = peakRssMb();
    return result;
}

struct Paced
{
    double p50Ms = 0;
    double p99Ms = 0;
    double p99LastSecondMs = 0;
    double valuesPerCommit = 0;
    double peakRssMb = 0;
};

// Values paced at rate per second by the clock for the given seconds; per value the time
// from the publish call to its publish result, which comes after its commit.
Paced paced(SqlTestServer &server, int tag_count, int rate, int seconds)
{
    Setup setup(server, tag_count);
    const int values = rate * seconds;
    std::vector<qint64> sent(size_t(values), 0);
    std::vector<qint64> latency(size_t(values), 0);
    std::atomic<int> done{0};
    resetPeakRss();
    const qint64 commits = setup.connection->commitCount();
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
    Paced result;
    result.p50Ms = percentileMs(latency, 0.5);
    result.p99Ms = percentileMs(latency, 0.99);
    result.p99LastSecondMs =
        percentileMs(std::vector<qint64>(latency.end() - std::min(values, rate), latency.end()), 0.99);
    result.valuesPerCommit = double(values) / double(std::max<qint64>(1, setup.connection->commitCount() - commits));
    result.peakRssMb = peakRssMb();
    return result;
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

// A batched writer from a plain connection on this thread: the same rows into the same kind
// of tables, 500 rows per transaction, each table's rows of a batch in one multi-row insert;
// no statistics.
double batchedPeer(SqlTestServer &server, int tag_count, int values, int batch)
{
    dropTables(server);
    const QString name = QStringLiteral("bench_batched_peer");
    double rate = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(server.qtDriver(), name);
        const QVariantMap settings = server.connectionSettings();
        db.setHostName(settings.value("Ip").toString());
        db.setPort(settings.value("Port").toInt());
        db.setDatabaseName(settings.value("Database").toString());
        db.setUserName(settings.value("User").toString());
        db.setPassword(settings.value("Pass").toString());
        if (!db.open()) {
            std::printf("  batched peer: cannot connect: %s\n", qPrintable(db.lastError().text()));
            return 0;
        }
        QStringList tables;
        for (int t = 0; t < tag_count; ++t) {
            tables << SqlNaming::qualifiedTableName(db.driverName(), QString(), tagName(t));
            QSqlQuery(db).exec(SqlStatements::createTagTable(db.driverName(), tables.last()));
        }
        QHash<QString, std::shared_ptr<QSqlQuery>> statements;
        QElapsedTimer timer;
        timer.start();
        for (int first = 0; first < values; first += batch) {
            const int count = std::min(batch, values - first);
            db.transaction();
            // Rows by table: value i goes to table i % tag_count.
            for (int t = 0; t < std::min(tag_count, count); ++t) {
                const int rows = (count - t + tag_count - 1) / tag_count;
                const QString sql = SqlStatements::insertValues(tables.at(t), rows);
                std::shared_ptr<QSqlQuery> &insert = statements[sql];
                if (!insert) {
                    insert = std::make_shared<QSqlQuery>(db);
                    insert->prepare(sql);
                }
                int column = 0;
                for (int i = first + t; i < first + count; i += tag_count) {
                    const QString value = QString::number(double(i) / 4.0);
                    for (const QString &field : {QStringLiteral("bench"), QStringLiteral("source"),
                                                 QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), value,
                                                 QStringLiteral("float")})
                        insert->bindValue(column++, field);
                }
                if (!insert->exec())
                    std::printf("  batched peer: insert failed: %s\n", qPrintable(insert->lastError().text()));
            }
            db.commit();
        }
        rate = values / (double(timer.nsecsElapsed()) / 1e9);
        statements.clear();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rate;
}

// Tag counts of the run: 10, 100 and 1,000, or the one given as the second argument.
QList<int> tagCounts()
{
    const QStringList arguments = QCoreApplication::arguments();
    const int only = arguments.size() > 2 ? arguments.at(2).toInt() : 0;
    return only > 0 ? QList<int>{only} : QList<int>{10, 100, 1000};
}

void benchServer(const char *label, SqlTestServer &server)
{
    std::printf("%s (load average %s)\n", label, qPrintable(loadAverage()));
    const double commits = serverCommitsPerSecond(server);
    std::printf("  server limit: %.0f single-row commits/s from a plain connection\n", commits);
    QHash<int, double> peers;
    for (int tables : tagCounts()) {
        peers[tables] = batchedPeer(server, tables, 20000, 500);
        std::printf("  batched writer peer, %4d tables: %7.0f values/s (500 rows per commit, no statistics)\n", tables,
                    peers[tables]);
    }
    for (int tags : tagCounts()) {
        const double peer = peers.value(tags);
        const Flood full = flood(server, tags, tags == 1000 ? 20000 : 40000);
        std::printf("  %5d tags, full speed: %7.0f values/s (%.2fx the peer), %6.1f values per commit, peak RSS "
                    "%.0f MB\n",
                    tags, full.valuesPerSecond, peer > 0 ? full.valuesPerSecond / peer : 0.0, full.valuesPerCommit,
                    full.peakRssMb);
        const Paced offered = paced(server, tags, 1000, tags == 1000 ? 10 : 5);
        std::printf("  %5d tags, 1000 values/s offered: publish->commit p50 %.2f ms, p99 %.2f ms (last second p99 "
                    "%.2f ms), %.1f values per commit, peak RSS %.0f MB\n",
                    tags, offered.p50Ms, offered.p99Ms, offered.p99LastSecondMs, offered.valuesPerCommit,
                    offered.peakRssMb);
    }
    dropTables(server);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QStandardPaths::setTestModeEnabled(true);
    LogManager::instance();
    // Each server as installed: every commit waits for the disk.
    struct Target
    {
        const char *label;
        std::function<std::unique_ptr<SqlTestServer>()> make;
    };
    const std::vector<Target> targets = {
        {"PostgreSQL", [] { return std::make_unique<PostgresServer>(); }},
        {"MariaDB", [] { return std::make_unique<MariaDbServer>(); }},
        // Where MariaDB's time goes with one table per tag: its default caches hold 400
        // table definitions and 2,000 open tables.
        {"MariaDB, table caches 4096",
         [] {
             return std::make_unique<MariaDbServer>(
                 QStringList{"--table-definition-cache=4096", "--table-open-cache=4096"});
         }},
    };
    // The first argument picks the targets whose label contains it, the second one tag count.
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
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    LogManager::instance().flushAndStop();
    return 0;
}

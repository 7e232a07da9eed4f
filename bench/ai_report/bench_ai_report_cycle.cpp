// One whole AI report cycle at plant scale: by default 100 tags x 30 days at one value per
// 10 s (25.9 M rows) in a private PostgreSQL server, then a forced cycle of a real SQL
// connection's report runner with the isolation forest on: the dataset export, the training
// and analysis scripts, the language model (a stand-in on loopback) and the e-mail step
// (skipped: no recipients). Meanwhile the bench hands the connection a value of its tag
// "live" every 100 ms, as a plant would, and afterwards reads what was stored.
// Prints the export time, each script's CPU time and peak memory, the program's memory
// growth and CPU time during the cycle, the database server's CPU time, the longest stretch
// of the cycle without a stored "live" row and the latest stamp of a row after its value
// came, and the load (`uptime`) before and after. Asserts nothing.
//
// Usage: bench_ai_report_cycle [--tags N] [--days N] [--interval SECONDS] [--keep-dataset]
// One tag of ten values a second for 30 days (25.9 M rows): --tags 1 --interval 0.1
// The dataset (about 140 bytes a row) and the tables (about 110 bytes a row) need room on
// the disk of the temporary folder and the application data folder; both are removed at the
// end unless --keep-dataset is given.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "HttpTestServer.h"
#include "LogManager.h"
#include "PostgresServer.h"
#include "ProcessFigures.h"
#include "ProtocolManager.h"
#include "SqlAiReportRunner.h"
#include "SqlDatabaseClient.h"
#include "SqlStatements.h"

namespace {

const QString kConnection = QStringLiteral("bench_ai_report_cycle");
const QByteArray kChatReply =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Report of the bench cycle."}}]})";

QString tagName(int i)
{
    return QStringLiteral("plant_tag_%1").arg(i, 3, 10, QChar(u'0'));
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

QString uptime()
{
    QProcess process;
    process.start(QStringLiteral("uptime"));
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// Every process below this one: pid to (parent pid, command name).
std::map<qint64, std::pair<qint64, QByteArray>> descendants()
{
    std::map<qint64, std::pair<qint64, QByteArray>> all;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = file.readAll();
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        all[pid] = {fields.value(1).toLongLong(), stat.mid(open + 1, close - open - 1)};
    }
    std::map<qint64, std::pair<qint64, QByteArray>> below;
    for (const auto &[pid, entry] : all) {
        for (qint64 up = entry.first; up > 1; up = all.count(up) ? all[up].first : 0) {
            if (up == getpid()) {
                below[pid] = entry;
                break;
            }
        }
    }
    return below;
}

// CPU seconds of the database server: every "postgres" process below this one.
double databaseCpuSeconds()
{
    double total = 0;
    for (const auto &[pid, entry] : descendants()) {
        if (entry.second == "postgres")
            total += ProcessFigures::sample(pid).cpuSeconds;
    }
    return total;
}

// Watches the program's resident memory and its script processes every 50 ms while a cycle
// runs, on a thread of its own (whose CPU time it reports, to leave it out of the program's).
class CycleSampler
{
public:
    struct Script
    {
        QByteArray command;
        double firstSeenMs = 0;
        double lastSeenMs = 0;
        double cpuSeconds = 0;
        qint64 peakKb = 0;
    };

    void start()
    {
        clock.start();
        worker = std::thread([this] {
            while (!stopping) {
                sampleOnce();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            samplerCpu = threadCpuSeconds();
        });
    }
    void stop()
    {
        stopping = true;
        worker.join();
    }
    qint64 peakRssKb() const { return peakRss; }
    double ownCpuSeconds() const { return samplerCpu; }
    std::vector<Script> scripts() const
    {
        std::lock_guard lock(mutex);
        std::vector<Script> found;
        for (const auto &[pid, script] : children)
            found.push_back(script);
        return found;
    }

private:
    void sampleOnce()
    {
        const ProcessSample self = ProcessFigures::sample(getpid());
        peakRss = std::max(peakRss.load(), self.rssKb);
        const double now = clock.nsecsElapsed() / 1e6;
        for (const auto &[pid, entry] : descendants()) {
            if (!entry.second.startsWith("python"))
                continue;
            const ProcessSample child = ProcessFigures::sample(pid);
            std::lock_guard lock(mutex);
            Script &script = children[pid];
            if (script.command.isEmpty()) {
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
                cmdline.open(QIODevice::ReadOnly);
                const QList<QByteArray> words = cmdline.readAll().split('\0');
                script.command = QFileInfo(QString::fromLocal8Bit(words.value(1))).fileName().toLocal8Bit();
                script.firstSeenMs = now;
            }
            script.lastSeenMs = now;
            script.cpuSeconds = std::max(script.cpuSeconds, child.cpuSeconds);
            script.peakKb = std::max(script.peakKb, child.peakRssKb);
        }
    }

    QElapsedTimer clock;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> peakRss{0};
    double samplerCpu = 0;
    mutable std::mutex mutex;
    std::map<qint64, Script> children;
};

// The tables of the connection's layout, filled by the server itself: a level with a daily
// swing and noise per tag; every tenth tag has a spike and a three-hour step.
bool fillTables(PostgresServer &server, int tags, qint64 rows, double interval)
{
    for (int i = 0; i < tags; ++i) {
        const QString table = server.quoted(tagName(i));
        QString error;
        server.query(SqlStatements::createTagTable(QStringLiteral("QPSQL"), table), &error);
        const QString fault = i % 10 == 3 || tags == 1
                                  ? QStringLiteral("CASE WHEN g = %1 THEN 25 WHEN g BETWEEN %2 AND %3 THEN 8 ELSE 0 END")
                                        .arg(rows / 3)
                                        .arg(rows / 2)
                                        .arg(rows / 2 + qint64(3 * 3600 / interval))
                                  : QStringLiteral("0");
        if (error.isEmpty()) {
            server.query(QStringLiteral("INSERT INTO %1 SELECT 'plc', 'tag', to_char(now() AT TIME ZONE 'utc' - "
                                        "(%2 - g) * interval '%3 seconds', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                                        "(%4 + sin(2 * pi() * ((g * %3) % 86400) / 86400.0) + random() * 0.2 + (%5))::text,"
                                        " 'float' FROM generate_series(0, %2 - 1) g")
                             .arg(table)
                             .arg(rows)
                             .arg(interval)
                             .arg(20 + i % 7 * 10)
                             .arg(fault),
                         &error);
        }
        if (!error.isEmpty()) {
            std::fprintf(stderr, "filling %s failed: %s\n", qPrintable(table), qPrintable(error));
            return false;
        }
    }
    return true;
}

ProtocolData connectionData(int tags, int days, const QString &model_url, const PostgresServer &server)
{
    ProtocolData data;
    data.name = kConnection;
    data.type = 10;
    TagData live;
    live.name = QStringLiteral("live");
    data.SetTag(live);
    QVariantList selected;
    for (int i = 0; i < tags; ++i) {
        TagData tag;
        tag.name = tagName(i);
        data.SetTag(tag);
        selected.append(tag.name);
    }
    data.customData = server.connectionSettings();
    data.customData.insert({{"AiReportsEnabled", true},
                            {"AiReportIsolationForestEnabled", true},
                            {"AiReportTags", selected},
                            {"AiReportPastDataDays", days},
                            {"AiApiUrl", model_url},
                            {"AiApiKey", "sk-bench"}});
    return data;
}

double megabytes(qint64 kb)
{
    return kb / 1024.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress lines appear as they come, also in a file
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption tags_option("tags", "Tags (100).", "N", "100");
    const QCommandLineOption days_option("days", "Days of history (30).", "N", "30");
    const QCommandLineOption interval_option("interval", "Seconds between values (10).", "SECONDS", "10");
    const QCommandLineOption keep_option("keep-dataset", "Leave the dataset and the analysis in place.");
    parser.addOptions({tags_option, days_option, interval_option, keep_option});
    parser.process(app);
    const int tags = std::max(1, parser.value(tags_option).toInt());
    const int days = std::clamp(parser.value(days_option).toInt(), 1, 365);
    const double interval = std::max(0.01, parser.value(interval_option).toDouble());
    // A little less than the window, so that every row is inside it when the export runs.
    const qint64 rows = qint64((qint64(days) * 86400 - 3600) / interval);

    QStandardPaths::setTestModeEnabled(true);
    LogManager::instance();
    if (qEnvironmentVariableIsEmpty("QUENDERFALL_AI_PYTHON"))
        qputenv("QUENDERFALL_AI_PYTHON", "/usr/bin/python3");
    std::printf("load before: %s\n", qPrintable(uptime()));

    PostgresServer server({"fsync=off", "synchronous_commit=off", "full_page_writes=off", "max_wal_size=16GB"});
    if (const QString error = server.start(); !error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QElapsedTimer fill;
    fill.start();
    if (!fillTables(server, tags, rows, interval))
        return 1;
    std::printf("filled %d tables with %lld rows each (%.1f M rows) in %.1f s\n", tags, rows, tags * rows / 1e6,
                fill.elapsed() / 1000.0);
    server.query(QStringLiteral("CHECKPOINT"));

    HttpTestServer model;
    if (!model.listen())
        return 1;
    model.handler = [](const HttpTestRequest &) { return HttpTestResponse::json(kChatReply); };

    // A real SQL connection on its own worker thread, its runner inside it.
    ProtocolManager manager;
    manager.CreateProtocol(kConnection, 10,
                           connectionData(tags, days, model.baseUrl() + QStringLiteral("/v1/chat/completions"), server));
    const std::shared_ptr<ProtocolIf> connection = manager.Protocol(kConnection);
    auto *client = static_cast<SqlDatabaseClient *>(connection.get());
    connection->Connect().waitForFinished();
    if (!QTest::qWaitFor([&] { return connection->GetProperties().result().status == ConnectionState::Connected; },
                         30000)) {
        std::fprintf(stderr, "cannot open the database\n");
        return 1;
    }
    SqlAiReportRunner *runner = client->aiReportRunner();
    const auto cycleRunning = [&] {
        bool running = false;
        QMetaObject::invokeMethod(client, [&] { running = runner->isCycleRunning(); }, Qt::BlockingQueuedConnection);
        return running;
    };
    QString folder;
    QMetaObject::invokeMethod(client, [&] { folder = runner->artifactDirectory(); }, Qt::BlockingQueuedConnection);

    std::printf("load at the cycle's start: %s\n", qPrintable(uptime()));
    const qint64 rss_before = ProcessFigures::sample(getpid()).rssKb;
    const double database_before = databaseCpuSeconds();
    const double self_before = cpuSeconds(RUSAGE_SELF);
    const double children_before = cpuSeconds(RUSAGE_CHILDREN);
    CycleSampler sampler;
    sampler.start();
    QElapsedTimer cycle;
    cycle.start();
    // Each "live" value is the time it is handed over, in milliseconds since the epoch.
    qint64 last_sent = 0;
    const auto publish = [&] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now - last_sent >= 100) {
            last_sent = now;
            connection->Publish(QStringLiteral("live"), QString::number(now), QStringLiteral("plc::live"));
        }
    };
    const qint64 cycle_start = QDateTime::currentMSecsSinceEpoch();
    QMetaObject::invokeMethod(client, [runner] { runner->runCycle(true); });
    if (!QTest::qWaitFor(
            [&] {
                publish();
                return cycle.elapsed() > 1000 && !cycleRunning();
            },
            3600000)) {
        std::fprintf(stderr, "the cycle did not end within an hour\n");
        return 1;
    }
    const qint64 cycle_end = QDateTime::currentMSecsSinceEpoch();
    const qint64 cycle_ms = cycle.elapsed();
    sampler.stop();
    const double self_cpu = cpuSeconds(RUSAGE_SELF) - self_before - sampler.ownCpuSeconds();
    const double children_cpu = cpuSeconds(RUSAGE_CHILDREN) - children_before;
    const double database_cpu = databaseCpuSeconds() - database_before;
    const qint64 rss_after = ProcessFigures::sample(getpid()).rssKb;
    std::printf("load at the cycle's end: %s\n\n", qPrintable(uptime()));

    const QVariantMap state = connection->GetProperties().result().customData;
    const QString failure = state.value(QStringLiteral("AiReportIsolationLastError")).toString();
    if (!failure.isEmpty() || !state.contains(QStringLiteral("AiReportLastLlmUtc"))) {
        std::fprintf(stderr, "the cycle failed: %s\n", qPrintable(failure));
        return 1;
    }
    const QString dataset = QDir(folder).filePath(QStringLiteral("dataset_latest.json"));
    const QJsonObject analysis =
        QJsonDocument::fromJson(state.value(QStringLiteral("AiReportIsolationLastAnalysisJson")).toString().toUtf8())
            .object();
    std::printf("cycle over %d tags x %d days at one value per %g s: %.1f M rows, dataset %.0f MB\n", tags, days,
                interval, analysis.value("samplesAnalyzed").toDouble() / 1e6, QFileInfo(dataset).size() / 1048576.0);
    std::printf("analysis: %d anomalies found, %lld listed\n\n", analysis.value("anomaliesDetected").toInt(),
                qint64(analysis.value("anomalies").toArray().size()));

    const auto scripts = sampler.scripts();
    const double export_ms = scripts.empty() ? cycle_ms : scripts.front().firstSeenMs;
    std::printf("%-32s %10s %10s %12s\n", "step", "wall s", "CPU s", "peak MB");
    std::printf("%-32s %10.1f %10s %12s\n", "export (until the first script)", export_ms / 1000.0, "-", "-");
    double scripts_cpu = 0;
    for (const CycleSampler::Script &script : scripts) {
        std::printf("%-32s %10.1f %10.1f %12.0f\n", script.command.constData(),
                    (script.lastSeenMs - script.firstSeenMs) / 1000.0, script.cpuSeconds, megabytes(script.peakKb));
        scripts_cpu += script.cpuSeconds;
    }
    std::printf("%-32s %10.1f %10.1f %12s\n", "whole cycle", cycle_ms / 1000.0, self_cpu + children_cpu, "-");
    std::printf("\nscripts' CPU: %.1f s (sampled every 50 ms: %.1f s)\n", children_cpu, scripts_cpu);
    std::printf("program's CPU: %.1f s; database server's CPU: %.1f s; cycle's CPU with the server: %.1f s\n",
                self_cpu, database_cpu, self_cpu + children_cpu + database_cpu);
    std::printf("program's resident memory: %.0f MB before the cycle, peak %.0f MB during it (growth %.0f MB), "
                "%.0f MB after\n",
                megabytes(rss_before), megabytes(sampler.peakRssKb()), megabytes(sampler.peakRssKb() - rss_before),
                megabytes(rss_after));


    // The "live" rows: the longest stretch of the cycle without one stored, and how late a
    // row's stamp came after its value.
    QTest::qWait(500);
    QList<qint64> stamps;
    qint64 latest_ms = 0;
    for (const QVariantList &row : server.query(QStringLiteral("SELECT value, timestamp_utc FROM live"))) {
        const qint64 stamped = QDateTime::fromString(row.value(1).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
        latest_ms = std::max(latest_ms, stamped - row.value(0).toLongLong());
        if (stamped >= cycle_start && stamped <= cycle_end)
            stamps.append(stamped);
    }
    std::sort(stamps.begin(), stamps.end());
    qint64 longest_gap = stamps.isEmpty() ? cycle_end - cycle_start : stamps.first() - cycle_start;
    for (qsizetype i = 1; i < stamps.size(); ++i)
        longest_gap = std::max(longest_gap, stamps.at(i) - stamps.at(i - 1));
    if (!stamps.isEmpty())
        longest_gap = std::max(longest_gap, cycle_end - stamps.last());
    std::printf("storing during the cycle: %lld \"live\" rows (one value every 100 ms), longest stretch without a "
                "stored row %.2f s, a row stamped at most %lld ms after its value came\n",
                qint64(stamps.size()), longest_gap / 1000.0, latest_ms);

    manager.RemoveAllProtocols();
    if (!parser.isSet(keep_option))
        QDir(folder).removeRecursively();
    else
        std::printf("dataset kept: %s\n", qPrintable(dataset));
    LogManager::instance().flushAndStop();
    return 0;
}

// Figures for the AI report's heavy steps: the dataset export of 100 tags from a private
// PostgreSQL server at 1,000, 5,000 and 10,000 rows per tag, next to a bare read of the same
// rows, then one isolation-forest training and one analysis of the largest dataset with the
// real scripts. Prints times and peak memory; asserts nothing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

#include "LogManager.h"
#include "PostgresServer.h"
#include "ReportArtifacts.h"
#include "SqlAiReportRunner.h"

namespace {

// Every size fills this many tables, so 3 sizes give 300 tables and each row total is rows times
// 100.
constexpr int kTags = 100;
// The benchmark's own database connection is registered under this name; the runner and bareReadMs
// find it by name, and it is removed at the end.
const QString kConnection = QStringLiteral("bench_ai_report");

double peakMegabytes(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    // Example: a peak of 204800 reports 200.0 MB.
    return usage.ru_maxrss / 1024.0; // kilobytes on Linux
}

// User plus system CPU seconds of this process or of its waited-for children.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    // The microsecond parts are added before scaling: 1 s plus 250000 us of user time and 500000
    // us of system time give 1.75.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString tagName(int rows, int i)
{
    // The row count comes first and keeps each size's tables apart, and the index is padded to
    // three digits: tagName(5000, 7) gives r5000_tag007.
    return QStringLiteral("r%1_tag%2").arg(rows).arg(i, 3, 10, QChar(u'0'));
}

// 100 value tables of the connection's layout, each with `rows` float rows one second apart
// and one planted outlier.
bool fillTables(PostgresServer &server, int rows)
{
    // Tables are filled one by one, and the first failure stops the whole fill with its table
    // named on stderr.
    for (int i = 0; i < kTags; ++i) {
        const QString table = tagName(rows, i);
        QString error;
        server.query(QStringLiteral("CREATE TABLE \"%1\" (sender_protocol VARCHAR(255) NOT NULL, sender_tag "
                                    "VARCHAR(255) NOT NULL, timestamp_utc VARCHAR(64) NOT NULL, value VARCHAR(2048) "
                                    "NOT NULL, value_type VARCHAR(64) NOT NULL)")
                         .arg(table),
                     &error);
        // The insert runs only after a clean create, so one error string serves both steps.
        if (error.isEmpty()) {
            // Row g lies g seconds before now, so row 1 is the newest. Row rows/2 holds 95, while
            // every other value is 20, plus a sine in [-1, 1], plus up to 0.2, which puts it
            // between 19 and 21.2. Values are stored as text with the type float.
            server.query(QStringLiteral("INSERT INTO \"%1\" SELECT 'plc', 't', to_char(now() AT TIME ZONE 'utc' - "
                                        "(g || ' seconds')::interval, 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), CASE WHEN "
                                        "g = %2 THEN '95' ELSE (20 + sin(g / 50.0) + random() * 0.2)::text END, "
                                        "'float' FROM generate_series(1, %3) g")
                             .arg(table)
                             .arg(rows / 2)
                             .arg(rows),
                         &error);
        }
        if (!error.isEmpty()) {
            std::fprintf(stderr, "filling %s failed: %s\n", qPrintable(table), qPrintable(error));
            return false;
        }
    }
    return true;
}

ProtocolData connectionData(int rows)
{
    ProtocolData data;
    data.name = QStringLiteral("bench");
    data.type = 10;
    QVariantList selected;
    for (int i = 0; i < kTags; ++i) {
        TagData tag;
        tag.name = tagName(rows, i);
        data.SetTag(tag);
        selected.append(tag.name);
    }
    // Every table is selected, and 30 past days reach far past the oldest row, which is at most
    // 10,000 seconds old.
    data.customData.insert(QStringLiteral("AiReportTags"), selected);
    data.customData.insert(QStringLiteral("AiReportPastDataDays"), 30);
    return data;
}

// Reads the same rows the export reads, converting each value, and nothing else.
qint64 bareReadMs(int rows)
{
    QElapsedTimer timer;
    timer.start();
    double sum = 0;
    for (int i = 0; i < kTags; ++i) {
        // Each tag gets its own forward-only query on the registered connection, with the same
        // columns, filter and order for every table.
        QSqlQuery query(QSqlDatabase::database(kConnection));
        query.setForwardOnly(true);
        query.exec(QStringLiteral("SELECT timestamp_utc, value FROM \"%1\" WHERE LOWER(value_type) IN ('float') "
                                  "ORDER BY timestamp_utc ASC")
                       .arg(tagName(rows, i)));
        while (query.next())
            sum += query.value(1).toDouble();
    }
    // Returning through the sum ties the result to every converted value; a negative sum gives -1
    // instead of a time.
    return sum < 0 ? -1 : timer.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Test mode points the standard paths at test locations, so the run keeps out of the user's
    // own data.
    QStandardPaths::setTestModeEnabled(true);
    LogManager::instance();
    // An interpreter path is set only when the environment gives none.
    if (qEnvironmentVariableIsEmpty("QUENDERFALL_AI_PYTHON"))
        qputenv("QUENDERFALL_AI_PYTHON", "/usr/bin/python3");

    PostgresServer server;
    // Without a running server nothing can be measured, so the error ends the run with 1.
    if (const QString error = server.startForTests(); !error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QList<int> sizes{1000, 5000, 10000};
    QElapsedTimer fill;
    fill.start();
    // All 300 tables are filled before any timing starts, so the fill time stays out of the
    // figures.
    for (int rows : sizes) {
        if (!fillTables(server, rows))
            return 1;
    }
    std::printf("filled %d tables with %d, %d and %d rows in %.1f s\n", kTags * int(sizes.size()), sizes[0], sizes[1],
                sizes[2], fill.elapsed() / 1000.0);

    {
        // The handle lives only in this block; afterwards the connection is held by name alone,
        // which removeDatabase at the end expects.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), kConnection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(server.port());
        db.setDatabaseName(PostgresServer::kDatabase);
        db.setUserName(PostgresServer::kUser);
        db.setPassword(PostgresServer::kPassword);
        if (!db.open()) {
            std::fprintf(stderr, "cannot open the database\n");
            return 1;
        }
    }

    QTemporaryDir dir;
    SqlAiReportRunner runner(kConnection, {}, nullptr);
    // Wall time suffers from other load on the machine; CPU time shows the work itself.
    std::printf("\n%-16s %9s %9s %11s %11s %12s %9s %12s\n", "rows (100 tags)", "export s", "CPU s", "bare read s",
                "bare CPU s", "CPU us/row", "file MB", "peak RSS MB");
    QString largest;
    for (int rows : sizes) {
        runner.setProtocolData(connectionData(rows));
        const QString path = dir.filePath(QStringLiteral("dataset_%1.json").arg(rows));
        QElapsedTimer timer;
        timer.start();
        // CPU is sampled for this process only; the bare read gets a fresh baseline right after
        // the export.
        double cpu = cpuSeconds(RUSAGE_SELF);
        QString error;
        if (!runner.exportDataset(path, &error)) {
            std::fprintf(stderr, "export failed: %s\n", qPrintable(error));
            return 1;
        }
        const qint64 export_ms = timer.elapsed();
        const double export_cpu = cpuSeconds(RUSAGE_SELF) - cpu;
        cpu = cpuSeconds(RUSAGE_SELF);
        const qint64 bare_ms = bareReadMs(rows);
        const double bare_cpu = cpuSeconds(RUSAGE_SELF) - cpu;
        // CPU us/row divides by every row of the size: 2.5 s for 1000 rows times 100 tags is 25
        // us. Peak RSS is the process peak so far, so it never falls from one size to the next.
        std::printf("%-16d %9.2f %9.2f %11.2f %11.2f %12.2f %9.1f %12.1f\n", rows * kTags, export_ms / 1000.0,
                    export_cpu, bare_ms / 1000.0, bare_cpu, export_cpu * 1e6 / (rows * kTags),
                    QFileInfo(path).size() / 1048576.0, peakMegabytes(RUSAGE_SELF));
        // Sizes run in ascending order, so the 10,000-row dataset is the one trained and analysed.
        largest = path;
    }

    const QString train = ReportArtifacts::findAiReportScript(QStringLiteral("isolation_forest_train.py"));
    const QString analyze = ReportArtifacts::findAiReportScript(QStringLiteral("isolation_forest_analyze.py"));
    // Both scripts must be found; if either is missing, the run stops before any training.
    if (train.isEmpty() || analyze.isEmpty()) {
        std::fprintf(stderr, "the isolation-forest scripts were not found beside the program\n");
        return 1;
    }
    const QString model = dir.filePath(QStringLiteral("model.joblib"));
    // One timestamp serves both training and analysis.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString error;
    QElapsedTimer timer;
    timer.start();
    // Timing uses RUSAGE_CHILDREN, which counts only children this process has already waited for.
    double child_cpu = cpuSeconds(RUSAGE_CHILDREN);
    if (!runner.trainModel(train, largest, model, now, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const qint64 train_ms = timer.elapsed();
    const double train_cpu = cpuSeconds(RUSAGE_CHILDREN) - child_cpu;
    // Taken right after training, this is the training script's peak; the later children peak is
    // the larger of both scripts.
    const double train_peak = peakMegabytes(RUSAGE_CHILDREN);
    timer.restart();
    child_cpu = cpuSeconds(RUSAGE_CHILDREN);
    QString analysis;
    if (!runner.analyzeDataset(analyze, largest, model, dir.filePath(QStringLiteral("analysis.json")), now, &analysis,
                               &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const qint64 analyze_ms = timer.elapsed();
    const double analyze_cpu = cpuSeconds(RUSAGE_CHILDREN) - child_cpu;
    // The row totals print as 10,000 times 100, which is 1,000,000.
    std::printf("\ntraining of %d rows: %.2f s wall, %.2f s CPU (peak RSS of the script %.1f MB)\n",
                sizes.last() * kTags, train_ms / 1000.0, train_cpu, train_peak);
    std::printf("analysis of %d rows: %.2f s wall, %.2f s CPU (peak RSS of either script %.1f MB, output %.1f KB)\n",
                sizes.last() * kTags, analyze_ms / 1000.0, analyze_cpu, peakMegabytes(RUSAGE_CHILDREN),
                analysis.size() / 1024.0);

    // The connection is removed before the log manager is flushed and stopped.
    QSqlDatabase::removeDatabase(kConnection);
    LogManager::instance().flushAndStop();
    return 0;
}

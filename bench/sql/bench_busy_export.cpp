// An AI report's dataset export from a private PostgreSQL server that works long before a
// tag's first row, next to the server's own time to that first row on a plain connection:
// one big tag that the query sorts before its first row (--rows rows), a tag behind a view
// whose rows start --late seconds late, a tag another session keeps locked for --lock
// seconds, and the big tag again with the server stopped (SIGSTOP) --stop-after seconds into
// the export. Prints, per case, whether the export completed (or its reason), its time, and
// for the stopped server the time from the stop to the export's end; the load before and
// after. Asserts nothing.
//
// Usage: bench_busy_export [--rows N] [--late S] [--lock S] [--stop-after S]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "LogManager.h"
#include "PostgresServer.h"
#include "SqlAiReportRunner.h"

namespace {

const QString kConnection = QStringLiteral("bench_busy_export");
const QString kHolder = QStringLiteral("bench_busy_export_holder");

QString uptime()
{
    QProcess process;
    process.start(QStringLiteral("uptime"));
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QSqlDatabase openPlain(const PostgresServer &server, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(server.port());
    db.setDatabaseName(PostgresServer::kDatabase);
    db.setUserName(PostgresServer::kUser);
    db.setPassword(PostgresServer::kPassword);
    db.open();
    return db;
}

bool run(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(sql.left(80)), qPrintable(query.lastError().text()));
    return false;
}

// A value table of the connection's layout with rows float rows, one a second, the newest now.
bool fillTable(QSqlDatabase db, const QString &table, qint64 rows)
{
    return run(db, QStringLiteral("CREATE TABLE \"%1\" (sender_protocol VARCHAR(255) NOT NULL, sender_tag "
                                  "VARCHAR(255) NOT NULL, timestamp_utc VARCHAR(64) NOT NULL, value VARCHAR(2048) NOT "
                                  "NULL, value_type VARCHAR(64) NOT NULL)")
                       .arg(table))
        && run(db, QStringLiteral("INSERT INTO \"%1\" SELECT 'plc', 't', to_char(now() AT TIME ZONE 'utc' - (g || ' "
                                  "seconds')::interval, 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), (20 + random())::text, "
                                  "'float' FROM generate_series(1, %2) g")
                       .arg(table)
                       .arg(rows))
        && run(db, QStringLiteral("ANALYZE \"%1\"").arg(table));
}

// The server's own time to the first row of the export's query of table, on a plain
// connection (a forward-only query returns with its first row).
double firstRowSeconds(QSqlDatabase db, const QString &table)
{
    QElapsedTimer timer;
    timer.start();
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT timestamp_utc AS dataset_timestamp, value AS dataset_value FROM "
                                       "\"public\".\"%1\" WHERE LOWER(value_type) IN ('integer','float','double',"
                                       "'number','numeric','decimal') AND timestamp_utc >= '2000' ORDER BY "
                                       "timestamp_utc ASC")
                            .arg(table))
            || !query.next())
            return -1;
    }
    return timer.elapsed() / 1000.0;
}

struct Outcome
{
    bool ok = false;
    QString error;
    double seconds = 0;
};

// One export of tag through the runner, as a report cycle starts it; during runs on this
// thread at the given second into it.
Outcome exportTag(SqlAiReportRunner &runner, const QString &tag, const QString &path, double at_second = -1,
                  const std::function<void()> &during = {})
{
    ProtocolData data;
    data.name = QStringLiteral("bench");
    data.type = 10;
    TagData tag_data;
    tag_data.name = tag;
    data.SetTag(tag_data);
    data.customData.insert(QStringLiteral("AiReportTags"), QVariantList{tag});
    data.customData.insert(QStringLiteral("AiReportPastDataDays"), 365);
    runner.setProtocolData(data);
    Outcome outcome;
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    if (during)
        QTimer::singleShot(int(at_second * 1000), &loop, during);
    runner.startDatasetExport(path, [&](bool ok, const QString &error) {
        outcome.ok = ok;
        outcome.error = error;
        outcome.seconds = timer.elapsed() / 1000.0;
        loop.quit();
    });
    loop.exec();
    return outcome;
}

void print(const char *label, double first_row, const Outcome &outcome, const QString &more = QString())
{
    const QString result = outcome.ok ? QStringLiteral("completed") : QStringLiteral("failed: ") + outcome.error.left(160);
    std::printf("%-44s %10s %9.1f  %s%s\n", label,
                first_row < 0 ? "-" : qPrintable(QString::number(first_row, 'f', 1)), outcome.seconds,
                qPrintable(result), qPrintable(more));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption rows_option(QStringLiteral("rows"), QStringLiteral("Rows of the big tag."),
                                         QStringLiteral("n"), QStringLiteral("10000000"));
    const QCommandLineOption late_option(QStringLiteral("late"), QStringLiteral("Seconds before the view's first row."),
                                         QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption lock_option(QStringLiteral("lock"), QStringLiteral("Seconds the lock is held."),
                                         QStringLiteral("s"), QStringLiteral("40"));
    const QCommandLineOption stop_option(QStringLiteral("stop-after"),
                                         QStringLiteral("Seconds into the export the server is stopped."),
                                         QStringLiteral("s"), QStringLiteral("10"));
    parser.addOptions({rows_option, late_option, lock_option, stop_option});
    parser.addHelpOption();
    parser.process(app);
    const qint64 rows = parser.value(rows_option).toLongLong();
    const int late = parser.value(late_option).toInt();
    const int lock = parser.value(lock_option).toInt();
    const double stop_after = parser.value(stop_option).toDouble();

    QStandardPaths::setTestModeEnabled(true);
    LogManager::instance();
    std::printf("load before: %s\n", qPrintable(uptime()));
    PostgresServer server;
    if (const QString error = server.startForTests(); !error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QSqlDatabase db = openPlain(server, kConnection);
    QElapsedTimer fill;
    fill.start();
    if (!fillTable(db, QStringLiteral("big"), rows) || !fillTable(db, QStringLiteral("late_rows"), 1000)
        || !fillTable(db, QStringLiteral("locked"), 1000)
        || !run(db, QStringLiteral("CREATE VIEW \"late\" AS SELECT r.* FROM \"late_rows\" r CROSS JOIN pg_sleep(%1) s")
                        .arg(late)))
        return 1;
    std::printf("filled the big tag with %lld rows in %.1f s\n\n", rows, fill.elapsed() / 1000.0);

    QTemporaryDir dir;
    SqlAiReportRunner runner(kConnection, {}, nullptr);
    std::printf("%-44s %10s %9s  %s\n", "case", "1st row s", "export s", "outcome");
    const double big_first = firstRowSeconds(db, QStringLiteral("big"));
    const Outcome big = exportTag(runner, QStringLiteral("big"), dir.filePath(QStringLiteral("big.json")));
    print(qPrintable(QStringLiteral("big tag (%1 rows)").arg(rows)), big_first, big,
          big.ok ? QStringLiteral(", %1 MB").arg(QFileInfo(dir.filePath(QStringLiteral("big.json"))).size() / 1048576)
                 : QString());
    const double late_first = firstRowSeconds(db, QStringLiteral("late"));
    print(qPrintable(QStringLiteral("rows %1 s late").arg(late)), late_first,
          exportTag(runner, QStringLiteral("late"), dir.filePath(QStringLiteral("late.json"))));

    QSqlDatabase holder = openPlain(server, kHolder);
    if (!run(holder, QStringLiteral("BEGIN")) || !run(holder, QStringLiteral("LOCK TABLE \"locked\" IN ACCESS EXCLUSIVE MODE")))
        return 1;
    print(qPrintable(QStringLiteral("a lock held %1 s").arg(lock)), -1,
          exportTag(runner, QStringLiteral("locked"), dir.filePath(QStringLiteral("locked.json")), lock,
                    [&holder] { run(holder, QStringLiteral("COMMIT")); }));

    QElapsedTimer stopped;
    const Outcome frozen = exportTag(runner, QStringLiteral("big"), dir.filePath(QStringLiteral("frozen.json")),
                                     stop_after, [&server, &stopped] {
                                         server.pause();
                                         stopped.start();
                                     });
    const double after_stop = stopped.isValid() ? stopped.elapsed() / 1000.0 : -1;
    server.resume();
    print(qPrintable(QStringLiteral("big tag, server stopped %1 s into it").arg(stop_after)), -1, frozen,
          QStringLiteral(" (%1 s after the stop)").arg(after_stop, 0, 'f', 1));

    holder.close();
    db.close();
    holder = QSqlDatabase();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(kHolder);
    QSqlDatabase::removeDatabase(kConnection);
    std::printf("\nload after: %s\n", qPrintable(uptime()));
    LogManager::instance().flushAndStop();
    return 0;
}

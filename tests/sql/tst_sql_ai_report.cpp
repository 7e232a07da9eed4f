// The AI report runner of a real "SQL_DATABASE" connection, against private PostgreSQL and
// MariaDB servers started on 127.0.0.1: values written through the connection, the dataset
// export read back from their tables, and the due-check timer driven with a test clock
// through training and analysis with the real isolation-forest scripts.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DriverTestKit.h"
#include "MariaDbServer.h"
#include "PostgresServer.h"
#include "SqlAiReportRunner.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "TestSupport.h"

namespace {

constexpr ProtocolType kSql = 10;
const QString kPython = QStringLiteral("/usr/bin/python3");

// Creates any missing parent folders first, then truncates the file; it returns false when the
// file cannot be opened or when fewer bytes are written than given.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Yields an empty object both when the file cannot be opened and when its content does not parse
// as a JSON object, so callers comparing values see defaults rather than an error.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Stored timestamps are compared as text, so both sides must use UTC with milliseconds in ISO
// form; a local-time or seconds-only rendering of the same instant would not compare equal.
QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

// Runs each data-driven test once per server row, picking the server from the current data tag;
// the two servers live for the whole run, while the driver kit and its connection are rebuilt for
// every test function.
class TestSqlAiReport : public QObject
{
    Q_OBJECT
    std::unique_ptr<PostgresServer> postgres;
    std::unique_ptr<MariaDbServer> mariadb;
    // Empty when the server started; otherwise the reason handed to the skip for that server's
    // rows.
    QString postgresSkip;
    QString mariadbSkip;
    // Rebuilt in init() and destroyed in cleanup(), so no connection or runner survives from one
    // test to the next.
    std::unique_ptr<DriverTestKit> kit;

    // The test clock of the runner, read on the connection's thread.
    std::shared_ptr<std::atomic<qint64>> clockMs = std::make_shared<std::atomic<qint64>>(0);

    // A test without data rows has no data tag, so this yields false and the helpers below fall
    // back to the MariaDB server.
    bool usePostgres() const { return QString::fromLatin1(QTest::currentDataTag()) == u"postgres"; }

    // Doubles any quote mark inside the name before wrapping it: on PostgreSQL a"b becomes "a""b",
    // on MariaDB a`b becomes `a``b`, so names such as "Tank.Level" stay one identifier.
    QString quoted(const QString &table) const
    {
        const QChar mark = usePostgres() ? u'"' : u'`';
        QString inner = table;
        inner.replace(mark, QString(mark) + mark);
        return mark + inner + mark;
    }

    // A failing statement only prints a warning and yields whatever rows came back, so setup and
    // cleanup statements do not abort a test by themselves.
    QList<QVariantList> query(const QString &sql)
    {
        QString error;
        const auto rows = usePostgres() ? postgres->query(sql, &error) : mariadb->query(sql, &error);
        if (!error.isEmpty())
            qWarning("query failed: %s: %s", qPrintable(sql), qPrintable(error));
        return rows;
    }

    ProtocolData sqlData(const QStringList &tags, const QVariantMap &settings) const
    {
        // The cast gives both branches of the conditional the common base type, so either server
        // can supply the connection data.
        const SqlTestServer &server = usePostgres() ? static_cast<const SqlTestServer &>(*postgres) : *mariadb;
        return server.connectionData(DriverTestKit::connectionName(), tags, settings);
    }

    SqlAiReportRunner *runner() const
    {
        // Assumes the kit's connection is an SQL database client; calls that touch the runner's
        // state go through onWorker().
        return static_cast<SqlDatabaseClient *>(kit->connection)->aiReportRunner();
    }

    // Runs work on the connection's thread and waits for it.
    template <typename Work>
    void onWorker(Work work)
    {
        // Blocks until the work has run on the connection's thread, so lambdas may capture locals
        // by reference; calling this from that same thread would deadlock.
        QMetaObject::invokeMethod(kit->connection, work, Qt::BlockingQueuedConnection);
    }

    // The default interval of one hour keeps the due-check timer quiet in tests that do not drive
    // the clock; the scheduling test passes 100 ms.
    void start(const ProtocolData &data, int due_check_ms = 3600000)
    {
        QVERIFY(kit->create(kSql, data));
        // The shared pointer is copied into the clock lambda, so the atomic stays alive for as
        // long as the runner keeps that lambda.
        const auto clock = clockMs;
        // Clock and interval are installed before Connect(), so the first due check made on
        // connecting already reads the test clock.
        onWorker([&, clock] {
            runner()->setClock([clock] { return QDateTime::fromMSecsSinceEpoch(clock->load(), Qt::UTC); });
            runner()->setDueCheckInterval(due_check_ms);
        });
        kit->connection->Connect().waitForFinished();
        // The status arrives asynchronously, so this polls until "Connected" is seen.
        QTRY_VERIFY(kit->statuses.contains("Connected"));
    }

    void publish(const QString &tag, const QString &value)
    {
        // A failed publish fails the test, but QVERIFY returns only from this helper, so the
        // caller keeps running.
        QVERIFY(TestSupport::await(kit->connection->Publish(tag, value, "plc::t1")));
    }

    // Reads the kit's current properties, so values the runner writes back, such as run and
    // training times, show up here.
    QVariant setting(const QString &key) const { return kit->properties().customData.value(key); }

    void addServerRows()
    {
        // The column carries no value; only the row tags matter, since they select the server.
        QTest::addColumn<int>("unused");
        QTest::newRow("postgres") << 0;
        QTest::newRow("mariadb") << 0;
    }

    void skipUnlessServer()
    {
        const QString reason = usePostgres() ? postgresSkip : mariadbSkip;
        if (!reason.isEmpty())
            QF_SKIP_PEER(reason);
    }

private Q_SLOTS:
    // The interpreter variable is set before any connection exists; a server that fails to start
    // leaves a skip reason instead of aborting the whole run.
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        qputenv("QUENDERFALL_AI_PYTHON", kPython.toUtf8());
        postgres = std::make_unique<PostgresServer>();
        postgresSkip = postgres->startForTests();
        mariadb = std::make_unique<MariaDbServer>();
        mariadbSkip = mariadb->startForTests();
    }

    void init()
    {
        // Every test starts from the same fixed UTC instant; tests whose rows carry real
        // timestamps overwrite it with the current time.
        clockMs->store(QDateTime(QDate(2026, 3, 10), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch());
        kit = std::make_unique<DriverTestKit>();
    }

    void cleanup()
    {
        // The kit goes first so its connection is closed before its tables are dropped.
        kit.reset();
        // Tests without data rows have no server to clean, so nothing is dropped for them.
        if (QTest::currentDataTag() == nullptr)
            return;
        const QStringList tables = usePostgres() ? (postgres ? postgres->tables() : QStringList())
                                                 : (mariadb ? mariadb->tables() : QStringList());
        // Drops every table on the current server, so the next row starts from empty tag tables.
        for (const QString &table : tables)
            query("DROP TABLE " + quoted(table));
    }

    void cleanupTestCase()
    {
        postgres.reset();
        mariadb.reset();
    }

    // Only finite numbers of numeric rows inside the window reach the dataset; "nan" and
    // "inf" rows of an older table are left out rather than handed on as null; tags that
    // cannot be exported are reported and skipped; a failed export keeps the last file.
    void datasetExport_data() { addServerRows(); }
    // Worked numbers: temp keeps 1, 2.5 and -4 ("text" and "true" are not numbers); legacy keeps
    // its published 5 and the inserted 3, loses four non-finite rows and the 40-day-old row
    // outside the 30-day window; pg_class and Tank.Level give one each, so 3+2+1+1 = 7 samples in
    // 4 tags; "ghost" was never saved and "missing" has no table.
    void datasetExport()
    {
        skipUnlessServer();
        const QString name = DriverTestKit::connectionName();
        // The inserted rows carry real wall-clock times, so the runner's clock must be near them
        // for the 30-day window to include them.
        clockMs->store(QDateTime::currentMSecsSinceEpoch());
        // "pg_class" shares its name with a catalogue table of PostgreSQL, which an unqualified
        // lookup finds first; "Tank.Level" is not a schema and a table.
        start(sqlData({"temp", "legacy", "missing", "pg_class", "Tank.Level"},
                      {{"AiReportTags", QVariantList{"temp", "legacy", "ghost", "missing", "pg_class", "Tank.Level"}},
                       {"AiReportPastDataDays", 30}}));
        for (const char *value : {"1", "2.5", "text", "true", "-4"})
            publish("temp", value);
        publish("legacy", "5");
        publish("pg_class", "8");
        publish("Tank.Level", "9");
        const QString now = timeText(QDateTime::currentDateTimeUtc());
        const QString old = timeText(QDateTime::currentDateTimeUtc().addDays(-40));
        for (const QString &row : {"'" + now + "', '3', 'float'", "'" + now + "', 'nan', 'float'",
                                   "'" + now + "', 'inf', 'float'", "'" + now + "', '-inf', 'FLOAT'",
                                   "'" + now + "', 'NaN', 'double'", "'" + old + "', '7', 'integer'"}) {
            // Rows go straight into the tag's log table, bypassing the connection, to plant
            // non-finite values and mixed-case value types such as 'FLOAT'.
            query("INSERT INTO " + quoted(SqlNaming::tagLogTableName("legacy"))
                  + " (sender_protocol, sender_tag, timestamp_utc, value, value_type) VALUES ('x', 'y', " + row + ")");
        }

        QTemporaryDir dir;
        const QString path = dir.filePath("dataset_latest.json");
        bool ok = false;
        QString error;
        onWorker([&] { ok = runner()->exportDataset(path, &error); });
        QVERIFY2(ok, qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        file.close();
        // Checked on the raw text: a non-finite value written as JSON null would show up here even
        // if parsing hid it.
        QVERIFY(!text.contains("null"));
        const QJsonObject dataset = QJsonDocument::fromJson(text).object();
        QCOMPARE(dataset.value("protocol").toString(), name);
        QCOMPARE(dataset.value("pastDataDays").toInt(), 30);
        QCOMPARE(dataset.value("frequency").toString(), QStringLiteral("Daily"));
        QCOMPARE(dataset.value("sampleCount").toInt(), 7);
        const QJsonArray tags = dataset.value("tags").toArray();
        QCOMPARE(tags.size(), 4);
        QStringList seen;
        for (const QJsonValue tag : tags) {
            QStringList values;
            for (const QJsonValue row : tag["rows"].toArray()) {
                values.append(QString::number(row["value"].toDouble()));
                QVERIFY(QDateTime::fromString(row["timestampUtc"].toString(), Qt::ISODateWithMs).isValid());
            }
            values.sort(); // rows of one millisecond come in any order
            seen.append(tag["tag"].toString() + u'=' + values.join(u','));
            // Each tag names the log table its rows came from.
            QCOMPARE(tag["table"].toString(), SqlNaming::tagLogTableName(tag["tag"].toString()));
        }
        seen.sort();
        QCOMPARE(seen, (QStringList{"Tank.Level=9", "legacy=3,5", "pg_class=8", "temp=-4,1,2.5"}));

        // Nothing exportable: the previous file stays as it was.
        ProtocolData only_failures = kit->properties();
        // Both tags fail, one unsaved and one without a table, so the export has nothing to write.
        only_failures.SetCustomValue("AiReportTags", QVariantList{"ghost", "missing"});
        onWorker([&] {
            runner()->setProtocolData(only_failures);
            ok = runner()->exportDataset(path, &error);
        });
        QVERIFY(!ok);
        // Each failed tag contributes "tag= table= reason=" and the parts are joined with " | ",
        // in the order of the tag list.
        QCOMPARE(error, QStringLiteral("No numeric samples were found for selected tags. tag=ghost table=ghost "
                                       "reason=The tag is selected in the AI report but is not saved on the SQL "
                                       "protocol yet. Save the tag/link configuration before running the report. | "
                                       "tag=missing table=missing reason=Could not resolve a value column. The tag "
                                       "table may not exist yet or does not contain a supported value column."));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The failed export left the first export's file byte for byte as it was.
        QCOMPARE(file.readAll(), text);

        QVERIFY(DriverTestKit::waitForLogMarker(name));
        // Two because each of the two exports logs the unsaved "ghost" once; likewise "missing"
        // below.
        QCOMPARE(DriverTestKit::countLogged(name, "(code=AI_REPORT_TAG_NOT_SAVED"), 2);
        QCOMPARE(DriverTestKit::countLogged(name, "(code=AI_REPORT_TABLE_COLUMNS_UNAVAILABLE"), 2);
        // Only the first export includes temp, so its column resolution is logged exactly once.
        QCOMPARE(DriverTestKit::countLogged(name, "Resolved dataset columns for table 'temp': timestamp='timestamp_utc' "
                                                  "value='value' value_type='value_type'."),
                 1);
    }

    // A tag whose query fails with an error that quotes the connection's password (as a
    // driver may quote its connection string): the tag's failure is logged with the password
    // cut out, and the export fails with it as its reason (the table exists: a dataset
    // without the tag would be a smaller one), the password cut out there too.
    void failedTagQueryKeepsThePasswordOut_data()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("postgres") << 0;
    }
    // The view's only column calls a function that raises an error quoting the server's password,
    // so reading the tag fails with that text.
    void failedTagQueryKeepsThePasswordOut()
    {
        skipUnlessServer();
        const QString name = DriverTestKit::connectionName();
        clockMs->store(QDateTime::currentMSecsSinceEpoch());
        start(sqlData({"temp", "leaky"}, {{"AiReportTags", QVariantList{"temp", "leaky"}}}));
        publish("temp", "1");
        QString error;
        postgres->query("CREATE FUNCTION leak() RETURNS text LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                        "'cannot read: host=127.0.0.1 user=qf password=%', '" + PostgresServer::kPassword + "'; END $$",
                        &error);
        // An empty error confirms the function was created before the view depends on it.
        QCOMPARE(error, QString());
        postgres->query("CREATE VIEW leaky AS SELECT leak() AS value", &error);
        QCOMPARE(error, QString());
        // Drops the view before the function it depends on, whatever the test's outcome.
        const auto dropLeak = qScopeGuard([this] {
            postgres->query("DROP VIEW leaky");
            postgres->query("DROP FUNCTION leak()");
        });

        QTemporaryDir dir;
        bool ok = true;
        onWorker([&] { ok = runner()->exportDataset(dir.filePath("d.json"), &error); });
        QVERIFY(!ok);
        QVERIFY2(error.startsWith("AI report SQL dataset export failed because tag=leaky table=leaky could not be read "
                                  "whole: its values could not be queried: nativeCode=P0001 ")
                     && error.contains("password=***"),
                 qPrintable(error));
        // A failed export writes no file at all.
        QVERIFY(!QFile::exists(dir.filePath("d.json")));
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        const QStringList failures =
            DriverTestKit::loggedLines(name).filter("Failed to query tag values for isolation forest dataset");
        // Exactly one failure line for the leaky tag; temp is read without error.
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().contains("table=leaky error=") && failures.first().contains("password=***"),
                 qPrintable(failures.first()));
        // The password appears nowhere in this connection's log.
        QCOMPARE(DriverTestKit::countLogged(name, PostgresServer::kPassword), 0);
    }

    // A tag whose table the server cannot even describe (a view over a table that is gone):
    // that is no proof the tag has nothing to give, so the export fails with the server's
    // answer instead of leaving the tag out as one without a table.
    void brokenViewFailsTheExport_data()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("mariadb") << 0;
    }
    // MariaDB keeps a view whose base table was dropped, but looking up its columns then fails.
    void brokenViewFailsTheExport()
    {
        skipUnlessServer();
        const QString name = DriverTestKit::connectionName();
        clockMs->store(QDateTime::currentMSecsSinceEpoch());
        start(sqlData({"temp", "broken"}, {{"AiReportTags", QVariantList{"temp", "broken"}}}));
        publish("temp", "1");
        query("CREATE TABLE gone (value VARCHAR(20))");
        query("CREATE VIEW broken AS SELECT value FROM gone");
        query("DROP TABLE gone");
        // The view is dropped through the scope guard even when a check below fails.
        const auto dropView = qScopeGuard([this] { query("DROP VIEW broken"); });

        QTemporaryDir dir;
        bool ok = true;
        QString error;
        onWorker([&] { ok = runner()->exportDataset(dir.filePath("d.json"), &error); });
        QVERIFY(!ok);
        QVERIFY2(error.startsWith("AI report SQL dataset export failed because tag=broken table=broken could not be "
                                  "read whole: its columns could not be looked up: nativeCode=1356 "),
                 qPrintable(error));
        QVERIFY(!QFile::exists(dir.filePath("d.json")));
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        // The lookup error is reported as a failed read, not as a table without value columns.
        QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_TABLE_COLUMNS_UNAVAILABLE"), 0);
    }

    // The dataset holds the plant's history: it is readable by its owner only, from the
    // moment its file is made (no file in the folder has its mode changed afterwards), also
    // when an earlier dataset was readable by others.
    void datasetIsOwnerOnly_data()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("postgres") << 0;
    }
    // The first pass writes a fresh file; the second starts from a file readable by group and
    // others, which must still come out owner-only.
    void datasetIsOwnerOnly()
    {
        skipUnlessServer();
        clockMs->store(QDateTime::currentMSecsSinceEpoch());
        start(sqlData({"temp"}, {{"AiReportTags", QVariantList{"temp"}}}));
        publish("temp", "1");
        QTemporaryDir dir;
        const QString path = dir.filePath("dataset_latest.json");
        // Non-blocking, so draining and the final check read without waiting.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        // IN_ATTRIB on the folder reports mode changes on any file inside it, including temporary
        // files the export might use.
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_ATTRIB) >= 0);
        for (const bool earlier_readable : {false, true}) {
            if (earlier_readable)
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                        | QFile::ReadOther));
            char events[4096];
            // Drains earlier events, including the one from setPermissions above, so only events
            // caused by this export remain.
            while (::read(watch, events, sizeof events) > 0) {
            }
            bool ok = false;
            QString error;
            onWorker([&] { ok = runner()->exportDataset(path, &error); });
            QVERIFY2(ok, qPrintable(error));
            struct stat info = {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
            // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be
            // exactly 0600.
            QCOMPARE(info.st_mode & 07777, mode_t(0600));
            // An empty non-blocking watch makes read() return -1; any pending event means a mode
            // changed after creation.
            QVERIFY2(::read(watch, events, sizeof events) < 0, "a file's mode was changed after it was made");
            QCOMPARE(readJson(path).value("sampleCount").toInt(), 1);
            // No temporary or extra file is left in the folder after the export.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"dataset_latest.json"});
        }
    }

    // A server that went away and came back: the export's health check finds the connection
    // broken, reopens it and goes on.
    void exportAfterServerRestart_data() { addServerRows(); }
    void exportAfterServerRestart()
    {
        skipUnlessServer();
        start(sqlData({"temp"}, {{"AiReportTags", QVariantList{"temp"}}}));
        publish("temp", "1");
        publish("temp", "2");
        SqlTestServer &server = usePostgres() ? static_cast<SqlTestServer &>(*postgres) : *mariadb;
        // The restart happens after both samples were written, so the export starts on a broken
        // connection and must reopen it to find the 2 samples.
        QCOMPARE(server.restart(), QString());
        QTemporaryDir dir;
        bool ok = false;
        QString error;
        onWorker([&] { ok = runner()->exportDataset(dir.filePath("d.json"), &error); });
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(readJson(dir.filePath("d.json")).value("sampleCount").toInt(), 2);
    }

    // New connection data reaches the runner: while open it restarts or stops the scheduler,
    // a disconnect stops it.
    void connectionDrivesTheScheduler()
    {
        // No data rows here; only the PostgreSQL server is needed.
        if (!postgresSkip.isEmpty())
            QF_SKIP_PEER(postgresSkip);
        // The scheduler state is read on the connection's thread through onWorker().
        const auto active = [this] {
            bool on = false;
            onWorker([&] { on = runner()->isSchedulerActive(); });
            return on;
        };
        // With no data tag usePostgres() is false, so the settings name the PostgreSQL type, port,
        // database and credentials themselves.
        ProtocolData data = sqlData({"temp"}, {{"AiReportsEnabled", true}, {"DbType", "PostgreSQL"},
                                               {"Port", int(postgres->port())}, {"Database", PostgresServer::kDatabase},
                                               {"User", PostgresServer::kUser}, {"Pass", PostgresServer::kPassword}});
        start(data);
        QVERIFY(active());
        // Starting with reports enabled records a run time at once, the anchor for later due
        // checks.
        QVERIFY(!setting("AiReportLastRunUtc").toString().isEmpty());

        data = kit->properties();
        data.SetCustomValue("AiReportsEnabled", false);
        // Marks the data as changed; the second "Connected" status below shows the connection
        // reopened with it.
        data.modified = true;
        kit->connection->SetProtocolData(data).waitForFinished();
        QTRY_COMPARE(kit->statuses.count("Connected"), 2);
        QVERIFY(!active());
        bool enabled = true;
        onWorker([&] { enabled = runner()->isEnabled(); });
        QVERIFY(!enabled);

        data.SetCustomValue("AiReportsEnabled", true);
        // The copy still has modified set, so this change also reopens the connection, giving a
        // third "Connected".
        kit->connection->SetProtocolData(data).waitForFinished();
        QTRY_COMPARE(kit->statuses.count("Connected"), 3);
        QVERIFY(active());
        // Disconnecting stops the scheduler even while reports stay enabled.
        kit->connection->Disconnect().waitForFinished();
        QVERIFY(!active());
    }

    // The due-check timer with a test clock: anchors at the first start; a day later a
    // training-only cycle (weekly report); a week later training, export and analysis, which
    // flags the planted outlier. A script planted in the working folder and a model path
    // outside the artefact folder (a pickle that would run code) are never used.
    void scheduledTrainingAndAnalysis_data() { addServerRows(); }
    void scheduledTrainingAndAnalysis()
    {
        skipUnlessServer();
        QTemporaryDir trap;
        const QString marker = trap.filePath("code-ran");
        // The marker path is JSON-encoded inside an array and the brackets are cut off, leaving a
        // quoted, escaped string literal that Python accepts, e.g. ["/t/x"] gives "/t/x".
        const QByteArray touch = "open(" + QJsonDocument(QJsonArray{marker}).toJson(QJsonDocument::Compact).mid(1).chopped(1)
                                 + ", 'w').close()\n";
        // These scripts sit at the relative path under the working folder; if either ran, the
        // marker file would appear.
        QVERIFY(writeFile(trap.filePath("cwd/scripts/ai_report/isolation_forest_train.py"), touch));
        QVERIFY(writeFile(trap.filePath("cwd/scripts/ai_report/isolation_forest_analyze.py"), touch));
        const QString hostile_model = trap.filePath("hostile.joblib");
        QProcess pickler;
        // Writes a pickle whose loading would run a shell command creating the marker, so any load
        // of this model becomes visible.
        pickler.start(kPython, {"-c", "import os, pickle, sys\n"
                                      "class P:\n"
                                      "    def __reduce__(self): return (os.system, ('touch ' + sys.argv[2],))\n"
                                      "pickle.dump(P(), open(sys.argv[1], 'wb'))\n",
                                hostile_model, marker});
        QVERIFY(pickler.waitForFinished(60000) && pickler.exitCode() == 0);
        const QString previous_dir = QDir::currentPath();
        // The working folder is the trap for the whole test and is put back by the guard.
        QVERIFY(QDir::setCurrent(trap.filePath("cwd")));
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous_dir); });

        // t0 is the fixed instant set in init().
        const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(clockMs->load(), Qt::UTC);
        start(sqlData({"temp", "flow"},
                      {{"AiReportsEnabled", true},
                       {"AiReportIsolationForestEnabled", true},
                       {"AiReportFrequency", "Weekly"},
                       {"AiReportItems", QVariantList{QVariantMap{{"tag", "temp"}, {"enabled", true}},
                                                      QVariantMap{{"tag", "flow"}, {"enabled", true}}}},
                       {"AiReportIsolationModelPath", hostile_model}}),
              100);
        // At the first start both the report run and the training are anchored at t0.
        QCOMPARE(setting("AiReportLastRunUtc").toString(), timeText(t0));
        QCOMPARE(setting("AiReportIsolationLastTrainUtc").toString(), timeText(t0));

        for (int i = 0; i < 60; ++i) {
            // temp stays near 20 ±0.4 except sample 30, a planted 95; flow stays near 4 ±0.2; 60
            // samples each gives 120.
            publish("temp", i == 30 ? QStringLiteral("95") : QString::number(20.0 + 0.4 * std::sin(i / 4.0), 'f', 4));
            publish("flow", QString::number(4.0 + 0.2 * std::cos(i / 3.0), 'f', 4));
        }

        // A day later: training only.
        const QDateTime t1 = t0.addSecs(86400 + 60);
        clockMs->store(t1.toMSecsSinceEpoch());
        // Up to ten minutes, since the cycle runs the real Python training.
        QTRY_COMPARE_WITH_TIMEOUT(setting("AiReportIsolationLastTrainUtc").toString(), timeText(t1), 600000);
        const ProtocolData trained = kit->properties();
        // After training, the model path points into the runner's artifacts folder; the hostile
        // path given at start is gone.
        const QString folder = QFileInfo(trained.customData.value("AiReportIsolationModelPath").toString()).absolutePath();
        QCOMPARE(trained.customData.value("AiReportIsolationModelPath").toString(),
                 folder + "/isolation_forest_model.joblib");
        QVERIFY(folder.contains("/ai_reports/"));
        QVERIFY(QFileInfo(folder + "/isolation_forest_model.joblib").isFile());
        QCOMPARE(trained.customData.value("AiReportIsolationLastError").toString(), QString());
        QCOMPARE(trained.customData.value("AiReportIsolationLastAnalysisUtc").toString(), QString());
        // A training-only cycle leaves the report's run time at t0.
        QCOMPARE(trained.customData.value("AiReportLastRunUtc").toString(), timeText(t0));

        // A week after the start: the report is due, training too.
        const QDateTime t2 = t0.addDays(7).addSecs(60);
        clockMs->store(t2.toMSecsSinceEpoch());
        QTRY_COMPARE_WITH_TIMEOUT(setting("AiReportIsolationLastAnalysisUtc").toString(), timeText(t2), 600000);
        // Queued rather than blocking; it keeps later cycles from changing the settings read
        // below.
        QMetaObject::invokeMethod(runner(), [this] { runner()->stopScheduler(); }, Qt::QueuedConnection);
        const ProtocolData analysed = kit->properties();
        QCOMPARE(analysed.customData.value("AiReportIsolationLastTrainUtc").toString(), timeText(t2));
        const QJsonObject analysis =
            QJsonDocument::fromJson(analysed.customData.value("AiReportIsolationLastAnalysisJson").toString().toUtf8())
                .object();
        // The analysis stored in the settings equals the file written beside the model.
        QCOMPARE(analysis, readJson(folder + "/analysis_latest.json"));
        // All 60 + 60 published samples were analysed.
        QCOMPARE(analysis.value("samplesAnalyzed").toInt(), 120);
        // The first anomaly is taken as the strongest and must be the planted 95 of temp.
        const QJsonObject strongest = analysis.value("anomalies").toArray().first().toObject();
        QCOMPARE(strongest.value("tag").toString(), QStringLiteral("temp"));
        QCOMPARE(strongest.value("value").toDouble(), 95.0);
        const QJsonObject dataset = readJson(folder + "/dataset_latest.json");
        QCOMPARE(dataset.value("sampleCount").toInt(), 120);

        // The report itself is not done here: the run stays due and the failure is on record.
        QCOMPARE(analysed.customData.value("AiReportLastRunUtc").toString(), timeText(t0));
        QVERIFY(!analysed.customData.value("AiReportIsolationLastError").toString().isEmpty());
        // No marker: neither the planted scripts nor the hostile model were run.
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(DriverTestKit::waitForLogMarker(DriverTestKit::connectionName()));
        QVERIFY(DriverTestKit::countLogged(DriverTestKit::connectionName(),
                                           "AI_REPORT_RUNNER: Ignoring model path outside the artifacts directory: '"
                                               + hostile_model)
                >= 1);
        // Exactly once: only the cycle at t1 trained without the report being due.
        QVERIFY(DriverTestKit::countLogged(DriverTestKit::connectionName(),
                                           "AI_REPORT_RUNNER: Cycle completed after training; report generation not due.")
                == 1);
    }
};

// Qt Test's entry point without a GUI application, running the tests on a core event loop.
QTEST_GUILESS_MAIN(TestSqlAiReport)
#include "tst_sql_ai_report.moc"

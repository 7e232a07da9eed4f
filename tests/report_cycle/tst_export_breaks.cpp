// Report cycles of a real "SQL_DATABASE" connection whose dataset export breaks, on private
// PostgreSQL and MariaDB servers: the export is held at a place of its progress (before a
// tag's table is looked at, before its rows are asked for, after any of its rows) while the
// server ends the export's session (pg_terminate_backend, KILL CONNECTION) or stops, then let
// go. Wherever the break falls, the cycle either fails with the lost connection as its reason,
// leaving the earlier model and dataset as they were and mailing nothing, or (a break after
// the export's last statement) completes with every tag whole: never with fewer tags than
// there are. The export's session never reconnects by itself (MySQL's and MariaDB's client
// library would, and read on through a new session), so a session ended between two
// statements fails the cycle on every server. A server that stops answering during an export
// fails it after the silence bound, and a stop of the connection ends it at once; one that
// opens its connection while the storing session is being opened again reads every tag. A
// language-model stand-in on loopback and a real SMTP server (STARTTLS, a CA the test trusts)
// take what a completed cycle sends.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <functional>
#include <optional>

#include "DriverTestKit.h"
#include "HttpTestServer.h"
#include "LogManager.h"
#include "MessageCapture.h"
#include "MariaDbServer.h"
#include "PostgresServer.h"
#include "ReportCyclePeers.h"
#include "SmtpTestServer.h"
#include "SqlAiReportRunner.h"
#include "SqlDatabaseClient.h"
#include "StderrCapture.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

constexpr ProtocolType kSql = 10;
// Readings a tag holds: a day, one a minute. Sorted as the export reads them.
constexpr int kRows = 1440;
const QStringList kTags = {"A_Flow", "B_Level", "C_Pressure", "D_Temp"};
const QByteArray kEarlierModel = "the model of an earlier cycle";
const QByteArray kEarlierDataset = "the dataset of an earlier cycle";
const QString kLost = QStringLiteral("AI report SQL dataset export failed because the SQL connection was lost while "
                                     "reading tag=");

const QByteArray kChatReply =
    R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"All tags read."}}]})";

// Where the export is held: in a tag, before its table is looked at (rows -1), before its
// rows are asked for (0), or after that many of its rows.
struct Place
{
    int tag = 0;
    int rows = -1;
    QString text() const { return QStringLiteral("%1 at %2").arg(kTags.at(tag)).arg(rows); }
    // The export has a statement to make after the break: it must notice it.
    bool statementFollows() const { return tag < kTags.size() - 1 || rows <= 0; }
};

// The export, held at its place on its own thread until the test lets it go.
struct Hold
{
    QSemaphore reached;
    QSemaphore go;
    std::atomic<bool> armed{true};
};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// "tag=rows" of every tag of a dataset file.
QStringList datasetTags(const QString &path)
{
    QStringList tags;
    for (const QJsonValue tag : QJsonDocument::fromJson(fileBytes(path)).object().value("tags").toArray())
        tags << QStringLiteral("%1=%2").arg(tag["tag"].toString()).arg(tag["rows"].toArray().size());
    return tags;
}

QStringList wholeTags()
{
    QStringList tags;
    for (const QString &tag : kTags)
        tags << QStringLiteral("%1=%2").arg(tag).arg(kRows);
    return tags;
}

} // namespace

class TestExportBreaks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void brokenBetweenTwoTags_data();
    void brokenBetweenTwoTags();
    void brokenAnywhereNeverShrinksTheModel_data();
    void brokenAnywhereNeverShrinksTheModel();
    void tableDroppedBeforeItsRowsIsLeftOut_data();
    void tableDroppedBeforeItsRowsIsLeftOut();
    void silentServerDuringExport_data();
    void silentServerDuringExport();
    void busyServerDuringExport_data();
    void busyServerDuringExport();
    void exportOpenedDuringAReopen_data();
    void exportOpenedDuringAReopen();
    void noticeDuringExportQuotingThePassword();

private:
    SqlTestServer *server(const QString &name);
    // The tables of kTags on the server, kRows readings each, the last a minute ago.
    void fillTags(SqlTestServer *server);
    // Fills the tables of kTags and connects an SQL connection with the isolation forest on,
    // reporting kTags; the earlier cycle's model and dataset are in its folder. Null, the test
    // failed, when that goes wrong.
    SqlDatabaseClient *connectReporting(SqlTestServer *server);
    // Runs one forced cycle held at place, where the break strikes (session ended, or the
    // server stopped and started again), and returns once the cycle is over.
    void runBrokenCycle(SqlDatabaseClient *connection, SqlTestServer *server, const Place &place, bool serverStops);
    // The same with what happens at the place given: strike runs while the export is held,
    // let_go right after it is let go; the cycle is waited for up to wait_ms.
    void runHeldCycle(SqlDatabaseClient *connection, const Place &place, const std::function<void()> &strike,
                      const std::function<void()> &let_go = {}, int wait_ms = 240000);
    // Ends the newest session of the server's test user but the test's own: the export's
    // while one runs, else the storing one.
    void endExportSession(SqlTestServer *server);
    QString failure() const { return kit->properties().customData.value("AiReportIsolationLastError").toString(); }
    bool cycleRunning(SqlDatabaseClient *connection);
    template <typename Work>
    void onWorker(QObject *object, Work work)
    {
        QMetaObject::invokeMethod(object, work, Qt::BlockingQueuedConnection);
    }
    // Logs a marker of its own and waits until it is on disk, so the log holds the cycle's lines.
    bool settleLog(const QString &name);
    // A row per server.
    static void addServerRows();
    // A failed cycle kept nothing: the earlier model and dataset stay, no cycle of the
    // connection name completed, the model was not asked, nothing was mailed.
    void verifyNothingKept(const QString &name);

    std::unique_ptr<PostgresServer> postgres;
    std::unique_ptr<MariaDbServer> mariadb;
    QString postgresSkip;
    QString mariadbSkip;
    TestCertificates certificates;
    std::unique_ptr<SmtpTestServer> smtp;
    std::unique_ptr<HttpTestServer> model;
    std::unique_ptr<DriverTestKit> kit;
    QString folder;
    int markers = 0;
};

void TestExportBreaks::initTestCase()
{
    DriverTestKit::prepareLogs();
    qputenv("QUENDERFALL_AI_PYTHON", "/usr/bin/python3");
    QCOMPARE(certificates.create(), QString());
    certificates.trustProcessWide();
    postgres = std::make_unique<PostgresServer>();
    postgresSkip = postgres->startForTests();
    mariadb = std::make_unique<MariaDbServer>();
    mariadbSkip = mariadb->startForTests();
}

void TestExportBreaks::init()
{
    smtp = ReportCyclePeers::startMailServer(certificates);
    model = ReportCyclePeers::startModel(kChatReply);
    QVERIFY(smtp && model);
    kit = std::make_unique<DriverTestKit>();
}

void TestExportBreaks::cleanup()
{
    kit.reset();
    ReportCyclePeers::stop(smtp, model);
    for (SqlTestServer *each : {static_cast<SqlTestServer *>(postgres.get()), static_cast<SqlTestServer *>(mariadb.get())}) {
        if (!each)
            continue;
        if (!each->running())
            each->start();
        for (const QString &table : each->tables())
            each->query(QStringLiteral("DROP TABLE %1").arg(each->quoted(table)));
    }
}

void TestExportBreaks::cleanupTestCase()
{
    postgres.reset();
    mariadb.reset();
}

SqlTestServer *TestExportBreaks::server(const QString &name)
{
    const QString skip = name == u"postgres" ? postgresSkip : mariadbSkip;
    if (!skip.isEmpty())
        return nullptr;
    return name == u"postgres" ? static_cast<SqlTestServer *>(postgres.get()) : mariadb.get();
}

void TestExportBreaks::fillTags(SqlTestServer *server)
{
    const QDateTime first = QDateTime::currentDateTimeUtc().addSecs(-60LL * kRows);
    for (int t = 0; t < kTags.size(); ++t) {
        const QString table = server->quoted(kTags.at(t));
        QString error;
        server->query(QStringLiteral("CREATE TABLE %1 (sender_protocol VARCHAR(255) NOT NULL, sender_tag "
                                     "VARCHAR(255) NOT NULL, timestamp_utc VARCHAR(64) NOT NULL, value VARCHAR(2048) "
                                     "NOT NULL, value_type VARCHAR(64) NOT NULL)")
                          .arg(table),
                      &error);
        QCOMPARE(error, QString());
        QStringList rows;
        for (int i = 0; i < kRows; ++i) {
            const double value = 10.0 * (t + 1) + std::sin(i / 60.0) + (i % 7) * 0.01;
            rows << QStringLiteral("('plc', 'plc_tag', '%1', '%2', 'float')")
                        .arg(first.addSecs(60LL * i).toString(Qt::ISODateWithMs), QString::number(value, 'g', 10));
            if (rows.size() == 500 || i == kRows - 1) {
                server->query(QStringLiteral("INSERT INTO %1 VALUES %2").arg(table, rows.join(u',')), &error);
                QCOMPARE(error, QString());
                rows.clear();
            }
        }
    }
}

SqlDatabaseClient *TestExportBreaks::connectReporting(SqlTestServer *server)
{
    fillTags(server);
    if (QTest::currentTestFailed())
        return nullptr;
    const SmtpTestServer::Options account;
    QVariantList items;
    for (const QString &tag : kTags)
        items << QVariantMap{{"tag", tag}, {"enabled", true}};
    const ProtocolData data = server->connectionData(
        DriverTestKit::connectionName(), kTags,
        {{"AiReportsEnabled", true},
         {"AiReportIsolationForestEnabled", true},
         {"AiReportItems", items},
         {"AiApiUrl", model->baseUrl() + "/v1/chat/completions"},
         {"AiApiKey", "sk-breaks"},
         {"AiReportEmail", account.user},
         {"AiReportEmailPassword", account.password},
         {"AiReportRecipientEmails", "ops@plant.example"},
         {"AiReportEmailSmtpHost", "localhost"},
         {"AiReportEmailSmtpPort", int(smtp->port())}});
    auto *connection = static_cast<SqlDatabaseClient *>(kit->create(kSql, data));
    if (!connection)
        return nullptr;
    connection->Connect().waitForFinished();
    if (!QTest::qWaitFor([&] { return kit->statuses.contains("Connected"); }, 30000))
        return nullptr;
    onWorker(connection, [&] { folder = connection->aiReportRunner()->artifactDirectory(); });
    if (!writeBytes(folder + "/isolation_forest_model.joblib", kEarlierModel)
        || !writeBytes(folder + "/dataset_latest.json", kEarlierDataset))
        return nullptr;
    return connection;
}

bool TestExportBreaks::cycleRunning(SqlDatabaseClient *connection)
{
    bool running = false;
    onWorker(connection, [&] { running = connection->aiReportRunner()->isCycleRunning(); });
    return running;
}

bool TestExportBreaks::settleLog(const QString &name)
{
    const QString marker = QStringLiteral("export breaks marker %1").arg(++markers);
    LogManager::instance().logError(name, QStringLiteral("TEST"), marker);
    return QTest::qWaitFor([&] { return DriverTestKit::countLogged(name, marker) == 1; }, 15000);
}

void TestExportBreaks::addServerRows()
{
    QTest::addColumn<QString>("serverName");
    QTest::newRow("postgres") << "postgres";
    QTest::newRow("mariadb") << "mariadb";
}

void TestExportBreaks::verifyNothingKept(const QString &name)
{
    QCOMPARE(fileBytes(folder + "/isolation_forest_model.joblib"), kEarlierModel);
    QCOMPARE(fileBytes(folder + "/dataset_latest.json"), kEarlierDataset);
    QCOMPARE(DriverTestKit::countLogged(name, "Runner cycle completed successfully"), 0);
    QVERIFY(model->requests.isEmpty());
    QVERIFY(!smtp->waitForMessages(1, 200));
}

void TestExportBreaks::endExportSession(SqlTestServer *server)
{
    QString error;
    if (server == postgres.get()) {
        // Waits up to 10 s for the session to be gone.
        const auto ended = server->query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE "
                                         "backend_type = 'client backend' AND pid <> pg_backend_pid() ORDER BY "
                                         "backend_start DESC LIMIT 1",
                                         &error);
        QCOMPARE(error, QString());
        QCOMPARE(ended.value(0).value(0).toBool(), true);
        return;
    }
    const auto newest = server->query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'qf' AND ID <> "
                                      "CONNECTION_ID() ORDER BY ID DESC LIMIT 1",
                                      &error);
    QCOMPARE(error, QString());
    QCOMPARE(newest.size(), 1);
    const QString id = newest.first().first().toString();
    server->query("KILL CONNECTION " + id, &error);
    QCOMPARE(error, QString());
    QTRY_VERIFY(server->query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id).isEmpty());
}

void TestExportBreaks::runBrokenCycle(SqlDatabaseClient *connection, SqlTestServer *server, const Place &place,
                                      bool serverStops)
{
    runHeldCycle(connection, place, [&] {
        if (serverStops)
            server->stop();
        else
            endExportSession(server);
    });
    if (serverStops && !QTest::currentTestFailed())
        QCOMPARE(server->start(), QString());
}

void TestExportBreaks::runHeldCycle(SqlDatabaseClient *connection, const Place &place,
                                    const std::function<void()> &strike, const std::function<void()> &let_go,
                                    int wait_ms)
{
    const auto hold = std::make_shared<Hold>();
    const QString held_tag = kTags.at(place.tag);
    const int held_rows = place.rows;
    onWorker(connection, [&] {
        SqlAiReportRunner *runner = connection->aiReportRunner();
        runner->setExportProgress([hold, held_tag, held_rows](const QString &tag, qint64 rows) {
            if (tag == held_tag && rows == held_rows && hold->armed.exchange(false)) {
                hold->reached.release();
                hold->go.tryAcquire(1, 120000);
            }
        });
        runner->runCycle(true);
    });
    // Let go whatever happens below, so no export is left waiting on its thread.
    const auto release = qScopeGuard([hold] { hold->go.release(); });
    QTRY_VERIFY_WITH_TIMEOUT(hold->reached.available() > 0 || !cycleRunning(connection), 120000);
    QVERIFY2(hold->reached.tryAcquire(),
             qPrintable("the cycle ended before its export reached " + place.text() + ": " + failure()));
    strike();
    hold->go.release();
    if (let_go)
        let_go();
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(connection), wait_ms);
}

void TestExportBreaks::brokenBetweenTwoTags_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("serverStops"); // else only the export's session ends
    for (const QString &name : {QStringLiteral("postgres"), QStringLiteral("mariadb")}) {
        for (const bool stops : {false, true}) {
            const char *what = stops ? "server stopped" : "export's session ended";
            QTest::addRow("%s, %s after the last row of the tag before", qPrintable(name), what)
                << name << 1 << kRows << stops;
            QTest::addRow("%s, %s before the next tag's table is looked at", qPrintable(name), what)
                << name << 2 << -1 << stops;
        }
    }
}

// The break between one tag's last row and the next tag's column lookup: the cycle fails with
// the lost connection as its reason, naming the tag where it was found; no tag is said to have
// no table, the earlier model and dataset stay, the model is not asked, nothing is mailed.
void TestExportBreaks::brokenBetweenTwoTags()
{
    QFETCH(QString, serverName);
    QFETCH(int, tag);
    QFETCH(int, rows);
    QFETCH(bool, serverStops);
    SqlTestServer *db = server(serverName);
    if (!db)
        QF_SKIP_PEER(serverName == u"postgres" ? postgresSkip : mariadbSkip);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);
    runBrokenCycle(connection, db, Place{tag, rows}, serverStops);
    if (QTest::currentTestFailed())
        return;

    const QString name = kit->properties().name;
    QVERIFY(settleLog(name));
    QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_TABLE_COLUMNS_UNAVAILABLE"), 0);
    const QString reason = failure();
    const QRegularExpression named("^" + QRegularExpression::escape(kLost) + "(B_Level|C_Pressure) table=\\1: ");
    QVERIFY2(named.match(reason).hasMatch(), qPrintable(reason));
    QCOMPARE(DriverTestKit::countLogged(name, "[ERROR] AI report runner execution failed"), 1);
    QCOMPARE(DriverTestKit::countLogged(name, "Dataset export finished"), 0);
    verifyNothingKept(name);
}

void TestExportBreaks::brokenAnywhereNeverShrinksTheModel_data()
{
    addServerRows();
}

// The export's session ended, or the server stopped, at seeded random places of every phase
// (before a tag's table is looked at, before its rows are asked for, between its rows, after
// its last row). Where a statement follows the break the cycle fails with the lost
// connection as its reason and the earlier model and dataset stay; where none does, it fails
// so or completes with every tag whole.
// Never does it complete with a tag missing or cut short. Then a cycle without a break
// completes with every tag. QF_SEED sets the seed and QF_EXPORT_BREAKS the number of places
// (6); the outcomes are printed.
void TestExportBreaks::brokenAnywhereNeverShrinksTheModel()
{
    QFETCH(QString, serverName);
    SqlTestServer *db = server(serverName);
    if (!db)
        QF_SKIP_PEER(serverName == u"postgres" ? postgresSkip : mariadbSkip);
    bool given = false;
    const quint32 seed = quint32(qEnvironmentVariableIntValue("QF_SEED", &given));
    const quint32 used = given ? seed : QRandomGenerator::global()->generate();
    const int count = qEnvironmentVariableIsSet("QF_EXPORT_BREAKS") ? qEnvironmentVariableIntValue("QF_EXPORT_BREAKS")
                                                                   : 6;
    qInfo("seed %u, %d places", used, count);
    QRandomGenerator random(used);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);
    const QString name = kit->properties().name;

    int failed = 0;
    int whole = 0;
    int completions = 0;
    QStringList faults;
    for (int i = 0; i < count; ++i) {
        Place place;
        place.tag = int(random.bounded(kTags.size()));
        switch (random.bounded(4)) {
        case 0: place.rows = -1; break;
        case 1: place.rows = 0; break;
        case 2: place.rows = 1 + int(random.bounded(kRows - 1)); break;
        default: place.rows = kRows; break;
        }
        // One break in three stops the server, which no client library heals.
        const bool stops = random.bounded(3) == 0;
        const QString at = QStringLiteral("seed %1, place %2: %3, %4")
                               .arg(used)
                               .arg(i)
                               .arg(place.text(), stops ? QStringLiteral("server stopped") : QStringLiteral("session ended"));
        const QByteArray model_before = fileBytes(folder + "/isolation_forest_model.joblib");
        const QByteArray dataset_before = fileBytes(folder + "/dataset_latest.json");
        runBrokenCycle(connection, db, place, stops);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(settleLog(name), qPrintable(at));
        const QString reason = failure();
        const int completed_now = DriverTestKit::countLogged(name, "Runner cycle completed successfully");
        const bool completed = completed_now > completions;
        completions = completed_now;
        // The cycle is over, so a mail it sent is in the server's output: read what is there
        // (one mail per completed cycle, and none more).
        smtp->waitForMessages(completions + 1, 200);
        if (!completed && reason.startsWith(kLost) && fileBytes(folder + "/isolation_forest_model.joblib") == model_before
            && fileBytes(folder + "/dataset_latest.json") == dataset_before && int(smtp->messages().size()) == completions) {
            ++failed;
        } else if (completed && !place.statementFollows()
                   && datasetTags(folder + "/dataset_latest.json") == wholeTags()
                   && int(smtp->messages().size()) == completions) {
            ++whole;
        } else {
            faults << at + ": " + (completed ? "completed with " + datasetTags(folder + "/dataset_latest.json").join(u' ')
                                             : "failed with " + reason);
        }
    }
    qInfo("%s: %d places failed with the lost connection, %d completed whole, %d faults", qPrintable(serverName),
          failed, whole, int(faults.size()));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_TABLE_COLUMNS_UNAVAILABLE"), 0);

    // Without a break: every tag, the model trained and the mail sent.
    const int mails = int(smtp->messages().size());
    onWorker(connection, [&] {
        connection->aiReportRunner()->setExportProgress({});
        connection->aiReportRunner()->runCycle(true);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(connection), 240000);
    QCOMPARE(failure(), QString());
    QCOMPARE(datasetTags(folder + "/dataset_latest.json"), wholeTags());
    QVERIFY(fileBytes(folder + "/isolation_forest_model.joblib") != kEarlierModel);
    QVERIFY(smtp->waitForMessages(mails + 1));
    QVERIFY(settleLog(name));
    QCOMPARE(DriverTestKit::countLogged(name, "Runner cycle completed successfully"), completions + 1);
}

void TestExportBreaks::tableDroppedBeforeItsRowsIsLeftOut_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QString>("code");
    QTest::newRow("postgres") << "postgres" << "42P01";
    QTest::newRow("mariadb") << "mariadb" << "1146";
}

// A table dropped between its lookup and the query of its rows: the server answers that it
// does not exist, which proves the tag has nothing to give. The tag is left out and logged
// with the server's code, and the cycle completes with the other tags.
void TestExportBreaks::tableDroppedBeforeItsRowsIsLeftOut()
{
    QFETCH(QString, serverName);
    QFETCH(QString, code);
    SqlTestServer *db = server(serverName);
    if (!db)
        QF_SKIP_PEER(serverName == u"postgres" ? postgresSkip : mariadbSkip);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);
    runHeldCycle(connection, Place{2, 0}, [&] {
        QString error;
        db->query("DROP TABLE " + db->quoted(kTags.at(2)), &error);
        QCOMPARE(error, QString());
    });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(failure(), QString());
    QStringList left = wholeTags();
    left.removeAt(2);
    QCOMPARE(datasetTags(folder + "/dataset_latest.json"), left);
    QVERIFY(smtp->waitForMessages(1));
    const QString name = kit->properties().name;
    QVERIFY(settleLog(name));
    QCOMPARE(DriverTestKit::countLogged(name, "Failed to query tag values for isolation forest dataset (code=" + code
                                                  + " details=table=C_Pressure error="),
             1);
    QCOMPARE(DriverTestKit::countLogged(name, "Runner cycle completed successfully"), 1);
}

void TestExportBreaks::silentServerDuringExport_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<bool>("stop"); // else the silence is left to be noticed
    for (const QString &name : {QStringLiteral("postgres"), QStringLiteral("mariadb")}) {
        QTest::addRow("%s, left to be noticed", qPrintable(name)) << name << false;
        QTest::addRow("%s, the connection stopped", qPrintable(name)) << name << true;
    }
}

// Every process of the server stopped (SIGSTOP) while the export is held before a tag's table
// is looked at, then the export let go into the silence. Left alone, its wait is cut once the
// server has said nothing for the bound, and the cycle fails with that reason; with a stop of
// the connection asked for right after, the export ends well before the bound. Either way the
// earlier model and dataset stay, the model is not asked and nothing is mailed.
void TestExportBreaks::silentServerDuringExport()
{
    QFETCH(QString, serverName);
    QFETCH(bool, stop);
    SqlTestServer *db = server(serverName);
    if (!db)
        QF_SKIP_PEER(serverName == u"postgres" ? postgresSkip : mariadbSkip);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);
    const auto resumed = qScopeGuard([db] { db->resume(); });
    QElapsedTimer since;
    QFuture<void> stopped;
    runHeldCycle(
        connection, Place{2, -1}, [&] { QVERIFY(db->pause()); },
        [&] {
            since.start();
            if (stop)
                stopped = connection->Stop();
        },
        stop ? 10000 : 60000);
    if (QTest::currentTestFailed())
        return;
    qInfo("%s: the cycle ended %lld ms after the export went into the silence", qPrintable(serverName),
          since.elapsed());
    QVERIFY(db->resume());
    if (stop)
        QTRY_VERIFY(stopped.isFinished());

    const QString name = kit->properties().name;
    QVERIFY(settleLog(name));
    const QString reason = failure();
    QVERIFY2(reason.startsWith(kLost + "C_Pressure table=C_Pressure: "), qPrintable(reason));
    if (!stop)
        QVERIFY2(reason.contains("The server sent nothing for 15 s"), qPrintable(reason));
    verifyNothingKept(name);
}

void TestExportBreaks::busyServerDuringExport_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QString>("busy");
    for (const QString &name : {QStringLiteral("postgres"), QStringLiteral("mariadb")}) {
        QTest::addRow("%s, rows that start 18 s late", qPrintable(name)) << name << "late rows";
        QTest::addRow("%s, a lock held 18 s", qPrintable(name)) << name << "lock";
        QTest::addRow("%s, stopped while it works", qPrintable(name)) << name << "stopped";
    }
}

// A server that works longer than the silence bound before a tag's first row: the tag's
// table a view whose rows start late (a sleep before them), or a lock another session holds
// on it. The export is never cut for that: it reads every tag, and its log says what it
// waited for. The same server stopped (SIGSTOP) while it works still fails the export,
// about the bound after its last word, with "The server sent nothing for 15 s".
void TestExportBreaks::busyServerDuringExport()
{
    QFETCH(QString, serverName);
    QFETCH(QString, busy);
    SqlTestServer *db = server(serverName);
    if (!db)
        QF_SKIP_PEER(serverName == u"postgres" ? postgresSkip : mariadbSkip);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);
    const bool postgres_server = db == postgres.get();
    const QString table = db->quoted("C_Pressure");
    const QString rows = db->quoted("C_Pressure_rows");
    QString error;
    // The server going on, a statement still reading the view is ended before the view goes.
    const auto undo = qScopeGuard([db, table, rows, postgres_server] {
        db->resume();
        if (postgres_server) {
            db->query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                      "AND query LIKE '%C_Pressure%'");
        } else {
            for (const QVariantList &row : db->query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> "
                                                     "CONNECTION_ID() AND INFO LIKE '%C_Pressure%'"))
                db->query("KILL CONNECTION " + row.value(0).toString());
        }
        db->query("DROP VIEW IF EXISTS " + table);
        db->query(postgres_server ? "ALTER TABLE " + rows + " RENAME TO " + table
                                  : "RENAME TABLE " + rows + " TO " + table);
    });
    if (busy != u"lock") {
        const int seconds = busy == u"late rows" ? 18 : 60;
        for (const QString &sql :
             {postgres_server ? "ALTER TABLE " + table + " RENAME TO " + rows : "RENAME TABLE " + table + " TO " + rows,
              postgres_server
                  ? QStringLiteral("CREATE VIEW %1 AS SELECT r.* FROM %2 r CROSS JOIN pg_sleep(%3) s")
                        .arg(table, rows)
                        .arg(seconds)
                  : QStringLiteral("CREATE VIEW %1 AS SELECT r.* FROM %2 r JOIN (SELECT SLEEP(%3) AS slept) s")
                        .arg(table, rows)
                        .arg(seconds)}) {
            db->query(sql, &error);
            QCOMPARE(error, QString());
        }
    }
    // The lock is held by a session of its own, on this thread.
    const QString locker = QStringLiteral("export_breaks_locker");
    const auto unlock = qScopeGuard([locker] { QSqlDatabase::removeDatabase(locker); });
    std::optional<QSqlQuery> holding;
    if (busy == u"lock") {
        const QVariantMap settings = db->connectionSettings();
        QSqlDatabase session = QSqlDatabase::addDatabase(db->qtDriver(), locker);
        session.setHostName(settings.value("Ip").toString());
        session.setPort(settings.value("Port").toInt());
        session.setDatabaseName(settings.value("Database").toString());
        session.setUserName(settings.value("User").toString());
        session.setPassword(settings.value("Pass").toString());
        QVERIFY2(session.open(), qPrintable(session.lastError().text()));
        holding.emplace(session);
        for (const QString &sql : postgres_server
                 ? QStringList{"BEGIN", "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}
                 : QStringList{"LOCK TABLES " + table + " WRITE"})
            QVERIFY2(holding->exec(sql), qPrintable(holding->lastError().text()));
    }

    struct Outcome
    {
        std::atomic<bool> done{false};
        bool ok = false;
        QString error;
    };
    const auto outcome = std::make_shared<Outcome>();
    const QString path = folder + "/busy_dataset.json";
    onWorker(connection, [&] {
        connection->aiReportRunner()->startDatasetExport(path, [outcome](bool ok, const QString &why) {
            outcome->ok = ok;
            outcome->error = why;
            outcome->done = true;
        });
    });
    const QString name = kit->properties().name;
    const QString waiting = "Waiting for the server at tag=C_Pressure table=C_Pressure: the statement has run ";
    if (busy == u"lock") {
        const QString waiters = postgres_server
            ? "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE '%lock%' AND COMMAND = 'Query'";
        QTRY_VERIFY_WITH_TIMEOUT(db->query(waiters).value(0).value(0).toInt() > 0, 120000);
        // Held past the bound.
        QTest::qWait(18000);
        QVERIFY(holding->exec(postgres_server ? "COMMIT" : "UNLOCK TABLES"));
        holding.reset();
    }
    QElapsedTimer since;
    if (busy == u"stopped") {
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name, waiting) > 0, 120000);
        QVERIFY(db->pause());
        since.start();
    }
    QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 240000);
    QVERIFY(settleLog(name));
    if (busy == u"stopped") {
        qInfo("%s: the export failed %lld ms after the server stopped", qPrintable(serverName), since.elapsed());
        QVERIFY(!outcome->ok);
        QVERIFY2(outcome->error.startsWith(kLost + "C_Pressure table=C_Pressure: "), qPrintable(outcome->error));
        QVERIFY2(outcome->error.contains("The server sent nothing for 15 s"), qPrintable(outcome->error));
        QVERIFY(!QFile::exists(path));
        return;
    }
    QVERIFY2(outcome->ok, qPrintable(outcome->error));
    QCOMPARE(datasetTags(path), wholeTags());
    QVERIFY(DriverTestKit::countLogged(name, waiting) > 0);
    QCOMPARE(DriverTestKit::countLogged(name, busy == u"lock" ? "the server keeps it waiting for another session's lock ("
                                                              : "the server works on it (")
                 > 0,
             true);
}

void TestExportBreaks::exportOpenedDuringAReopen_data()
{
    addServerRows();
}

// An export about to open its connection (held there through its seam), then the storing
// session ended by the server and a value stored: the session's handle is renewed, its
// connection name taken away and added back, and the export opens its connection inside that
// renewal (let go through the renewal's seam, which holds the renewal until the export looks
// at its first table). The export reads every tag.
void TestExportBreaks::exportOpenedDuringAReopen()
{
    QFETCH(QString, serverName);
    SqlTestServer *db = server(serverName);
    if (!db)
        QF_SKIP_PEER(serverName == u"postgres" ? postgresSkip : mariadbSkip);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);

    struct Outcome
    {
        QSemaphore opening;
        QSemaphore open;
        QSemaphore opened;
        std::atomic<int> renewals{0};
        std::atomic<bool> nameAway{false};
        std::atomic<bool> done{false};
        bool ok = false;
        QString error;
    };
    const auto outcome = std::make_shared<Outcome>();
    const auto letGo = qScopeGuard([outcome] { outcome->open.release(); });
    const QString path = folder + "/reopen_dataset.json";
    onWorker(connection, [&] {
        SqlAiReportRunner *runner = connection->aiReportRunner();
        runner->setExportOpeningSeam([outcome] {
            outcome->opening.release();
            outcome->open.tryAcquire(1, 60000);
        });
        runner->setExportProgress([outcome](const QString &, qint64 rows) {
            if (rows == -1)
                outcome->opened.release();
        });
        connection->setSessionRenewSeam([outcome, name = connection->sqlConnectionName()] {
            if (outcome->renewals++ > 0)
                return;
            outcome->nameAway = !QSqlDatabase::contains(name);
            outcome->open.release();
            // The export has opened its connection once it looks at its first table.
            outcome->opened.tryAcquire(1, 30000);
        });
        runner->startDatasetExport(path, [outcome](bool ok, const QString &error) {
            outcome->ok = ok;
            outcome->error = error;
            outcome->done = true;
        });
    });
    QVERIFY(outcome->opening.tryAcquire(1, 30000));
    endExportSession(db);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(TestSupport::await(connection->Publish(kTags.first(), "1", "plc::t1")));
    QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 120000);
    QCOMPARE(outcome->renewals.load(), 1);
    QVERIFY(outcome->nameAway);
    QVERIFY2(outcome->ok, qPrintable(outcome->error));
    // The stored value may be read with its tag or not.
    QStringList tags = datasetTags(path);
    if (!tags.isEmpty() && tags.first() == QStringLiteral("%1=%2").arg(kTags.first()).arg(kRows + 1))
        tags.first() = QStringLiteral("%1=%2").arg(kTags.first()).arg(kRows);
    QCOMPARE(tags, wholeTags());
}

// A PostgreSQL server that sends a NOTICE quoting the password while the export reads a tag
// (its table turned into a view over a function that raises it): the notice becomes a debug
// line of its own category without the password, which is nowhere on the terminal or in the
// log, and the cycle completes with every tag.
void TestExportBreaks::noticeDuringExportQuotingThePassword()
{
    SqlTestServer *db = server("postgres");
    if (!db)
        QF_SKIP_PEER(postgresSkip);
    SqlDatabaseClient *connection = connectReporting(db);
    QVERIFY(connection);
    const QString password = db->connectionSettings().value("Pass").toString();
    QVERIFY(!password.isEmpty());
    const QString table = db->quoted("D_Temp");
    const QString rows = db->quoted("D_Temp_rows");
    const auto undo = qScopeGuard([db, table, rows] {
        db->query("DROP VIEW IF EXISTS " + table);
        db->query("DROP FUNCTION IF EXISTS qf_noisy_rows()");
        db->query("ALTER TABLE " + rows + " RENAME TO \"D_Temp\"");
    });
    QString error;
    for (const QString &sql :
         {"ALTER TABLE " + table + " RENAME TO \"D_Temp_rows\"",
          "CREATE FUNCTION qf_noisy_rows() RETURNS SETOF " + rows + " LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE "
              "'your password is %', '" + password + "'; RETURN QUERY SELECT * FROM " + rows + "; END $$",
          "CREATE VIEW " + table + " AS SELECT * FROM qf_noisy_rows()"}) {
        db->query(sql, &error);
        QCOMPARE(error, QString());
    }
    QLoggingCategory::setFilterRules(QStringLiteral("quenderfall.sql.notice.debug=true"));
    const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    MessageCapture::install();
    const auto uninstall = qScopeGuard([] { MessageCapture::uninstall(); });
    StderrCapture capture;
    onWorker(connection, [&] { connection->aiReportRunner()->runCycle(true); });
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(connection), 240000);
    const QByteArray printed = capture.release();
    QCOMPARE(failure(), QString());
    QCOMPARE(datasetTags(folder + "/dataset_latest.json"), wholeTags());
    const QStringList told = MessageCapture::messages().filter("your password is");
    QVERIFY(!told.isEmpty());
    QVERIFY2(told.filter(password).isEmpty(), qPrintable(told.join('\n')));
    QVERIFY2(!printed.contains(password.toUtf8()), printed.constData());
    const QString name = kit->properties().name;
    QVERIFY(settleLog(name));
    QCOMPARE(DriverTestKit::countLogged(name, password), 0);
}

QTEST_MAIN(TestExportBreaks)
#include "tst_export_breaks.moc"

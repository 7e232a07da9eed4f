// Whole report cycles of a real "SQL_DATABASE" connection: values stored in a private
// PostgreSQL server, the real isolation-forest scripts, a stand-in of the hosted language
// model on loopback and a real SMTP server (aiosmtpd over STARTTLS with a CA the test trusts).
// Also: the connection removed while the model holds its reply, the scripts' interpreter
// ended with the connection, and an export whose database connection breaks.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <cmath>
#include <csignal>

#include "DriverTestKit.h"
#include "HtmlAlert.h"
#include "HttpTestServer.h"
#include "MarkdownReport.h"
#include "PlainTextAlert.h"
#include "PostgresServer.h"
#include "ReportCyclePeers.h"
#include "ProtocolManager.h"
#include "ReportContentHelpers.h"
#include "SmtpTestServer.h"
#include "SqlAiReportRunner.h"
#include "SqlDatabaseClient.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

constexpr ProtocolType kSql = 10;

const QByteArray kChatReply = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop",
  "message":{"role":"assistant","content":"## Summary\n**Temp** spiked at 10:00.\n* Check the cooling loop."}}]})";

// The state keys a report cycle writes after the language model has answered.
const QStringList kOutcomeKeys = {"AiReportLastRunUtc",   "AiReportLastLlmUtc",     "AiReportLastLlmRawResponse",
                                  "AiReportLastLlmReport", "AiReportLastEmailUtc",  "AiReportLastEmailError",
                                  "AiReportIsolationLastError", "AiReportLastFullTechnicalReport",
                                  "AiReportLastEmailAlert"};

HttpTestResponse silence()
{
    HttpTestResponse response;
    response.kind = HttpTestResponse::Silence;
    return response;
}

// The body of a received message with CR LF line ends made LF.
QString messageBody(const QString &data)
{
    QString body = data.mid(data.indexOf(QStringLiteral("\r\n\r\n")) + 4);
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return body.trimmed();
}

QString headerOf(const QString &data, const QString &name)
{
    for (const QString &line : data.split(QStringLiteral("\r\n"))) {
        if (line.isEmpty())
            break;
        if (line.startsWith(name + QStringLiteral(": ")))
            return line.mid(name.size() + 2);
    }
    return QString();
}

} // namespace

class TestReportCycle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void analysedReportIsMailedThenNotDueAgain();
    void twoInjectedFaultsLeadTheMail();
    void mailCountsWhatTheCutListLeftOut();
    void cleanPlantMailSaysNothingWasDetected();
    void unanalysedTagIsNamedInMailAndLog();
    void storingGoesOnWhileTheCycleRuns();
    void rawDatasetReportWithRefusedLogin();
    void rawDatasetBeyondTheRequestLimit();
    void echoedKeyStaysOutOfStateAndMail();
    void connectionRemovedWhileTheModelHoldsItsReply();
    void wrappedInterpreterEndsWithTheConnection_data();
    void wrappedInterpreterEndsWithTheConnection();
    void exportThatLosesItsConnectionFailsTheCycle_data();
    void exportThatLosesItsConnectionFailsTheCycle();

private:
    ProtocolData sqlData(const QVariantMap &settings) const;
    void storeValues(ProtocolIf *connection);
    void createTagTable(const QString &tag);
    // Three days of one reading a minute, ending now: level, a daily swing, deterministic
    // noise of the given width (key picks the sequence) and the SQL expression fault of the
    // row number g.
    void fillTagTable(const QString &tag, double level, double swing, double noise, int key, const QString &fault);
    // Connects a connection of the data, runs one forced cycle on the stored tables and
    // returns the e-mail's body.
    QString mailOfCycle(const ProtocolData &data);
    // Connects the connection, stores the values and runs one forced cycle to its end.
    void runForcedCycle(const ProtocolData &data, ProtocolIf **connection);
    SqlAiReportRunner *runnerOf(ProtocolIf *connection) const
    {
        return static_cast<SqlDatabaseClient *>(connection)->aiReportRunner();
    }
    template <typename Work>
    void onWorker(QObject *object, Work work)
    {
        QMetaObject::invokeMethod(object, work, Qt::BlockingQueuedConnection);
    }
    bool cycleRunning(ProtocolIf *connection)
    {
        bool running = false;
        onWorker(connection, [&] { running = runnerOf(connection)->isCycleRunning(); });
        return running;
    }

    std::unique_ptr<PostgresServer> postgres;
    QString skipReason;
    TestCertificates certificates;
    std::unique_ptr<SmtpTestServer> smtp;
    std::unique_ptr<HttpTestServer> model;
    std::unique_ptr<DriverTestKit> kit;
};

void TestReportCycle::initTestCase()
{
    DriverTestKit::prepareLogs();
    qputenv("QUENDERFALL_AI_PYTHON", "/usr/bin/python3");
    QCOMPARE(certificates.create(), QString());
    certificates.trustProcessWide();
    postgres = std::make_unique<PostgresServer>();
    skipReason = postgres->startForTests();
}

void TestReportCycle::init()
{
    if (!skipReason.isEmpty())
        QF_SKIP_PEER(skipReason);
    smtp = ReportCyclePeers::startMailServer(certificates);
    model = ReportCyclePeers::startModel(kChatReply);
    QVERIFY(smtp && model);
    kit = std::make_unique<DriverTestKit>();
}

void TestReportCycle::cleanup()
{
    kit.reset();
    ReportCyclePeers::stop(smtp, model);
    if (postgres && postgres->running()) {
        for (const QString &table : postgres->tables())
            postgres->query(QStringLiteral("DROP TABLE \"%1\"").arg(table));
    }
}

void TestReportCycle::cleanupTestCase()
{
    postgres.reset();
}

ProtocolData TestReportCycle::sqlData(const QVariantMap &settings) const
{
    const SmtpTestServer::Options account;
    ProtocolData data;
    data.name = DriverTestKit::connectionName();
    const QVariantMap base{
        {"DbType", "PostgreSQL"},
        {"Ip", "127.0.0.1"},
        {"Port", int(postgres->port())},
        {"Database", PostgresServer::kDatabase},
        {"User", PostgresServer::kUser},
        {"Pass", PostgresServer::kPassword},
        {"Timeout", 5000},
        {"AiReportsEnabled", true},
        {"AiReportItems", QVariantList{QVariantMap{{"tag", "Temp"}, {"enabled", true}, {"observation", "cooling"}},
                                       QVariantMap{{"tag", "Pressure"}, {"enabled", true}}}},
        {"AiApiUrl", model->baseUrl() + "/v1/chat/completions"},
        {"AiApiKey", "sk-cycle"},
        {"AiReportActiveName", "Daily"},
        {"AiReportEmail", account.user},
        {"AiReportEmailPassword", account.password},
        {"AiReportRecipientEmails", "ops@plant.example;\nmaint@plant.example"},
        {"AiReportEmailSmtpHost", "localhost"},
        {"AiReportEmailSmtpPort", int(smtp->port())},
    };
    for (auto it = base.cbegin(); it != base.cend(); ++it)
        data.SetCustomValue(it.key(), it.value());
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        data.SetCustomValue(it.key(), it.value());
    for (const QString &name : {QStringLiteral("Temp"), QStringLiteral("Pressure")}) {
        TagData tag;
        tag.name = name;
        data.SetTag(tag);
    }
    return data;
}

// Sixty readings per tag around a steady level, with one far outlier on "Temp".
void TestReportCycle::storeValues(ProtocolIf *connection)
{
    for (int i = 0; i < 60; ++i) {
        const double temp = i == 42 ? 180.0 : 70.0 + (i % 7) * 0.25;
        const double pressure = 2.0 + (i % 5) * 0.01;
        QVERIFY(TestSupport::await(connection->Publish("Temp", QString::number(temp + i * 1e-6), "plc::t")));
        QVERIFY(TestSupport::await(connection->Publish("Pressure", QString::number(pressure + i * 1e-6), "plc::p")));
    }
}

void TestReportCycle::createTagTable(const QString &tag)
{
    QString error;
    postgres->query(QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\" (sender_protocol VARCHAR(255) NOT NULL, "
                                   "sender_tag VARCHAR(255) NOT NULL, timestamp_utc VARCHAR(64) NOT NULL, value "
                                   "VARCHAR(2048) NOT NULL, value_type VARCHAR(64) NOT NULL)")
                        .arg(tag),
                    &error);
    QCOMPARE(error, QString());
}

void TestReportCycle::fillTagTable(const QString &tag, double level, double swing, double noise, int key,
                                   const QString &fault)
{
    createTagTable(tag);
    QString error;
    postgres->query(
        QStringLiteral("INSERT INTO \"%1\" SELECT 'plc', 'plc_tag', to_char(now() AT TIME ZONE 'utc' - interval "
                       "'3 days' + g * interval '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), (%2 + %3 * "
                       "sin(2 * pi() * (g % 1440) / 1440.0) + %4 * (2 * (x - floor(x)) - 1) + (%5))::text, 'float' "
                       "FROM (SELECT g, abs(sin(g * 12.9898 + %6 * 78.233) * 43758.5453) AS x FROM "
                       "generate_series(0, 3 * 1440 - 1) g) s")
            .arg(tag)
            .arg(level)
            .arg(swing)
            .arg(noise)
            .arg(fault)
            .arg(key),
        &error);
    QCOMPARE(error, QString());
}

QString TestReportCycle::mailOfCycle(const ProtocolData &data)
{
    ProtocolIf *connection = kit->create(kSql, data);
    if (!connection)
        return QString();
    connection->Connect().waitForFinished();
    if (!QTest::qWaitFor([&] { return kit->statuses.contains("Connected"); }, 10000))
        return QString();
    onWorker(connection, [&] { runnerOf(connection)->runCycle(true); });
    if (!QTest::qWaitFor([&] { return !cycleRunning(connection); }, 240000) || !smtp->waitForMessages(1))
        return QString();
    return messageBody(smtp->messages().first().data);
}

void TestReportCycle::runForcedCycle(const ProtocolData &data, ProtocolIf **connection)
{
    ProtocolIf *created = kit->create(kSql, data);
    QVERIFY(created);
    created->Connect().waitForFinished();
    QTRY_VERIFY(kit->statuses.contains("Connected"));
    storeValues(created);
    onWorker(created, [&] { runnerOf(created)->runCycle(true); });
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(created), 240000);
    *connection = created;
}

void TestReportCycle::analysedReportIsMailedThenNotDueAgain()
{
    ProtocolIf *connection = nullptr;
    runForcedCycle(sqlData({{"AiReportIsolationForestEnabled", true}}), &connection);
    QVERIFY(connection);
    QVERIFY(smtp->waitForMessages(1));

    const QVariantMap state = kit->properties().customData;
    // The model was asked with the analysis and the system's own renderings of it.
    QCOMPARE(model->requests.size(), 1);
    const HttpTestRequest &asked = model->requests.first();
    QCOMPARE(asked.headers.value("authorization"), QByteArray("Bearer sk-cycle"));
    const QJsonObject analysis =
        QJsonDocument::fromJson(state.value("AiReportIsolationLastAnalysisJson").toString().toUtf8()).object();
    QVERIFY(!analysis.isEmpty());
    QVERIFY(analysis.value("anomalies").toArray().size() + analysis.value("topAnomalies").toArray().size() > 0);
    const QString prompt = asked.json().value("messages").toArray().at(1).toObject().value("content").toString();
    const QJsonObject data = QJsonDocument::fromJson(prompt.mid(prompt.indexOf("INPUT DATA:\n") + 12).toUtf8()).object();
    QCOMPARE(data.value("contextMode").toString(), QStringLiteral("isolation_analysis"));
    QCOMPARE(data.value("context").toObject(), analysis);
    QCOMPARE(data.value("executiveEmailAlertHtml").toString(), HtmlAlert::renderHtmlAlert(analysis, "English"));
    QCOMPARE(data.value("tagMetadata").toObject().value("selectedTags").toArray().size(), 2);

    // Every state key of the outcome, at the cycle's time.
    for (const QString &key : kOutcomeKeys)
        QVERIFY2(state.contains(key), qPrintable(key));
    const QString cycleTime = state.value("AiReportLastRunUtc").toString();
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$").match(cycleTime).hasMatch());
    QCOMPARE(state.value("AiReportLastLlmUtc").toString(), cycleTime);
    QCOMPARE(state.value("AiReportLastEmailUtc").toString(), cycleTime);
    QCOMPARE(state.value("AiReportLastLlmRawResponse").toString(), QString::fromUtf8(kChatReply).trimmed());
    QCOMPARE(state.value("AiReportLastLlmReport").toString(),
             QStringLiteral("## Summary\n**Temp** spiked at 10:00.\n* Check the cooling loop."));
    QCOMPARE(state.value("AiReportLastEmailError").toString(), QString());
    QCOMPARE(state.value("AiReportIsolationLastError").toString(), QString());
    QCOMPARE(state.value("AiReportLastFullTechnicalReport").toString(), MarkdownReport::renderMarkdownReport(analysis));
    const QString alert = PlainTextAlert::renderPlainTextAlert(analysis, "English");
    QCOMPARE(state.value("AiReportLastEmailAlert").toString(), alert);

    // The e-mail carries the executive alert as its one text part.
    const SmtpTestServer::Message message = smtp->messages().first();
    QCOMPARE(message.recipients, (QStringList{"ops@plant.example", "maint@plant.example"}));
    QCOMPARE(headerOf(message.data, "Subject"), QStringLiteral("AI Report - %1 (Daily)").arg(kit->properties().name));
    QCOMPARE(headerOf(message.data, "Content-Type"), QStringLiteral("text/plain; charset=UTF-8"));
    QCOMPARE(messageBody(message.data), alert.trimmed());

    // A second, scheduled run right after: neither training nor report is due.
    onWorker(connection, [&] { runnerOf(connection)->runCycle(false); });
    QVERIFY(!cycleRunning(connection));
    const QVariantMap after = kit->properties().customData;
    for (const QString &key : kOutcomeKeys)
        QCOMPARE(after.value(key), state.value(key));
    QCOMPARE(model->requests.size(), 1);
    QVERIFY(!smtp->waitForMessages(2, 500));
    QVERIFY(DriverTestKit::waitForLogMarker(kit->properties().name));
    QCOMPARE(DriverTestKit::countLogged(kit->properties().name, "No training/report task is due in this cycle."), 1);
}

// A plant of ten tags with a week of five-minute history (noise and a daily swing) and two
// unmistakable faults: the pump's vibration bursts for four readings, the discharge pressure
// drops once and jumps once. The analysis reports those two tags and no other, and the mail's
// top alerts are their faulty readings, the farthest from normal first.
void TestReportCycle::twoInjectedFaultsLeadTheMail()
{
    struct Tag
    {
        const char *name;
        double level, noise, swing;
    };
    const QList<Tag> plant{{"P101_Vibration", 2.1, 0.1, 0.15},       {"PT102_DischargePressure", 6.2, 0.03, 0.05},
                           {"DT110_Density", 1.0275, 0.002, 0.0},     {"IT106_MotorCurrent", 125.0, 1.5, 4.0},
                           {"TT103_Temperature", 71.0, 0.3, 2.0},     {"FT104_Flow", 48.0, 0.6, 3.0},
                           {"LT105_Level", 62.0, 0.5, 1.5},           {"PT107_SuctionPressure", 1.8, 0.02, 0.0},
                           {"ST108_Speed", 1480.0, 4.0, 0.0},         {"AT109_pH", 7.1, 0.03, 0.02}};
    constexpr int kRows = 7 * 288;
    const QMap<QPair<QString, int>, double> faults{{{"P101_Vibration", 1400}, 12.7}, {{"P101_Vibration", 1401}, 14.1},
                                                   {{"P101_Vibration", 1402}, 15.6}, {{"P101_Vibration", 1403}, 13.3},
                                                   {{"PT102_DischargePressure", 1700}, 0.4},
                                                   {{"PT102_DischargePressure", 1950}, 11.3}};

    QVariantList items;
    for (const Tag &tag : plant)
        items.append(QVariantMap{{"tag", tag.name}, {"enabled", true}});
    ProtocolData data = sqlData({{"AiReportIsolationForestEnabled", true}, {"AiReportItems", items},
                                 {"AiReportPastDataDays", 8}});
    for (const Tag &tag : plant) {
        TagData tag_data;
        tag_data.name = tag.name;
        data.SetTag(tag_data);
    }
    ProtocolIf *connection = kit->create(kSql, data);
    QVERIFY(connection);
    connection->Connect().waitForFinished();
    QTRY_VERIFY(kit->statuses.contains("Connected"));

    QRandomGenerator random(32);
    const QDateTime first = QDateTime::currentDateTimeUtc().addSecs(-300LL * kRows);
    for (const Tag &tag : plant) {
        createTagTable(tag.name);
        QString error;
        QStringList rows;
        for (int i = 0; i < kRows; ++i) {
            const QDateTime time = first.addSecs(300LL * i);
            const double gauss = std::sqrt(-2.0 * std::log(1.0 - random.generateDouble()))
                                 * std::cos(2.0 * M_PI * random.generateDouble());
            const double hour = time.time().msecsSinceStartOfDay() / 3600000.0;
            const double value = faults.value({tag.name, i}, tag.level + tag.swing * std::sin(2.0 * M_PI * hour / 24.0)
                                                                 + tag.noise * gauss);
            rows.append(QStringLiteral("('plc', 'plc_tag', '%1', '%2', 'float')")
                            .arg(time.toString(Qt::ISODateWithMs), QString::number(value, 'g', 10)));
            if (rows.size() == 500 || i == kRows - 1) {
                postgres->query(QStringLiteral("INSERT INTO \"%1\" VALUES %2").arg(tag.name, rows.join(u',')), &error);
                QCOMPARE(error, QString());
                rows.clear();
            }
        }
    }

    onWorker(connection, [&] { runnerOf(connection)->runCycle(true); });
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(connection), 240000);
    QVERIFY(smtp->waitForMessages(1));

    const QJsonObject analysis = QJsonDocument::fromJson(
        kit->properties().customData.value("AiReportIsolationLastAnalysisJson").toString().toUtf8()).object();
    QCOMPARE(analysis.value("anomaliesByTag").toObject(),
             (QJsonObject{{"P101_Vibration", 4}, {"PT102_DischargePressure", 2}}));
    const QString body = messageBody(smtp->messages().first().data);
    QVERIFY2(body.contains("Anomalies detected: 6\nAffected tags: 2\n"), qPrintable(body));
    const QString top = body.mid(body.indexOf("Top alerts:"));
    QVERIFY2(top.contains("1. PT102_DischargePressure = 0.4\n") && top.contains("2. PT102_DischargePressure = 11.3\n")
                 && top.contains("3. P101_Vibration = 15.6\n"),
             qPrintable(body));
}

// A three-hour step and a spike on one tag, a three-hour step on the other: the analysis finds
// more anomalies than it lists, and the mail gives what it found, overall and per tag.
void TestReportCycle::mailCountsWhatTheCutListLeftOut()
{
    fillTagTable("Temp", 70.0, 1.0, 0.5, 1, "CASE WHEN g BETWEEN 2000 AND 2179 THEN 15 WHEN g = 3000 THEN 40 ELSE 0 END");
    fillTagTable("Pressure", 2.0, 0.0, 0.05, 2, "CASE WHEN g BETWEEN 1000 AND 1179 THEN -3 ELSE 0 END");
    const QString body = mailOfCycle(sqlData({{"AiReportIsolationForestEnabled", true}}));
    QVERIFY(!body.isEmpty());

    const QJsonObject analysis = QJsonDocument::fromJson(
        kit->properties().customData.value("AiReportIsolationLastAnalysisJson").toString().toUtf8()).object();
    const int found = analysis.value("anomaliesDetected").toInt();
    QVERIFY2(analysis.value("anomalies").toArray().size() < found, qPrintable(body));
    QVERIFY2(body.contains(QStringLiteral("Anomalies detected: %1\nAffected tags: 2\n").arg(found)), qPrintable(body));
    const QJsonObject by_tag = analysis.value("anomaliesByTag").toObject();
    QCOMPARE(by_tag.keys(), (QStringList{"Pressure", "Temp"}));
    // Each tag's range spans all its anomalies, not only the listed ones: the step and the
    // spike of "Temp" both.
    const QJsonObject ranges = analysis.value("anomalyRangesByTag").toObject();
    for (auto it = by_tag.constBegin(); it != by_tag.constEnd(); ++it) {
        const QJsonObject range = ranges.value(it.key()).toObject();
        QVERIFY2(body.contains(QStringLiteral("%1\n  Anomalies: %2\n  Range: %3 to %4\n")
                                   .arg(it.key())
                                   .arg(it.value().toInt())
                                   .arg(ReportContentHelpers::formatReportNumber(range.value("lowest").toDouble()),
                                        ReportContentHelpers::formatReportNumber(range.value("highest").toDouble()))),
                 qPrintable(body));
    }
    QVERIFY(ranges.value("Temp").toObject().value("highest").toDouble() >= 105.0);
    QVERIFY(ranges.value("Temp").toObject().value("lowest").toDouble() < 95.0);
    QVERIFY(body.contains("What happened:\nIndustrial telemetry showed abnormal behavior that requires review.\n"));
}

// Three days without a fault: the mail keeps the classification but says that nothing was
// detected.
void TestReportCycle::cleanPlantMailSaysNothingWasDetected()
{
    fillTagTable("Temp", 70.0, 1.0, 0.5, 1, "0");
    fillTagTable("Pressure", 2.0, 0.0, 0.05, 2, "0");
    const QString body = mailOfCycle(sqlData({{"AiReportIsolationForestEnabled", true}}));
    QVERIFY(!body.isEmpty());
    QVERIFY2(body.contains("Classification: Possible Process Disturbance\n"), qPrintable(body));
    QVERIFY2(body.contains("What happened:\nNo abnormal behavior was detected in the analyzed telemetry.\n"),
             qPrintable(body));
    QVERIFY2(body.contains(QStringLiteral("Samples analyzed: %1\nAnomalies detected: 0\n").arg(2 * 3 * 1440)),
             qPrintable(body));
    QVERIFY(!body.contains("abnormal behavior that requires review"));
    // No line speaks of a detection.
    QVERIFY2(body.startsWith("QUENDERFALL ANOMALY REPORT: NO ANOMALY DETECTED\n"), qPrintable(body));
    QVERIFY2(body.contains("Time:\nNo anomaly detected\n"), qPrintable(body));
    for (const char *claim : {"ANOMALY ALERT", "This may indicate", "at the detected time", "Not provided",
                              "if the pattern repeats", "Tags not analyzed"})
        QVERIFY2(!body.contains(claim), claim);
}

// A tag of values the model cannot take (+-1e308 by turns) beside a healthy one: the mail
// and the event log name it with the reason, and the mail does not read as a clean plant.
void TestReportCycle::unanalysedTagIsNamedInMailAndLog()
{
    fillTagTable("Temp", 70.0, 1.0, 0.5, 1, "0");
    createTagTable("Pressure");
    QString error;
    postgres->query(QStringLiteral("INSERT INTO \"Pressure\" SELECT 'plc', 'plc_tag', to_char(now() AT TIME ZONE 'utc' "
                                   "- interval '3 days' + g * interval '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                                   "CASE WHEN g % 2 = 0 THEN '1e308' ELSE '-1e308' END, 'float' FROM "
                                   "generate_series(0, 3 * 1440 - 1) g"),
                    &error);
    QCOMPARE(error, QString());
    const QString body = mailOfCycle(sqlData({{"AiReportIsolationForestEnabled", true}}));
    QVERIFY(!body.isEmpty());
    QVERIFY2(body.contains("Tags not analyzed: 1\n"), qPrintable(body));
    QVERIFY2(body.contains("Tags not analyzed:\nPressure\n  Reason: its values lie too far apart to model"),
             qPrintable(body));
    QVERIFY2(body.contains("1 selected tag(s) could not be analyzed"), qPrintable(body));
    const QString name = kit->properties().name;
    QVERIFY(DriverTestKit::waitForLogMarker(name));
    QCOMPARE(DriverTestKit::countLogged(name, "AI report tag not analyzed (code=AI_REPORT_TAG_NOT_ANALYZED"), 1);
    QCOMPARE(DriverTestKit::countLogged(name, "tag=Pressure reason=its values lie too far apart to model"), 1);
}

// Scripts that take a while (an interpreter that waits three seconds before each script):
// the connection goes on storing its values during the cycle, each stamped within a second
// of its arrival.
void TestReportCycle::storingGoesOnWhileTheCycleRuns()
{
    QTemporaryDir dir;
    const QString slow = dir.filePath("slow-python");
    QFile file(slow);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nsleep 3\nexec /usr/bin/python3 \"$@\"\n");
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    qputenv("QUENDERFALL_AI_PYTHON", slow.toLocal8Bit());
    const auto restore = qScopeGuard([] { qputenv("QUENDERFALL_AI_PYTHON", "/usr/bin/python3"); });

    fillTagTable("Temp", 70.0, 1.0, 0.5, 1, "0");
    fillTagTable("Pressure", 2.0, 0.0, 0.05, 2, "0");
    ProtocolData data = sqlData({{"AiReportIsolationForestEnabled", true}});
    TagData live;
    live.name = "Live";
    data.SetTag(live);
    ProtocolIf *connection = kit->create(kSql, data);
    QVERIFY(connection);
    connection->Connect().waitForFinished();
    QTRY_VERIFY(kit->statuses.contains("Connected"));

    // Each value is the time it is handed over, in milliseconds since the epoch. The loop below
    // publishes only when it gets a turn, so a busy machine sends fewer: what was sent is counted.
    QList<qint64> sent;
    const auto publish = [&] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (sent.isEmpty() || now - sent.last() >= 100) {
            sent.append(now);
            connection->Publish("Live", QString::number(now), "plc::live");
        }
    };
    const qint64 cycle_start = QDateTime::currentMSecsSinceEpoch();
    onWorker(connection, [&] { runnerOf(connection)->runCycle(true); });
    QVERIFY(QTest::qWaitFor(
        [&] {
            publish();
            return !cycleRunning(connection);
        },
        240000));
    const qint64 cycle_end = QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(cycle_end - cycle_start >= 6000, "the scripts did not take their while");
    QVERIFY2(sent.size() >= 10,
             qPrintable(QStringLiteral("only %1 values were sent during the cycle").arg(sent.size())));
    QVERIFY(smtp->waitForMessages(1));

    // Every value sent during the cycle is stored, once, stamped within a second of its coming.
    const QString count = QStringLiteral("SELECT count(*) FROM \"Live\"");
    QTRY_VERIFY_WITH_TIMEOUT(postgres->query(count).value(0).value(0).toLongLong() >= sent.size(), 30000);
    QHash<qint64, qint64> stamped_of;
    for (const QVariantList &row : postgres->query("SELECT value, timestamp_utc FROM \"Live\"")) {
        const qint64 value = row.value(0).toLongLong();
        QVERIFY2(!stamped_of.contains(value), qPrintable(QStringLiteral("%1 was stored twice").arg(value)));
        const QDateTime stamped = QDateTime::fromString(row.value(1).toString(), Qt::ISODateWithMs);
        stamped_of.insert(value, stamped.toMSecsSinceEpoch());
    }
    QCOMPARE(stamped_of.size(), sent.size());
    for (const qint64 value : sent) {
        QVERIFY2(stamped_of.contains(value), qPrintable(QStringLiteral("%1 was not stored").arg(value)));
        const qint64 late_ms = stamped_of.value(value) - value;
        QVERIFY2(late_ms <= 1000, qPrintable(QStringLiteral("a value was stamped %1 ms after it came").arg(late_ms)));
    }
}

// Isolation forest off: the model gets the dataset itself, the mail would carry the cleaned
// model text; the server refuses the login, so the outcome is stored with the e-mail error
// (no credential in it) and the failure recorded.
void TestReportCycle::rawDatasetReportWithRefusedLogin()
{
    ProtocolIf *connection = nullptr;
    runForcedCycle(sqlData({{"AiReportEmailPassword", "wrong-password"}}), &connection);
    QVERIFY(connection);

    const QJsonObject body = model->requests.first().json();
    const QString prompt = body.value("messages").toArray().at(1).toObject().value("content").toString();
    QVERIFY(prompt.contains("\"contextMode\": \"raw_dataset\""));
    QVERIFY(!prompt.contains("executiveEmailAlertPlainText"));

    const QVariantMap state = kit->properties().customData;
    const QString emailError = state.value("AiReportLastEmailError").toString();
    QVERIFY2(emailError.startsWith("SMTP command '***' failed with code 535"), qPrintable(emailError));
    QCOMPARE(state.value("AiReportIsolationLastError").toString(), "Report e-mail send failed. " + emailError);
    QCOMPARE(state.value("AiReportLastEmailUtc"), state.value("AiReportLastRunUtc"));
    QVERIFY(!state.contains("AiReportLastFullTechnicalReport"));
    QVERIFY(!state.contains("AiReportLastEmailAlert"));
    const QString secret = QString::fromLatin1(QByteArray("wrong-password").toBase64());
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        QVERIFY2(!it.value().toString().contains(secret), qPrintable(it.key()));
    QCOMPARE(ReportContentHelpers::cleanReportText(state.value("AiReportLastLlmReport").toString()),
             QStringLiteral("Summary\nTemp spiked at 10:00.\nCheck the cooling loop."));
    QVERIFY(!smtp->waitForMessages(1, 200));
}

// Isolation forest off and a dataset beyond what the request takes: the cycle fails with the
// reason and the model is not asked.
void TestReportCycle::rawDatasetBeyondTheRequestLimit()
{
    ProtocolIf *connection = kit->create(kSql, sqlData({}));
    QVERIFY(connection);
    connection->Connect().waitForFinished();
    QTRY_VERIFY(kit->statuses.contains("Connected"));
    storeValues(connection);
    onWorker(connection, [&] {
        runnerOf(connection)->setRawDatasetLimitBytes(2000);
        runnerOf(connection)->runCycle(true);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(connection), 240000);
    const QString failure = kit->properties().customData.value("AiReportIsolationLastError").toString();
    QVERIFY2(failure.startsWith("Dataset is too large to send to the language model without the isolation forest: ")
                 && failure.contains(" bytes, at most 2000. "),
             qPrintable(failure));
    QVERIFY(model->requests.isEmpty());
    QCOMPARE(kit->properties().customData.value("AiReportLastLlmUtc").toString(), QString());
}

// A service that echoes the request's key into its report: the key reaches neither the
// stored reply and report nor the e-mail.
void TestReportCycle::echoedKeyStaysOutOfStateAndMail()
{
    model->handler = [](const HttpTestRequest &request) {
        const QByteArray echoed = request.headers.value("authorization");
        return HttpTestResponse::json(R"({"choices":[{"message":{"content":"Seen: )" + echoed + R"("}}]})");
    };
    ProtocolIf *connection = nullptr;
    runForcedCycle(sqlData({}), &connection);
    QVERIFY(connection);
    QVERIFY(smtp->waitForMessages(1));
    const QVariantMap state = kit->properties().customData;
    QCOMPARE(state.value("AiReportLastLlmReport").toString(), QStringLiteral("Seen: Bearer ***"));
    QVERIFY(!state.value("AiReportLastLlmRawResponse").toString().contains("sk-cycle"));
    QVERIFY(state.value("AiReportLastLlmRawResponse").toString().contains("Bearer ***"));
    const QString mailed = messageBody(smtp->messages().first().data);
    QCOMPARE(mailed, ReportContentHelpers::cleanReportText(QStringLiteral("Seen: Bearer ***")));
    QVERIFY(!mailed.contains("sk-cycle"));
}

// The protocol manager removes the connection (disconnect, move to the caller's thread,
// delete) while the model holds its reply: the cycle is abandoned without touching the
// destroyed runner, and the other connections go on being served.
void TestReportCycle::connectionRemovedWhileTheModelHoldsItsReply()
{
    model->handler = [](const HttpTestRequest &) { return silence(); };
    ProtocolManager manager;
    const ProtocolData data = sqlData({});
    manager.CreateProtocol(data.name, kSql, data);
    ProtocolData neighbour = sqlData({{"AiReportsEnabled", false}});
    neighbour.name += "-neighbour";
    manager.CreateProtocol(neighbour.name, kSql, neighbour);
    auto connection = manager.Protocol(data.name);
    const auto other = manager.Protocol(neighbour.name);
    connection->Connect().waitForFinished();
    QTRY_VERIFY(TestSupport::await(connection->GetProperties()).status == ConnectionState::Connected);
    storeValues(connection.get());

    QMetaObject::invokeMethod(connection.get(), [runner = runnerOf(connection.get())] { runner->runCycle(true); });
    QTRY_COMPARE_WITH_TIMEOUT(model->requests.size(), 1, 60000);

    QPointer<QObject> watch(connection.get());
    connection.reset();
    manager.RemoveProtocol(data.name);
    QVERIFY(!manager.ProtocolExists(data.name));
    QTRY_VERIFY(watch.isNull());
    // The neighbour still answers.
    QCOMPARE(TestSupport::await(other->GetProperties()).name, neighbour.name);
    QVERIFY(DriverTestKit::waitForLogMarker(data.name));
    QCOMPARE(DriverTestKit::countLogged(data.name, "Runner cycle abandoned"), 1);
    QCOMPARE(DriverTestKit::countLogged(data.name, "AI report runner execution failed"), 0);
    manager.RemoveAllProtocols();
}

void TestReportCycle::wrappedInterpreterEndsWithTheConnection_data()
{
    QTest::addColumn<bool>("programEnds");
    QTest::newRow("connection removed") << false;
    // As at the end of the program: every connection stopped, then the manager goes.
    QTest::newRow("program stopped") << true;
}

// The interpreter setting names a wrapper that runs python as its child, without exec (the
// python stands for the training, which it outlasts). Removed or stopped while the training
// runs, the connection leaves neither the wrapper nor python running.
void TestReportCycle::wrappedInterpreterEndsWithTheConnection()
{
    QFETCH(bool, programEnds);
    QTemporaryDir dir;
    const QString wrapper_pid_file = dir.filePath("wrapper.pid");
    const QString python_pid_file = dir.filePath("python.pid");
    const QString wrapper = dir.filePath("python-wrapper");
    QFile file(wrapper);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho $$ > '" + QFile::encodeName(wrapper_pid_file) + "'\n"
               "/usr/bin/python3 -c 'import os, sys, time\n"
               "open(sys.argv[1] + \".part\", \"w\").write(str(os.getpid()))\n"
               "os.rename(sys.argv[1] + \".part\", sys.argv[1])\n"
               "time.sleep(600)' '" + QFile::encodeName(python_pid_file) + "'\n");
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    qputenv("QUENDERFALL_AI_PYTHON", wrapper.toLocal8Bit());
    const auto restore = qScopeGuard([] { qputenv("QUENDERFALL_AI_PYTHON", "/usr/bin/python3"); });
    const auto noted = [](const QString &path) {
        QFile pid(path);
        return pid.open(QIODevice::ReadOnly) ? pid.readAll().trimmed().toLongLong() : 0;
    };

    auto manager = std::make_unique<ProtocolManager>();
    const ProtocolData data = sqlData({{"AiReportIsolationForestEnabled", true}});
    manager->CreateProtocol(data.name, kSql, data);
    auto connection = manager->Protocol(data.name);
    connection->Connect().waitForFinished();
    QTRY_VERIFY(TestSupport::await(connection->GetProperties()).status == ConnectionState::Connected);
    storeValues(connection.get());
    QMetaObject::invokeMethod(connection.get(), [runner = runnerOf(connection.get())] { runner->runCycle(true); });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(python_pid_file), 120000);
    const qint64 wrapper_pid = noted(wrapper_pid_file);
    const qint64 python_pid = noted(python_pid_file);
    // A failed run leaves no python behind for the tests after it.
    const auto reap = qScopeGuard([python_pid] {
        if (TestSupport::processRuns(python_pid))
            ::kill(pid_t(python_pid), SIGKILL);
    });
    QVERIFY(TestSupport::processRuns(wrapper_pid));
    QVERIFY(TestSupport::processRuns(python_pid));

    connection.reset();
    if (programEnds) {
        manager->StopAllProtocols(20000);
        manager.reset();
    } else {
        manager->RemoveProtocol(data.name);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!TestSupport::processRuns(python_pid), 15000);
    QVERIFY(!TestSupport::processRuns(wrapper_pid));
    QCOMPARE(TestSupport::groupMembersRunning(wrapper_pid), QList<qint64>());
}

void TestReportCycle::exportThatLosesItsConnectionFailsTheCycle_data()
{
    QTest::addColumn<QStringList>("tags");
    // The export is held where the fault strikes, in one of the tags: before its table is
    // looked at (rows -1), before its rows are asked for (0), or after that many of its rows.
    QTest::addColumn<QString>("heldTag");
    QTest::addColumn<int>("heldRows");
    QTest::addColumn<bool>("serverStops"); // else only the export's session ends
    const QStringList big{"Big", "Temp"};
    const QStringList small{"Pressure", "Temp"};
    QTest::newRow("server stopped within a tag") << big << "Big" << 1000 << true;
    QTest::newRow("export's session ended within a tag") << big << "Big" << 1000 << false;
    QTest::newRow("server stopped before a tag's table is looked at") << small << "Temp" << -1 << true;
    QTest::newRow("export's session ended before a tag's table is looked at") << small << "Temp" << -1 << false;
    QTest::newRow("server stopped before a tag's rows are asked for") << small << "Temp" << 0 << true;
    QTest::newRow("export's session ended before a tag's rows are asked for") << small << "Temp" << 0 << false;
}

// The database connection of the export breaks while it reads: the cycle fails with the lost
// connection as its reason, and nothing is made of what was read: no dataset, no model, no
// request to the language model, no mail; no tag is said to have no table. The tag within
// which it broke has more rows than the sockets between server and export hold, so its rows
// are cut short.
void TestReportCycle::exportThatLosesItsConnectionFailsTheCycle()
{
    QFETCH(QStringList, tags);
    QFETCH(QString, heldTag);
    QFETCH(int, heldRows);
    QFETCH(bool, serverStops);
    const auto restart = qScopeGuard([this] {
        if (!postgres->running())
            QCOMPARE(postgres->start(), QString());
    });
    constexpr int kBigRows = 600000;
    fillTagTable("Temp", 70.0, 1.0, 0.5, 1, "0");
    fillTagTable("Pressure", 2.0, 0.0, 0.05, 2, "0");
    createTagTable("Big");
    QString error;
    postgres->query(QStringLiteral("INSERT INTO \"Big\" SELECT 'plc', 'plc_tag', to_char(now() AT TIME ZONE 'utc' - "
                                   "interval '5 days' + g * interval '500 ms', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                                   "(g % 1000)::text, 'integer' FROM generate_series(1, %1) g")
                        .arg(kBigRows),
                    &error);
    QCOMPARE(error, QString());

    QVariantList items;
    for (const QString &tag : tags)
        items << QVariantMap{{"tag", tag}, {"enabled", true}};
    ProtocolData data = sqlData({{"AiReportIsolationForestEnabled", true}, {"AiReportItems", items}});
    TagData big;
    big.name = "Big";
    data.SetTag(big);
    ProtocolIf *connection = kit->create(kSql, data);
    QVERIFY(connection);
    connection->Connect().waitForFinished();
    QTRY_VERIFY(kit->statuses.contains("Connected"));

    struct Hold
    {
        QSemaphore reached;
        QSemaphore go;
        std::atomic<bool> armed{true};
        std::atomic<qint64> heldTagRows{0};
    };
    const auto hold = std::make_shared<Hold>();
    QString folder;
    onWorker(connection, [&] {
        folder = runnerOf(connection)->artifactDirectory();
        runnerOf(connection)->setExportProgress([hold, heldTag, heldRows](const QString &tag, qint64 rows) {
            if (tag != heldTag)
                return;
            hold->heldTagRows = rows;
            if (rows == heldRows && hold->armed.exchange(false)) {
                hold->reached.release();
                hold->go.tryAcquire(1, 120000);
            }
        });
        runnerOf(connection)->runCycle(true);
    });
    QTRY_VERIFY_WITH_TIMEOUT(hold->reached.available() > 0 || !cycleRunning(connection), 120000);
    QVERIFY2(hold->reached.tryAcquire(), qPrintable("the cycle ended before its export was held: "
                                                    + kit->properties().customData.value("AiReportIsolationLastError")
                                                          .toString()));
    if (serverStops) {
        postgres->stop();
    } else {
        // The export reads through a session of its own, the newest.
        postgres->query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE backend_type = 'client "
                        "backend' AND pid <> pg_backend_pid() ORDER BY backend_start DESC LIMIT 1",
                        &error);
        QCOMPARE(error, QString());
    }
    hold->go.release();
    QTRY_VERIFY_WITH_TIMEOUT(!cycleRunning(connection), 240000);

    const QString reason = kit->properties().customData.value("AiReportIsolationLastError").toString();
    QVERIFY2(reason.startsWith("AI report SQL dataset export failed because the SQL connection was lost while "
                               "reading tag="
                               + heldTag + " table=" + heldTag + ": nativeCode="),
             qPrintable(reason));
    if (heldRows > 0) {
        qInfo("rows of %s read before the cut: %lld of %d", qPrintable(heldTag), qint64(hold->heldTagRows), kBigRows);
        QVERIFY2(hold->heldTagRows < kBigRows, "the tag was read whole: the test did not cut it");
    }
    const QString name = kit->properties().name;
    QVERIFY(DriverTestKit::waitForLogMarker(name));
    QCOMPARE(DriverTestKit::countLogged(name, "[ERROR] AI report runner execution failed"), 1);
    QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_TABLE_COLUMNS_UNAVAILABLE"), 0);
    QCOMPARE(DriverTestKit::countLogged(name, "Failed to query tag values"), 0);
    QCOMPARE(DriverTestKit::countLogged(name, "Dataset export finished"), 0);
    QCOMPARE(DriverTestKit::countLogged(name, "Runner cycle completed successfully"), 0);
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
    QVERIFY(model->requests.isEmpty());
    QVERIFY(smtp->messages().isEmpty());
}

QTEST_MAIN(TestReportCycle)
#include "tst_report_cycle.moc"

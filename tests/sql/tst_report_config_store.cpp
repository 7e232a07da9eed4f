// The AI report configurations of an SQL connection against a private PostgreSQL server the
// test starts: save, rename, switching the active report and deleting, each checked in the
// connection's settings and in the exported configuration file; the refusals; the write-back
// that must keep what the connection wrote between the read and the apply; and stored items
// without "enabled".
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include "../app/FakeUserPrompts.h"
#include "DriverTestKit.h"
#include "PostgresServer.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "ReportConfigStore.h"
#include "TestSupport.h"
#include "ViewModel.h"

namespace {
const QString kConnection = QStringLiteral("Historian");

// An invalid enabled leaves the key out, which is how rows model stored items without "enabled".
// Example: item("flow", QVariant()) gives tag "flow" and an empty observation.
QVariantMap item(const QString &tag, const QVariant &enabled, const QString &observation = QString())
{
    QVariantMap map{{"tag", tag}, {"observation", observation}};
    if (enabled.isValid())
        map.insert("enabled", enabled);
    return map;
}

// The reportName of each configuration, in stored order.
QStringList names(const QVariantList &configs)
{
    QStringList out;
    for (const QVariant &config : configs)
        out.append(config.toMap().value("reportName").toString());
    return out;
}
} // namespace

// Every test function gets a new model, view model and SQL connection, all on the one PostgreSQL
// server started in initTestCase.
class TestReportConfigStore : public QObject
{
    Q_OBJECT
    std::unique_ptr<PostgresServer> server;
    QTemporaryDir dir;
    ProtocolModel *model = nullptr;
    // Owned by viewModel, which receives it in init(). This pointer is kept only to set savePath
    // before an export.
    FakeUserPrompts *prompts = nullptr;
    ViewModel *viewModel = nullptr;

    ProtocolManager *manager() const { return viewModel->protocolManager(); }

    // The connection's settings once everything queued before has been applied.
    QVariantMap settings()
    {
        // GetProperties returns a future; waiting on it gives the connection's data, of which only
        // customData is used.
        auto future = manager()->Protocol(kConnection)->GetProperties();
        future.waitForFinished();
        return future.result().customData;
    }

    // The connection's settings as the exported configuration file holds them.
    int exports = 0;
    QVariantMap exported()
    {
        settings(); // lets queued merges land first
        // A name of its own each time: two exports within one millisecond must not meet.
        prompts->savePath = dir.filePath(QStringLiteral("export-%1.txt").arg(++exports));
        // exportConfig writes to the path the fake prompts hand back, which is why savePath is set
        // just before. A failed export yields an empty map.
        if (!viewModel->exportConfig())
            return {};
        QFile file(prompts->savePath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        // The file keys each connection by name; its settings sit in that entry's CustomData
        // object.
        return root.value(kConnection).toObject().value("CustomData").toObject().toVariantMap();
    }
    // Settings without the report runner's own state, which a cycle started by reports saved
    // earlier may write at any moment.
    static QVariantMap withoutRunnerState(QVariantMap custom)
    {
        custom.remove(QStringLiteral("AiReportLastRunUtc"));
        custom.remove(QStringLiteral("AiReportIsolationLastError"));
        return custom;
    }

    // A valid request by default. The blanks around email and password show which values are
    // trimmed, and "pt-br" shows the language mapping.
    QVariantMap config(const QString &name, const QVariantList &items, const QString &frequency = "Daily")
    {
        return {{"reportName", name}, {"reportItems", items}, {"frequency", frequency}, {"customDays", 1},
                {"pastDataDays", 30}, {"email", " sender@plant.test "}, {"password", " secret "},
                {"smtpHost", "smtp.plant.test"}, {"smtpPort", 2525}, {"recipientEmails", "ops@plant.test"},
                {"reportLanguage", "pt-br"}};
    }

    void setTags(const QStringList &tags)
    {
        auto future = manager()->Protocol(kConnection)->GetProperties();
        future.waitForFinished();
        ProtocolData data = future.result();
        for (const QString &tag_name : tags) {
            TagData tag;
            tag.name = tag_name;
            data.SetTag(tag);
        }
        // Without modified set, the update may not be applied.
        data.modified = true;
        QString name = kConnection;
        // UpdateProtocol takes the name as a non-const variable, hence the copy.
        manager()->UpdateProtocol(name, data, false);
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        // One server for the whole program. When it cannot start, the tests are skipped with its
        // reason.
        server = std::make_unique<PostgresServer>();
        const QString skip = server->startForTests();
        if (!skip.isEmpty())
            QF_SKIP_PEER(skip);
    }

    void init()
    {
        model = new ProtocolModel(this);
        auto fake = std::make_unique<FakeUserPrompts>();
        prompts = fake.get();
        // The view model takes ownership of the fake prompts.
        viewModel = new ViewModel(model, this, QStringLiteral("gui"), std::move(fake));
        QVariantMap connection = server->connectionSettings();
        // AiReportsEnabled true is what reportsEnabledFollowsTheConnection and the stored
        // AiReportsEnabled check read back.
        connection.insert({{"name", kConnection}, {"AiReportsEnabled", true}, {"AiApiKey", "k"},
                           {"AiApiUrl", "http://127.0.0.1:9/v1"}});
        viewModel->addNewProtocol("SQL_DATABASE", connection);
        // Adding the connection is not finished on return, so this retries until it exists or the
        // retry times out.
        QTRY_VERIFY(manager()->ProtocolExists(kConnection));
        // These three tags are the only ones report items may name; items of any other tag are
        // dropped on save.
        setTags({"flow", "level", "pressure"});
        manager()->Protocol(kConnection)->Connect();
    }

    void cleanup()
    {
        // The view model goes first, since it was built on the model.
        delete viewModel;
        viewModel = nullptr;
        delete model;
        model = nullptr;
    }

    // Resetting runs the destructor, which stops the server.
    void cleanupTestCase() { server.reset(); }

    void reportsEnabledFollowsTheConnection()
    {
        // The name is trimmed before the lookup; unknown and blank names both read as off.
        QVERIFY(viewModel->isProtocolAiReportEnabled(" " + kConnection + " "));
        QVERIFY(!viewModel->isProtocolAiReportEnabled("missing"));
        QVERIFY(!viewModel->isProtocolAiReportEnabled("  "));
    }

    void saveRenameSwitchAndDelete()
    {
        // A new connection starts without report configurations.
        QCOMPARE(viewModel->getProtocolReportConfig(kConnection).value("reportConfigs").toList().size(), 0);

        // Save: items of unknown tags and repeated tags are dropped; a missing "enabled" is off.
        QVariantMap answer = viewModel->saveProtocolReportConfig(
            kConnection, config(" Daily ops ", {item("level", true, " high "), item("flow", QVariant()),
                                                item("ghost", true), item("level", false)}));
        QCOMPARE(answer, (QVariantMap{{"ok", true}}));
        QVariantMap stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Daily ops");
        // The unknown "ghost" item and the second "level" item are dropped; flow, with no
        // "enabled", is stored as false; the observation " high " keeps its blanks.
        QCOMPARE(stored.value("AiReportItems").toList(),
                 (QVariantList{item("level", true, " high "), item("flow", false)}));
        // Only enabled items appear in AiReportTags.
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList{"level"});
        QCOMPARE(stored.value("AiReportLanguage").toString(), "Portuguese");
        // The e-mail address is trimmed, but the password keeps its blanks.
        QCOMPARE(stored.value("AiReportEmail").toString(), "sender@plant.test");
        QCOMPARE(stored.value("AiReportEmailPassword").toString(), " secret ");
        // Host and port are stored joined as "host:port".
        QCOMPARE(stored.value("AiReportEmailSmtp").toString(), "smtp.plant.test:2525");
        QCOMPARE(stored.value("AiReportsEnabled").toBool(), true);

        // A second report becomes active; the first gets the new shared e-mail settings.
        QVariantMap weekly = config("Weekly trend", {item("pressure", true)}, "WEEKLY");
        weekly.insert("email", "other@plant.test");
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, weekly).value("ok").toBool());
        stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Weekly trend");
        // The frequency is stored in one spelling whatever its case: "WEEKLY" becomes "Weekly".
        QCOMPARE(stored.value("AiReportFrequency").toString(), "Weekly");
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList{"pressure"});
        QCOMPARE(names(stored.value("AiReportConfigs").toList()), (QStringList{"Daily ops", "Weekly trend"}));
        // The first report, saved with the old address, now carries the address of the later save.
        QCOMPARE(stored.value("AiReportConfigs").toList().first().toMap().value("email").toString(),
                 "other@plant.test");

        // Renaming is saving under the new name: the old report stays.
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, config("Weekly trend v2", {item("flow", true)}))
                    .value("ok").toBool());
        QVariantMap loaded = viewModel->getProtocolReportConfig(kConnection);
        QCOMPARE(names(loaded.value("reportConfigs").toList()),
                 (QStringList{"Daily ops", "Weekly trend", "Weekly trend v2"}));
        QCOMPARE(loaded.value("activeReportName").toString(), "Weekly trend v2");

        // Switching: saving an existing report makes it active and replaces it in place.
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, config("Daily ops", {item("level", true)}))
                    .value("ok").toBool());
        QVariantMap file = exported();
        QCOMPARE(file.value("AiReportActiveName").toString(), "Daily ops");
        QCOMPARE(names(file.value("AiReportConfigs").toList()),
                 (QStringList{"Daily ops", "Weekly trend", "Weekly trend v2"}));
        QCOMPARE(file.value("AiReportTags").toList(), QVariantList{"level"});
        loaded = viewModel->getProtocolReportConfig(kConnection);
        // One row per tag of the connection. Only the tags in the active report's items are
        // enabled, and the observations are empty because the saved Daily ops item had none.
        QCOMPARE(loaded.value("tagRows").toList(),
                 (QVariantList{item("flow", false, ""), item("level", true, ""), item("pressure", false, "")}));

        // Deleting a report that is not active leaves the active one alone.
        answer = viewModel->deleteProtocolReportConfig(kConnection, "Weekly trend");
        // The answer also names the report that is active after the delete.
        QCOMPARE(answer, (QVariantMap{{"ok", true}, {"activeReportName", "Daily ops"}}));
        file = exported();
        QCOMPARE(names(file.value("AiReportConfigs").toList()), (QStringList{"Daily ops", "Weekly trend v2"}));
        QCOMPARE(file.value("AiReportTags").toList(), QVariantList{"level"});

        // Deleting the active one copies the first remaining report into the active keys.
        answer = viewModel->deleteProtocolReportConfig(kConnection, "Daily ops");
        QCOMPARE(answer.value("activeReportName").toString(), "Weekly trend v2");
        stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Weekly trend v2");
        // The tags now come from Weekly trend v2, whose only item is flow.
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList{"flow"});
        QCOMPARE(stored.value("AiReportLanguage").toString(), "Portuguese");

        // Deleting the last one resets the active keys and keeps the shared e-mail settings.
        answer = viewModel->deleteProtocolReportConfig(kConnection, "Weekly trend v2");
        QCOMPARE(answer.value("activeReportName").toString(), "");
        file = exported();
        QCOMPARE(file.value("AiReportConfigs").toList(), QVariantList());
        QCOMPARE(file.value("AiReportActiveName").toString(), "");
        QCOMPARE(file.value("AiReportItems").toList(), QVariantList());
        // With no report left, frequency falls back to Daily and custom seconds to 86400, which is
        // one day.
        QCOMPARE(file.value("AiReportFrequency").toString(), "Daily");
        QCOMPARE(file.value("AiReportCustomSeconds").toInt(), 86400);
        // The separate SMTP host key survives along with the password.
        QCOMPARE(file.value("AiReportEmailSmtpHost").toString(), "smtp.plant.test");
        QCOMPARE(file.value("AiReportEmailPassword").toString(), " secret ");

        // Deleting a report that no longer exists returns an error instead of ok.
        QCOMPARE(viewModel->deleteProtocolReportConfig(kConnection, "Daily ops").value("error").toString(),
                 "Report configuration was not found.");
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<QString>("error");
        QTest::newRow("blank connection") << " " << QVariantMap() << "Protocol name is required.";
        QTest::newRow("unknown connection") << "nope" << QVariantMap() << "Protocol does not exist.";
        QTest::newRow("blank report") << kConnection << QVariantMap{{"reportName", "  "}}
                                      << "Report name is required.";
        QTest::newRow("frequency") << kConnection << QVariantMap{{"frequency", "hourly"}}
                                   << "Invalid report frequency.";
        QTest::newRow("custom zero") << kConnection << QVariantMap{{"frequency", "custom"}, {"customDays", 0}}
                                     << "Custom frequency must be a positive number of days.";
        // Both limits of the 1 to 365 range are checked from outside it.
        QTest::newRow("past 0") << kConnection << QVariantMap{{"pastDataDays", 0}}
                                << "Past data days must be between 1 and 365.";
        QTest::newRow("past 366") << kConnection << QVariantMap{{"pastDataDays", 366}}
                                  << "Past data days must be between 1 and 365.";
    }

    void refusals()
    {
        QFETCH(QString, connection);
        QFETCH(QVariantMap, changes);
        QFETCH(QString, error);
        // A snapshot from before the request. A refused save must leave every setting except the
        // runner's own as it was.
        const QVariantMap before = settings();
        QVariantMap request = config("r", {item("level", true)});
        // Each row overrides only its own keys of an otherwise valid request.
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            request.insert(it.key(), it.value());
        QCOMPARE(viewModel->saveProtocolReportConfig(connection, request),
                 (QVariantMap{{"ok", false}, {"error", error}}));
        QCOMPARE(withoutRunnerState(settings()), withoutRunnerState(before));
    }

    void dailyWithZeroCustomDaysAndSmtpText()
    {
        QVariantMap request = config("r", {});
        request.insert("customDays", 0);
        request.insert("smtpHost", "");
        request.insert("smtp", " mail.plant.test : 465 ");
        // An SMTP port of 70000 and an empty host are sent together with free text in "smtp"; the
        // stored value is built from that trimmed text.
        request.insert("smtpPort", 70000);
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, request).value("ok").toBool());
        const QVariantMap stored = settings();
        QCOMPARE(stored.value("AiReportCustomDays").toInt(), 0);
        // With Daily frequency the seconds stay one day, even though customDays is stored as 0.
        QCOMPARE(stored.value("AiReportCustomSeconds").toInt(), 86400);
        QCOMPARE(stored.value("AiReportEmailSmtp").toString(), "mail.plant.test:465");
        // Read back, a custom day count of 0 is shown as 1.
        QCOMPARE(viewModel->getProtocolReportConfig(kConnection).value("customDays").toInt(), 1);
    }

    // What the connection writes between the store's read and its apply (here the runner's
    // last-run time) must survive: only the report keys are merged in.
    void writeBackKeepsStateWrittenMeanwhile()
    {
        auto protocol = manager()->Protocol(kConnection);
        // The hook runs after the store has read the settings and before it applies its changes.
        // It stands in for the connection writing its own state in between.
        viewModel->reportConfigStore()->setBeforeApplyHook([protocol] {
            auto future = protocol->GetProperties();
            future.waitForFinished();
            ProtocolData data = future.result();
            data.SetCustomValue("AiReportLastRunUtc", "2026-01-02T03:04:05.678Z");
            data.modified = true;
            protocol->SetProtocolData(data);
        });
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, config("r", {item("level", true)})).value("ok").toBool());
        QVariantMap stored = settings();
        // The value the hook wrote survives the save, so the store merged its keys in instead of
        // writing back its older copy.
        QCOMPARE(stored.value("AiReportLastRunUtc").toString(), "2026-01-02T03:04:05.678Z");
        QCOMPARE(stored.value("AiReportActiveName").toString(), "r");

        viewModel->reportConfigStore()->setBeforeApplyHook([protocol] {
            auto future = protocol->GetProperties();
            future.waitForFinished();
            ProtocolData data = future.result();
            data.SetCustomValue("AiReportIsolationLastError", "model missing");
            data.modified = true;
            protocol->SetProtocolData(data);
        });
        // The same holds for a delete, and the value from the first hook is still kept.
        QVERIFY(viewModel->deleteProtocolReportConfig(kConnection, "r").value("ok").toBool());
        stored = settings();
        QCOMPARE(stored.value("AiReportIsolationLastError").toString(), "model missing");
        QCOMPARE(stored.value("AiReportLastRunUtc").toString(), "2026-01-02T03:04:05.678Z");
        QCOMPARE(stored.value("AiReportConfigs").toList(), QVariantList());
    }

    // A stored report renamed: saved with the name it is stored under as
    // "previousReportName", it takes that report's place and is kept once. A rename onto the
    // name of another stored report is refused and both stay as they were. An unknown
    // previous name only adds the report.
    void renameReplacesTheStoredReport_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("error");
        // B becomes B2 in B's place, so the order stays A, B2, C.
        QTest::newRow("renamed") << "B" << "B2" << QStringList{"A", "B2", "C"} << "";
        // C already exists, so the save is refused and nothing changes.
        QTest::newRow("onto another") << "B" << "C" << QStringList{"A", "B", "C"}
                                      << "A report with this name already exists.";
        // A previous name that is not stored makes this a plain save, appended after C.
        QTest::newRow("unknown previous") << "Z" << "B2" << QStringList{"A", "B", "C", "B2"} << "";
        // Saving under the same name replaces B in place.
        QTest::newRow("same name") << "B" << "B" << QStringList{"A", "B", "C"} << "";
    }

    void renameReplacesTheStoredReport()
    {
        QFETCH(QString, previous);
        QFETCH(QString, renamed);
        QFETCH(QStringList, names);
        QFETCH(QString, error);
        // Three reports, each with a flow item, so every row starts from A, B, C.
        for (const QString &name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")})
            QVERIFY(viewModel->saveProtocolReportConfig(kConnection, config(name, {item("flow", true)}))
                        .value("ok").toBool());
        const QVariantMap before = exported();
        QVariantMap request = config(renamed, {item("level", true)}, "Weekly");
        // The blanks around the previous name check that it is trimmed before the lookup.
        request.insert("previousReportName", " " + previous + " ");
        if (!error.isEmpty()) {
            QCOMPARE(viewModel->saveProtocolReportConfig(kConnection, request),
                     (QVariantMap{{"ok", false}, {"error", error}}));
            // Runner state is left out, since the connection may write it between the two exports.
            QCOMPARE(withoutRunnerState(exported()), withoutRunnerState(before));
            QCOMPARE(::names(before.value("AiReportConfigs").toList()), names);
            return;
        }
        QCOMPARE(viewModel->saveProtocolReportConfig(kConnection, request), (QVariantMap{{"ok", true}}));

        const QVariantMap file = exported();
        const QVariantList configs = file.value("AiReportConfigs").toList();
        QCOMPARE(::names(configs), names);
        QCOMPARE(configs.at(names.indexOf(renamed)).toMap().value("frequency").toString(), "Weekly");
        // previousReportName steers the save but is not stored with the report.
        QVERIFY(!configs.at(names.indexOf(renamed)).toMap().contains("previousReportName"));
        QCOMPARE(file.value("AiReportActiveName").toString(), renamed);
        QCOMPARE(file.value("AiReportTags").toList(), QVariantList{"level"});
    }

    // Stored items without "enabled" (older files) read as disabled in every operation.
    void storedItemWithoutEnabledIsDisabled()
    {
        auto protocol = manager()->Protocol(kConnection);
        auto future = protocol->GetProperties();
        future.waitForFinished();
        ProtocolData data = future.result();
        // The level item has no "enabled" key, while flow has enabled set to true.
        const QVariantList items{QVariantMap{{"tag", "level"}}, QVariantMap{{"tag", "flow"}, {"enabled", true}}};
        data.SetCustomValue("AiReportConfigs", QVariantList{QVariantMap{{"reportName", "a"}, {"reportItems", items}},
                                                            QVariantMap{{"reportName", "b"}, {"reportItems", items}}});
        data.SetCustomValue("AiReportActiveName", "b");
        data.modified = true;
        protocol->SetProtocolData(data);

        const QVariantMap loaded = viewModel->getProtocolReportConfig(kConnection);
        // Level reads as disabled; pressure is false because it is not in the active report.
        QCOMPARE(loaded.value("tagRows").toList(),
                 (QVariantList{item("flow", true, ""), item("level", false, ""), item("pressure", false, "")}));
        QVERIFY(viewModel->deleteProtocolReportConfig(kConnection, "b").value("ok").toBool());
        // Deleting the active b makes a active. a has the same items, so only flow becomes a tag,
        // because level still reads as disabled.
        QCOMPARE(settings().value("AiReportTags").toList(), QVariantList{"flow"});
    }
};

QTEST_MAIN(TestReportConfigStore)
#include "tst_report_config_store.moc"

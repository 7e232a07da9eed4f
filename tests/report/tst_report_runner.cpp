// The report runner without a database: schedule and due rules, tag selection, state and
// failure records, the artefact folder, the script and interpreter lookup, the Python runs,
// and the real isolation-forest scripts on a dataset with a planted outlier.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include "DriverTestKit.h"
#include "ReportArtifacts.h"
#include "ReportItems.h"
#include "ReportPythonProcess.h"
#include "SqlAiReportRunner.h"
#include "TestSupport.h"

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

QString digest8(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
}

// Creates any missing parent folders first, so callers can pass nested paths such as
// "scripts/ai_report/x.py" inside a fresh temporary folder. An existing file is truncated. The
// result is false only when the file cannot be opened for writing. The executable flag adds just
// the owner's execute bit, which interpreterLookup relies on for its bundled interpreters.
bool writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(content);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

// Parses ISO text with or without milliseconds and converts it to UTC. Unparsable text gives an
// invalid QDateTime.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toUTC();
}

// A dataset as the export writes it: one tag with a steady signal and one planted outlier,
// and a second tag without anything unusual.
QByteArray plantedDataset(double outlier)
{
    QJsonArray temp;
    QJsonArray flow;
    // Builds 240 one-minute samples from midnight for each tag, so two tags give the 480 samples
    // the analysis test expects. Sample 120 falls at 02:00, which is the timestamp expected for
    // the planted outlier.
    for (int i = 0; i < 240; ++i) {
        const QString time = QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC).addSecs(60 * i).toString(Qt::ISODateWithMs);
        // Normal temp values stay within 20 ± 0.5, that is 19.5 to 20.5, and flow stays within 4 ±
        // 0.2. A planted value of 95 therefore lies far outside anything else in either tag.
        const double wave = std::sin(i / 7.0);
        temp.append(QJsonObject{{"timestampUtc", time}, {"value", i == 120 ? outlier : 20.0 + 0.5 * wave}});
        flow.append(QJsonObject{{"timestampUtc", time}, {"value", 4.0 + 0.2 * std::cos(i / 5.0)}});
    }
    const QJsonObject dataset{{"protocol", "plant"},
                              {"tags", QJsonArray{QJsonObject{{"tag", "flow"}, {"table", "flow"}, {"rows", flow}},
                                                  QJsonObject{{"tag", "temp"}, {"table", "temp"}, {"rows", temp}}}}};
    return QJsonDocument(dataset).toJson();
}

} // namespace

// Each test function gets a fresh runner from init(). Its persist callback appends every stored
// map to `persisted`, and its clock returns `fakeNow`. Tests can therefore check exactly what the
// runner wanted to store, and move time by changing one field.
class TestReportRunner : public QObject
{
    Q_OBJECT

    QList<QVariantMap> persisted;
    // Recreated in init() and reset in cleanup(), so scheduler timers, settings and persisted
    // state never carry over between test functions or data rows.
    std::unique_ptr<SqlAiReportRunner> runner;
    QDateTime fakeNow;

    // Wraps a settings map as the protocol data the runner reads; the settings go into customData.
    // The name comes from DriverTestKit, which is the name the log counts later filter on.
    ProtocolData connectionData(const QVariantMap &settings) const
    {
        ProtocolData data;
        data.name = DriverTestKit::connectionName();
        data.type = 10;
        data.customData = settings;
        return data;
    }

    // Points at the scripts in the source tree. The isolation-forest tests run these directly
    // instead of going through the script lookup.
    QString scriptDir() const { return TestSupport::sourceDir() + QStringLiteral("/scripts/ai_report"); }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        // Sets the interpreter override for every test. scriptTimeLimitAndMissingInterpreter
        // changes it only inside a scope guard that puts this value back.
        qputenv("QUENDERFALL_AI_PYTHON", kPython.toUtf8());
    }

    void init()
    {
        persisted.clear();
        // Every run starts at 08:00 UTC. That is why anchors, training times and analysis times
        // persisted in these tests read "2026-03-10T08:00:00.000Z".
        fakeNow = utc("2026-03-10T08:00:00.000Z");
        // The connection name matches no connection, so no database is reached. Persisted maps are
        // captured in the list instead of being stored anywhere.
        runner = std::make_unique<SqlAiReportRunner>(
            QStringLiteral("no_such_connection"), [this](const QVariantMap &m) { persisted.append(m); }, nullptr);
        // With the clock injected, the due checks and the recorded timestamps follow `fakeNow`
        // rather than wall time.
        runner->setClock([this] { return fakeNow; });
    }

    void cleanup() { runner.reset(); }

    // ---- schedule -------------------------------------------------------------------------

    void reportPeriod_data()
    {
        // The rows pin down these rules. Frequency words are trimmed and compared without case,
        // and monthly means 30 days. A custom period uses AiReportCustomDays when that is usable;
        // otherwise the seconds are floored to whole days with a minimum of one, so 200000 s gives
        // 2 days (172800) and 100000 s gives 1 day. Text days with no seconds, unknown words and a
        // missing frequency all fall back to one day.
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("daily") << QVariantMap{{"AiReportFrequency", "Daily"}} << qint64(86400);
        QTest::newRow("weekly in capitals with blanks") << QVariantMap{{"AiReportFrequency", "  WEEKLY "}}
                                                        << qint64(604800);
        QTest::newRow("monthly is 30 days") << QVariantMap{{"AiReportFrequency", "monthly"}} << qint64(2592000);
        QTest::newRow("custom days") << QVariantMap{{"AiReportFrequency", "Custom"}, {"AiReportCustomDays", 3}}
                                     << qint64(259200);
        QTest::newRow("custom seconds rounded down to days")
            << QVariantMap{{"AiReportFrequency", "custom"}, {"AiReportCustomDays", 0}, {"AiReportCustomSeconds", 200000}}
            << qint64(172800);
        QTest::newRow("custom seconds below two days")
            << QVariantMap{{"AiReportFrequency", "custom"}, {"AiReportCustomDays", 0}, {"AiReportCustomSeconds", 100000}}
            << qint64(86400);
        QTest::newRow("custom days as text, no seconds")
            << QVariantMap{{"AiReportFrequency", "custom"}, {"AiReportCustomDays", "many"}} << qint64(86400);
        QTest::newRow("unknown word") << QVariantMap{{"AiReportFrequency", "hourly"}} << qint64(86400);
        QTest::newRow("missing") << QVariantMap{} << qint64(86400);
    }
    void reportPeriod()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(qint64, seconds);
        // The period is read from the stored protocol data, so each row replaces it before asking.
        runner->setProtocolData(connectionData(settings));
        QCOMPARE(runner->reportPeriodSeconds(), seconds);
    }

    // Report due with a daily period, training due with its fixed day, from the same anchors.
    void dueRules_data()
    {
        // A task is due when now minus its anchor is at least the period. A missing or unparsable
        // anchor counts as due. An anchor in the future is not due unless force is set.
        QTest::addColumn<QString>("frequency");
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<QString>("now");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("reportDue");
        QTest::addColumn<bool>("trainingDue");
        QTest::newRow("no anchor") << "Daily" << "" << "2026-03-10T08:00:00.000Z" << false << true << true;
        QTest::newRow("unparsable anchor") << "Daily" << "yesterday" << "2026-03-10T08:00:00.000Z" << false << true
                                           << true;
        // These two rows bracket the boundary: exactly 86400 s elapsed is due, while 86399 s is
        // not, for the report and for training alike.
        QTest::newRow("exactly one period") << "Daily" << "2026-03-09T08:00:00.000Z" << "2026-03-10T08:00:00.000Z"
                                            << false << true << true;
        QTest::newRow("one second short") << "Daily" << "2026-03-09T08:00:01.000Z" << "2026-03-10T08:00:00.000Z"
                                          << false << false << false;
        QTest::newRow("anchor without milliseconds") << "Daily" << "2026-03-09T07:00:00Z"
                                                     << "2026-03-10T08:00:00.000Z" << false << true << true;
        // 09:30+02:00 is 07:30 UTC, so exactly one day has passed by 07:30Z the next day. This
        // only holds if the offset is applied before comparing.
        QTest::newRow("anchor with an offset is read in UTC")
            << "Daily" << "2026-03-10T09:30:00.000+02:00" << "2026-03-11T07:30:00.000Z" << false << true << true;
        QTest::newRow("anchor in the future") << "Daily" << "2026-03-12T08:00:00.000Z" << "2026-03-10T08:00:00.000Z"
                                              << false << false << false;
        QTest::newRow("force wins over a future anchor")
            << "Daily" << "2026-03-12T08:00:00.000Z" << "2026-03-10T08:00:00.000Z" << true << true << true;
        // Two days have elapsed, which is short of a weekly report period. Training is still due
        // because its period does not follow AiReportFrequency.
        QTest::newRow("weekly report waits, training does not")
            << "Weekly" << "2026-03-08T08:00:00.000Z" << "2026-03-10T08:00:00.000Z" << false << false << true;
    }
    void dueRules()
    {
        QFETCH(QString, frequency);
        QFETCH(QString, anchor);
        QFETCH(QString, now);
        QFETCH(bool, force);
        QFETCH(bool, reportDue);
        QFETCH(bool, trainingDue);
        // Both anchors get the same value, so every row checks the two rules against one elapsed
        // time.
        const QVariantMap settings{{"AiReportFrequency", frequency},
                                   {"AiReportLastRunUtc", anchor},
                                   {"AiReportIsolationLastTrainUtc", anchor}};
        runner->setProtocolData(connectionData(settings));
        // `now` is parsed with its zone left as written, so the runner's comparison has to cope
        // with it either way.
        const QDateTime at = QDateTime::fromString(now, Qt::ISODateWithMs);
        QCOMPARE(runner->isReportDue(settings, at, force), reportDue);
        QCOMPARE(runner->isTrainingDue(settings, at, force), trainingDue);
    }

    // Anchors are set once and persisted; the timer starts once, keeps its phase, stops when
    // reports are switched off; its timeout runs a cycle.
    void schedulerLifecycle()
    {
        const QString name = DriverTestKit::connectionName();
        QVariantMap settings{{"AiReportsEnabled", true}, {"AiReportIsolationForestEnabled", true}};
        // A 20 ms due-check interval lets several cycles happen within QTRY's default wait. The
        // "20 ms" also appears in the start log message counted below.
        runner->setDueCheckInterval(20);
        // This first start has no anchors, so both are set to fakeNow and stored together as a
        // single persisted map.
        runner->startScheduler(connectionData(settings));
        QVERIFY(runner->isSchedulerActive());
        const QVariantMap anchors{{"AiReportLastRunUtc", "2026-03-10T08:00:00.000Z"},
                                  {"AiReportIsolationLastTrainUtc", "2026-03-10T08:00:00.000Z"}};
        QCOMPARE(persisted, QList<QVariantMap>{anchors});

        // Data handed again with the anchors in place: nothing is re-anchored or restarted.
        runner->startScheduler(connectionData(runner->settings()));
        QCOMPARE(persisted.size(), 1);

        // Nothing is due until a day has passed; then every due check runs a cycle, which
        // fails without tags and so leaves the work due.
        QTest::qWait(100);
        QCOMPARE(persisted.size(), 1);
        // Moving the clock exactly one day makes both the report and training due at the next
        // check.
        fakeNow = fakeNow.addDays(1);
        // The target is the anchor map plus at least two failure records. A failed cycle stores
        // only the error and leaves the anchors untouched, so every later check tries again.
        QTRY_VERIFY(persisted.size() >= 3);
        QCOMPARE(persisted.at(1),
                 (QVariantMap{{"AiReportIsolationLastError", "No tags were selected for AI report analysis."}}));
        // The second failure record is identical to the first rather than growing or changing
        // between cycles.
        QCOMPARE(persisted.at(2), persisted.at(1));

        // Starting with reports disabled stops the running scheduler. Starting disabled again and
        // then calling stopScheduler yield one "stopped" line in total, while each disabled start
        // logs its own "disabled" line.
        settings.insert("AiReportsEnabled", false);
        runner->startScheduler(connectionData(settings));
        QVERIFY(!runner->isSchedulerActive());
        runner->startScheduler(connectionData(settings));
        runner->stopScheduler();

        // The log counts below are taken only once the connection's marker has been found.
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_RUNNER: AI report scheduler started (20 ms due-check"), 1);
        QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_RUNNER: Initialized AI report schedule anchor"), 1);
        QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_RUNNER: AI report scheduler stopped."), 1);
        QCOMPARE(DriverTestKit::countLogged(name, "AI_REPORT_RUNNER: AI report runner disabled by configuration"), 2);
        QVERIFY(DriverTestKit::countLogged(name, "AI_REPORT_RUNNER: No training/report task is due") >= 1);
        QVERIFY(DriverTestKit::countLogged(name, "AI report runner execution failed") >= 2);
    }

    void stateRecords()
    {
        const QString name = DriverTestKit::connectionName();
        runner->setProtocolData(connectionData({}));
        // An empty update produces no persist call.
        runner->persistState({});
        QVERIFY(persisted.isEmpty());
        // A blank message is trimmed to empty and still stored. The single failure log counted
        // below shows it is stored without being logged as a failure.
        runner->recordFailure(QStringLiteral("   "));
        QCOMPARE(persisted, (QList<QVariantMap>{{{"AiReportIsolationLastError", ""}}}));
        runner->recordFailure(QStringLiteral("  disk full \n"));
        // Trimming also removes the trailing newline, and settings() reflects the stored record
        // straight away.
        QCOMPARE(runner->settings().value("AiReportIsolationLastError"), QVariant("disk full"));
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::countLogged(name, "AI report runner execution failed"), 1);
        QCOMPARE(DriverTestKit::countLogged(name, "disk full"), 1);
    }

    // ---- tags -------------------------------------------------------------------------------

    void selectedTags_data()
    {
        QTest::addColumn<QVariantList>("items");
        QTest::addColumn<QVariantList>("tags");
        QTest::addColumn<QStringList>("expected");
        // If any item has "enabled" true, only those items' tags are used, after trimming, and
        // AiReportTags is ignored. Otherwise the tag list is used, trimmed, with blank entries
        // dropped and duplicates merged. The result is sorted, as "Alpha" before "level" shows.
        QTest::newRow("enabled items win over the tag list")
            << QVariantList{QVariantMap{{"tag", " temp "}, {"enabled", true}}, QVariantMap{{"tag", "flow"}, {"enabled", false}}}
            << QVariantList{"level"} << QStringList{"temp"};
        QTest::newRow("no enabled item: the tag list")
            << QVariantList{QVariantMap{{"tag", "temp"}, {"enabled", false}}} << QVariantList{" level ", "", "Alpha", "level"}
            << QStringList{"Alpha", "level"};
        QTest::newRow("an item without \"enabled\" is not enabled")
            << QVariantList{QVariantMap{{"tag", "temp"}}, QVariantMap{{"tag", "flow"}, {"enabled", true}}}
            << QVariantList{} << QStringList{"flow"};
        QTest::newRow("only items without \"enabled\": the tag list")
            << QVariantList{QVariantMap{{"tag", "temp"}}} << QVariantList{"level"} << QStringList{"level"};
        // "b" and "b " merge after trimming, while "B" stays separate because the comparison
        // respects case. "B" sorts before "b", and the blank item is dropped.
        QTest::newRow("blank and repeated names")
            << QVariantList{QVariantMap{{"tag", "  "}, {"enabled", true}}, QVariantMap{{"tag", "b"}, {"enabled", true}},
                            QVariantMap{{"tag", "b "}, {"enabled", true}}, QVariantMap{{"tag", "B"}, {"enabled", true}}}
            << QVariantList{} << QStringList{"B", "b"};
        // Entries that are not maps are skipped, and a tag list with only blanks gives an empty
        // selection.
        QTest::newRow("nothing usable") << QVariantList{QVariant("not a map")} << QVariantList{"  "} << QStringList{};
    }
    void selectedTags()
    {
        QFETCH(QVariantList, items);
        QFETCH(QVariantList, tags);
        QFETCH(QStringList, expected);
        // Both keys go into one settings map, so each row exercises the precedence between items
        // and the tag list.
        runner->setProtocolData(connectionData({{"AiReportItems", items}, {"AiReportTags", tags}}));
        QCOMPARE(runner->selectedTags(), expected);
    }

    // ---- artefact folder ------------------------------------------------------------------

    void folderName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        QTest::newRow("allowed characters kept") << "Line_1.a-b" << "Line_1.a-b";
        QTest::newRow("blank replaced, hash added") << "Line 1" << "Line_1_" + digest8("Line 1");
        QTest::newRow("outer blanks trimmed, hash added")
            << "  Line 3 / Tank#2 " << "Line_3___Tank_2_" + digest8("  Line 3 / Tank#2 ");
        QTest::newRow("two dots") << ".." << "__" + digest8("..");
        QTest::newRow("one dot") << "." << "__" + digest8(".");
        QTest::newRow("dots and blanks") << " ... " << "__" + digest8(" ... ");
        QTest::newRow("dots inside a name") << "a..b" << "a..b";
        QTest::newRow("only hashes") << "###" << "____" + digest8("###");
        QTest::newRow("empty") << "" << "sql_database_" + digest8("");
        QTest::newRow("the default name itself") << "sql_database" << "sql_database";
    }
    void folderName()
    {
        QFETCH(QString, name);
        QFETCH(QString, folder);
        QCOMPARE(ReportArtifacts::folderName(name), folder);
    }

    void foldersStayApartInsideTheRoot()
    {
        QTemporaryDir root;
        const QString base = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/ai_reports/");
        QSet<QString> seen;
        for (const char *name : {"..", ".", "../..", "Line 1", "Line_1", "", "sql_database", "../../etc", "a/.."}) {
            const QString dir = ReportArtifacts::aiReportDirectory(root.path(), name);
            QVERIFY2(!dir.isEmpty(), qPrintable(name));
            // canonicalFilePath resolves links and "..". It returns an empty string for a path
            // that does not exist, so the prefix check also requires aiReportDirectory to have
            // created the folder.
            const QString canonical = QFileInfo(dir).canonicalFilePath();
            // Nothing after the base may contain "/", which means the folder sits exactly one
            // level below ai_reports.
            QVERIFY2(canonical.startsWith(base) && !canonical.mid(base.size()).contains(u'/'), qPrintable(canonical));
            QVERIFY2(!seen.contains(canonical), qPrintable(name));
            seen.insert(canonical);
        }
    }

    void modelPathConfinement_data()
    {
        QTest::addColumn<QString>("configured");
        // "@" marks the per-run folder path, which is only known once the temporary folder exists.
        // It is substituted in modelPathConfinement.
        QTest::addColumn<QString>("expected"); // relative to the folder, or empty: refused
        QTest::newRow("relative name") << "m.joblib" << "m.joblib";
        // "sub" does not exist, yet the path is accepted and normalised to m.joblib. Only where
        // the path ends up counts.
        QTest::newRow("relative through a subfolder and back") << "sub/../m.joblib" << "m.joblib";
        QTest::newRow("absolute inside") << "@/x.joblib" << "x.joblib";
        QTest::newRow("parent folder") << "../m.joblib" << "";
        // "conn-other" begins with the folder's path as text, so a plain string-prefix test would
        // let it through.
        QTest::newRow("sibling folder with the same prefix") << "@-other/m.joblib" << "";
        QTest::newRow("absolute elsewhere") << "/etc/passwd" << "";
        QTest::newRow("link inside that points outside") << "escape.joblib" << "";
        QTest::newRow("the folder itself") << "." << "";
        QTest::newRow("blank") << "   " << "";
    }
    void modelPathConfinement()
    {
        QFETCH(QString, configured);
        QFETCH(QString, expected);
        QTemporaryDir root;
        const QString folder = root.filePath("conn");
        QDir().mkpath(folder);
        QDir().mkpath(folder + "-other");
        QVERIFY(writeFile(root.filePath("outside.joblib"), "x"));
        // A link inside the folder that points to a file outside it. Its refusal shows link
        // targets are resolved before the containment check.
        QVERIFY(QFile::link(root.filePath("outside.joblib"), folder + "/escape.joblib"));
        configured.replace(u'@', folder);
        const QString confined = ReportArtifacts::confinedModelPath(configured, folder);
        QCOMPARE(confined, expected.isEmpty() ? QString() : folder + u'/' + expected);

        // The runner uses the default file in the folder for a refused path.
        runner->setProtocolData(connectionData({}));
        // When the configured path is refused, modelPath falls back to
        // isolation_forest_model.joblib inside the folder instead of failing.
        const QString used = runner->modelPath({{"AiReportIsolationModelPath", configured}}, folder);
        QCOMPARE(used, expected.isEmpty() ? folder + "/isolation_forest_model.joblib" : folder + u'/' + expected);
    }

    // ---- scripts and interpreter ----------------------------------------------------------

    // A script planted in the working folder is never found; the program's own folders and
    // the install layout are, in that order.
    void scriptLookup()
    {
        QTemporaryDir planted;
        QTemporaryDir prefix;
        const QString name = QStringLiteral("isolation_forest_train.py");
        // This script would exit with 7 if it ever ran. It sits where a lookup relative to the
        // working folder would find it.
        QVERIFY(writeFile(planted.filePath("scripts/ai_report/" + name), "raise SystemExit(7)\n"));
        const QString app_dir = prefix.filePath("bin");
        QDir().mkpath(app_dir);
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(planted.path()));
        // The guard restores the working folder even when a check returns early, so later tests
        // see the usual current directory.
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });

        // Nothing is installed yet, so an empty result shows the working folder is not searched.
        // The loop checks every candidate, not only those that exist.
        QCOMPARE(ReportArtifacts::findAiReportScript(app_dir, name), QString());
        for (const QString &candidate : ReportArtifacts::scriptCandidates(app_dir, name))
            QVERIFY2(!candidate.startsWith(planted.path()), qPrintable(candidate));

        // The install layout puts scripts under <prefix>/share/quenderfall/scripts/ai_report,
        // beside the program's bin folder.
        const QString installed = prefix.filePath("share/quenderfall/scripts/ai_report/" + name);
        QVERIFY(writeFile(installed, "pass\n"));
        QCOMPARE(ReportArtifacts::findAiReportScript(app_dir, name), installed);
        // A folder carrying the script's name is passed over, so the lookup accepts only regular
        // files.
        QDir().mkpath(prefix.filePath("bin/scripts/ai_report/" + name)); // a folder is not a script
        QCOMPARE(ReportArtifacts::findAiReportScript(app_dir, name), installed);
        QDir(prefix.filePath("bin/scripts/ai_report/" + name)).removeRecursively();
        // Once a real file exists under bin/scripts/ai_report, it is chosen over the installed
        // copy.
        QVERIFY(writeFile(prefix.filePath("bin/scripts/ai_report/" + name), "pass\n"));
        QCOMPARE(ReportArtifacts::findAiReportScript(app_dir, name), prefix.filePath("bin/scripts/ai_report/" + name));

        // The build tree carries both scripts for its programs, this test included.
        QVERIFY(!ReportArtifacts::findAiReportScript(name).isEmpty());
        QVERIFY(!ReportArtifacts::findAiReportScript(QStringLiteral("isolation_forest_analyze.py")).isEmpty());
    }

    void interpreterLookup()
    {
        QTemporaryDir dir;
        const QString app_dir = dir.filePath("bin");
        QDir().mkpath(app_dir);
        QString ignored;
        // A configured interpreter that is executable is returned unchanged, and nothing is
        // reported as ignored.
        QCOMPARE(ReportPythonProcess::findInterpreter(kPython, app_dir, &ignored), kPython);
        QVERIFY(ignored.isEmpty());

        // A configured file without the execute bit is reported through the out-parameter and
        // skipped in favour of PATH. The non-empty result depends on the test machine having a
        // Python on PATH.
        QVERIFY(writeFile(dir.filePath("not-executable"), "#!/bin/sh\n"));
        const QString from_path = ReportPythonProcess::findInterpreter(dir.filePath("not-executable"), app_dir, &ignored);
        QCOMPARE(ignored, dir.filePath("not-executable"));
        QVERIFY(!from_path.isEmpty());

        ignored.clear();
        // A blank configured value is treated as unset, and the bundled interpreter under
        // <app_dir>/python-ai-report is found.
        const QString bundled = dir.filePath("bin/python-ai-report/bin/python3");
        QVERIFY(writeFile(bundled, "#!/bin/sh\n", true));
        QCOMPARE(ReportPythonProcess::findInterpreter(QStringLiteral("   "), app_dir, &ignored), bundled);
        QVERIFY(ignored.isEmpty());
        // Resources sits beside bin and is created after the bundled interpreter, yet it wins.
        // Resources is therefore checked before the bundle in app_dir. An empty QString behaves
        // like the blank one.
        const QString resources = dir.filePath("Resources/python-ai-report/bin/python3");
        QVERIFY(writeFile(resources, "#!/bin/sh\n", true));
        QCOMPARE(ReportPythonProcess::findInterpreter(QString(), app_dir, &ignored), resources);
    }

    // What the training and analysis steps make of a script's exit, output and file.
    void scriptOutcomes_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("training");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected"); // error text, or the analysis text on success
        // A failure message is the fixed prefix plus the trimmed stderr, and stdout is ignored
        // when stderr has text. Stdout is used when stderr is empty. A process killed by a signal
        // leaves nothing after the prefix, though the trailing space stays.
        QTest::newRow("training fails, message on stderr")
            << QByteArray("import sys\nprint('out')\nprint('bad input', file=sys.stderr)\nsys.exit(2)\n") << true
            << false << "Training process failed. bad input";
        QTest::newRow("training fails, message on stdout only")
            << QByteArray("import sys\nprint('only on stdout')\nsys.exit(1)\n") << true << false
            << "Training process failed. only on stdout";
        QTest::newRow("training killed by a signal")
            << QByteArray("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n") << true << false
            << "Training process failed. ";
        // Printed analysis text is trimmed. A file written at the path after "--output" takes
        // precedence over anything printed.
        QTest::newRow("analysis printed, no file")
            << QByteArray("print(' {\"anomalies\": []} ')\n") << false << true << "{\"anomalies\": []}";
        QTest::newRow("analysis file wins over printed text")
            << QByteArray("import sys\nargs = sys.argv\nopen(args[args.index('--output') + 1], 'w').write('{\"f\": 1}\\n')\n"
                          "print('{\"printed\": 1}')\n")
            << false << true << "{\"f\": 1}";
        // Exiting cleanly with no file and no output still counts as a failure.
        QTest::newRow("analysis gives nothing") << QByteArray("pass\n") << false << false
                                                << "Analysis process did not return output.";
        // sys.exit with a string prints it to stderr and exits with status 1, so the message comes
        // out after the analysis prefix.
        QTest::newRow("analysis fails") << QByteArray("import sys\nsys.exit('model missing')\n") << false << false
                                        << "Analysis process failed. model missing";
    }
    void scriptOutcomes()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, training);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("s.py"), script));
        runner->setProtocolData(connectionData({}));
        QString error;
        QString analysis;
        if (training) {
            // The dataset and model paths do not exist, and these scripts never read them.
            QCOMPARE(runner->trainModel(dir.filePath("s.py"), dir.filePath("d.json"), dir.filePath("m.joblib"),
                                        fakeNow, &error),
                     ok);
            QCOMPARE(error, expected);
            // Failed training persists nothing. All training rows here fail, so the list stays
            // empty.
            QVERIFY(persisted.isEmpty());
            return;
        }
        QCOMPARE(runner->analyzeDataset(dir.filePath("s.py"), dir.filePath("d.json"), dir.filePath("m.joblib"),
                                        dir.filePath("a.json"), fakeNow, &analysis, &error),
                 ok);
        QCOMPARE(ok ? analysis : error, expected);
        if (ok) {
            // A successful analysis stores its text and the fake clock's time together in one
            // persisted map.
            QCOMPARE(persisted, (QList<QVariantMap>{{{"AiReportIsolationLastAnalysisJson", expected},
                                                     {"AiReportIsolationLastAnalysisUtc", "2026-03-10T08:00:00.000Z"}}}));
        }
    }

    void timeLimitText_data()
    {
        // Milliseconds are shown as seconds with at most three decimals and trailing zeros
        // dropped: 300000 becomes "300", 300 becomes "0.3" and 61234 becomes "61.234".
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("the program's limit") << 300000 << "Python process did not finish within 300 s.";
        QTest::newRow("tenths") << 300 << "Python process did not finish within 0.3 s.";
        QTest::newRow("milliseconds") << 61234 << "Python process did not finish within 61.234 s.";
        QTest::newRow("one millisecond") << 1 << "Python process did not finish within 0.001 s.";
    }
    void timeLimitText()
    {
        QFETCH(int, limitMs);
        QFETCH(QString, text);
        QCOMPARE(ReportPythonProcess::timeLimitText(limitMs), text);
    }

    void scriptTimeLimitAndMissingInterpreter()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("hang.py"), "import time\ntime.sleep(60)\n"));
        runner->setProtocolData(connectionData({}));
        // Both the blocking training call and the asynchronous analysis report 0.3 s, so the 300
        // ms argument is the limit applied to these runs.
        runner->setScriptTimeLimits(5000, 300);
        QString error;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!runner->trainModel(dir.filePath("hang.py"), "d", "m", fakeNow, &error));
        QCOMPARE(error, QStringLiteral("Training process failed. Python process did not finish within 0.3 s."));
        // A 30 s bound against a 60 s sleep shows the process was stopped at the limit, not waited
        // out.
        QVERIFY(clock.elapsed() < 30000);
        // The report cycle's steps, which do not block the thread, name the limit alike.
        std::optional<QString> analysis_error;
        // startAnalysis returns at once and reports through the callback. QTRY spins the event
        // loop so that the callback can run.
        runner->startAnalysis(dir.filePath("hang.py"), "d", "m", "a", fakeNow,
                              [&](bool, const QString &, const QString &failure) { analysis_error = failure; });
        QTRY_VERIFY_WITH_TIMEOUT(analysis_error.has_value(), 30000);
        QCOMPARE(*analysis_error, QStringLiteral("Analysis process failed. Python process did not finish within 0.3 s."));

        const QByteArray path = qgetenv("PATH");
        // The override names a missing file and PATH holds no Python. The lookup then ends with
        // the PATH error, and the ignored override is logged exactly once.
        qputenv("QUENDERFALL_AI_PYTHON", dir.filePath("no-python").toUtf8());
        qputenv("PATH", dir.path().toUtf8());
        // Both variables are restored even if a check below fails, so later tests find the system
        // interpreter again.
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            qputenv("QUENDERFALL_AI_PYTHON", kPython.toUtf8());
        });
        QString analysis;
        QVERIFY(!runner->analyzeDataset(dir.filePath("hang.py"), "d", "m", "a", fakeNow, &analysis, &error));
        QCOMPARE(error, QStringLiteral("Analysis process failed. Python executable was not found in PATH."));
        QVERIFY(DriverTestKit::waitForLogMarker(DriverTestKit::connectionName()));
        QCOMPARE(DriverTestKit::countLogged(DriverTestKit::connectionName(),
                                            "Ignoring invalid QUENDERFALL_AI_PYTHON override: '" + dir.filePath("no-python")),
                 1);
    }

    // ---- the isolation-forest scripts -------------------------------------------------------

    void isolationForestFindsThePlantedOutlier()
    {
        QTemporaryDir dir;
        // A value of 95 against temp readings of 19.5 to 20.5 makes the planted point the clear
        // outlier.
        QVERIFY(writeFile(dir.filePath("dataset.json"), plantedDataset(95.0)));
        runner->setProtocolData(connectionData({}));
        const QString model = dir.filePath("model.joblib");
        QString error;
        QVERIFY2(runner->trainModel(scriptDir() + "/isolation_forest_train.py", dir.filePath("dataset.json"), model,
                                    fakeNow, &error),
                 qPrintable(error));
        QVERIFY(QFileInfo(model).isFile());
        // Successful training stores the model path and the training time together as the latest
        // persisted map.
        QCOMPARE(persisted.last(), (QVariantMap{{"AiReportIsolationModelPath", model},
                                                {"AiReportIsolationLastTrainUtc", "2026-03-10T08:00:00.000Z"}}));
        QString text;
        QVERIFY2(runner->analyzeDataset(scriptDir() + "/isolation_forest_analyze.py", dir.filePath("dataset.json"), model,
                                        dir.filePath("analysis.json"), fakeNow, &text, &error),
                 qPrintable(error));
        const QJsonObject analysis = QJsonDocument::fromJson(text.toUtf8()).object();
        QCOMPARE(analysis.value("method").toString(), QStringLiteral("Isolation Forest"));
        // 480 is 2 tags times 240 rows, which shows every row of both tags was analysed.
        QCOMPARE(analysis.value("samplesAnalyzed").toInt(), 480);
        const QJsonArray anomalies = analysis.value("anomalies").toArray();
        QVERIFY(!anomalies.isEmpty());
        // The first anomaly is expected to be the planted point, with a score of −0.05 or lower;
        // these checks assume the list is ordered that way.
        const QJsonObject strongest = anomalies.first().toObject();
        QCOMPARE(strongest.value("tag").toString(), QStringLiteral("temp"));
        QCOMPARE(strongest.value("value").toDouble(), 95.0);
        // Row 120 lies 120 minutes after midnight, hence 02:00.
        QCOMPARE(strongest.value("timestamp").toString(), QStringLiteral("2026-03-01T02:00:00.000Z"));
        QVERIFY(strongest.value("score").toDouble() <= -0.05);
        // The total count and the per-tag counts must both agree with the length of the anomaly
        // list.
        QCOMPARE(analysis.value("anomaliesDetected").toInt(), anomalies.size());
        int counted = 0;
        for (const QJsonValue count : analysis.value("anomaliesByTag").toObject())
            counted += count.toInt();
        QCOMPARE(counted, anomalies.size());
        QCOMPARE(persisted.last().value("AiReportIsolationLastAnalysisJson").toString(), text);
    }

    void isolationForestRefusals_data()
    {
        QTest::addColumn<QByteArray>("dataset");
        QTest::addColumn<QByteArray>("model"); // empty: train one from the dataset first
        QTest::addColumn<QString>("error");
        // A single row is too little to train on. Only the start of each message is matched, since
        // the scripts may add detail after it.
        QTest::newRow("too few values to train")
            << QByteArray(R"({"tags": [{"tag": "t", "rows": [{"timestampUtc": "x", "value": 1}]}]})") << QByteArray()
            << "Training process failed. Not enough data to train";
        QTest::newRow("dataset is not JSON") << QByteArray("{nope") << QByteArray()
                                             << "Training process failed. Could not read the dataset";
        // The dataset is valid, but the model file is plain text, so analysis stops while loading
        // the model.
        QTest::newRow("model of another kind") << plantedDataset(40) << QByteArray("not a model")
                                               << "Analysis process failed. Could not load the model";
    }
    void isolationForestRefusals()
    {
        QFETCH(QByteArray, dataset);
        QFETCH(QByteArray, model);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("dataset.json"), dataset));
        runner->setProtocolData(connectionData({}));
        QString message;
        QString text;
        const QString model_path = dir.filePath("model.joblib");
        // An empty model column means running training on the dataset. Otherwise the given bytes
        // are written as the model and analysis is run.
        if (model.isEmpty()) {
            QVERIFY(!runner->trainModel(scriptDir() + "/isolation_forest_train.py", dir.filePath("dataset.json"),
                                        model_path, fakeNow, &message));
        } else {
            QVERIFY(writeFile(model_path, model));
            QVERIFY(!runner->analyzeDataset(scriptDir() + "/isolation_forest_analyze.py", dir.filePath("dataset.json"),
                                            model_path, dir.filePath("a.json"), fakeNow, &text, &message));
        }
        QVERIFY2(message.startsWith(error), qPrintable(message));
        // No refusal, whether in training or in analysis, persists anything.
        QVERIFY(persisted.isEmpty());
    }
};

// Runs the tests with a core application and no GUI. Its event loop drives the scheduler timer and
// the asynchronous Python runs.
QTEST_GUILESS_MAIN(TestReportRunner)
#include "tst_report_runner.moc"

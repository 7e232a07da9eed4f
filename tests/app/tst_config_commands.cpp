/*
 * Tests the view model's configuration commands (import, export, reset and load by path) against a
 * real ProtocolModel and ProtocolManager, with a FakeUserPrompts that records every dialog and
 * message box and answers them from preset paths and buttons. Configurations are written as JSON
 * files into a temporary directory and reach the view model through prompts->openPath, while
 * exports go to prompts->savePath. init() builds a fresh model and view model for each test, and
 * cleanup() deletes them. TestProtocol is registered once, so that its type name in a config
 * produces a connection. Log expectations poll TestLogReader's log for up to 10000 ms.
 */
#include <QSignalSpy>
#include <QtTest>

#include "AppTestFiles.h"
#include "FakeUserPrompts.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "TestLogReader.h"
#include "TestProtocol.h"
#include "ViewModel.h"

using namespace AppTestFiles;

namespace {

// Builds one connection member of a config: the TestProtocol type, an empty Id, a test icon, a
// Password in CustomData, and one tag per name whose Variable equals that name. Only a tag equal
// to the first name gets the links. For example, tags {"t1","t2"} give t1 the links and t2 an
// empty array.
QJsonObject testConnection(const QStringList &tags = {}, const QJsonArray &links = {})
{
    // With no tags the loop body never runs, so tags.first() is never reached on an empty list.
    QJsonArray tag_array;
    for (const QString &tag : tags)
        tag_array.append(QJsonObject{{"Name", tag}, {"CustomData", QJsonObject{{"Variable", tag}}},
                                     {"Links", tag == tags.first() ? links : QJsonArray()}});
    return QJsonObject{{"Type", TestProtocol::kTypeName},
                       {"Id", ""},
                       {"Icon", "qrc:/images/images/test.png"},
                       {"CustomData", QJsonObject{{"Password", "secret"}}},
                       {"Tags", tag_array}};
}

// A file that is not a JSON object gives an empty QJsonObject here, because
// QJsonDocument::object() returns one for arrays and for parse failures.
QJsonObject readObject(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

} // namespace

class TestConfigCommands : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // Lives as long as the test object, so files written by one test (new.json, for example) stay
    // and are overwritten by the next.
    QTemporaryDir files;
    // The raw prompts pointer does not own the fake: init() moves the unique_ptr into the view
    // model.
    ProtocolModel *model = nullptr;
    FakeUserPrompts *prompts = nullptr;
    ViewModel *viewModel = nullptr;

    ProtocolManager *manager() const { return viewModel->protocolManager(); }

    QString filePath(const QString &name) const { return files.filePath(name); }

    // On a failed write it returns an empty path, and that empty path then becomes the path the
    // fake open dialog hands back.
    QString writeConfig(const QString &name, const QJsonObject &config)
    {
        const QString path = filePath(name);
        return writeFile(path, QJsonDocument(config).toJson()) ? path : QString();
    }

    // Reads role Qt::UserRole + 1 of every row, in row order, so comparisons also check the order
    // of the list.
    QStringList modelNames() const
    {
        QStringList names;
        for (int row = 0; row < model->rowCount(); ++row)
            names.append(model->data(model->index(row), Qt::UserRole + 1).toString());
        return names;
    }

    // A workspace of one connection "Keep", as an earlier import would have left it.
    void importKeepWorkspace()
    {
        // In an empty workspace the import asks nothing. Clearing the boxes afterwards means later
        // counts see only the boxes of the step under test.
        prompts->openPath = writeConfig("keep.json", QJsonObject{{"Keep", testConnection({"k1"})}});
        viewModel->importConfig();
        QCOMPARE(manager()->ProtocolNames(), QStringList{"Keep"});
        prompts->boxes.clear();
    }

    // Checks the connection in all three places it shows: the manager, the model's rows and the
    // model's tag list.
    void verifyKeepWorkspaceUntouched()
    {
        QCOMPARE(manager()->ProtocolNames(), QStringList{"Keep"});
        QCOMPARE(modelNames(), QStringList{"Keep"});
        QCOMPARE(model->tags("Keep"), QStringList{"k1"});
    }

private Q_SLOTS:
    // XDG_DATA_HOME is set before any view model exists, and the type is registered before any
    // config names it.
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        TestProtocol::registerType();
    }

    // An empty third constructor argument gives the interactive mode, in which refusals and
    // questions go to the fake prompts.
    void init()
    {
        model = new ProtocolModel;
        auto fake = std::make_unique<FakeUserPrompts>();
        prompts = fake.get();
        viewModel = new ViewModel(model, nullptr, QString(), std::move(fake));
    }

    // The view model is deleted before the model it was constructed with, so it never outlives
    // that model.
    void cleanup()
    {
        delete viewModel;
        viewModel = nullptr;
        delete model;
        model = nullptr;
    }

    // Plc carries tags t1 and t2, and t1 links to Hmi::h1. The first import goes into an empty
    // workspace, so it may ask nothing.
    void exportImportRoundTrip()
    {
        const QJsonArray links{QJsonObject{{"DestinationProtocol", "Hmi"}, {"DestinationTag", "h1"},
                                           {"ScriptConfig", QJsonObject()}}};
        const QJsonObject original{{"Plc", testConnection({"t1", "t2"}, links)}, {"Hmi", testConnection({"h1"})}};
        prompts->openPath = writeConfig("original.json", original);
        viewModel->importConfig();
        QVERIFY(prompts->boxes.isEmpty()); // nothing to lose, nothing asked

        prompts->savePath = filePath("exported.txt");
        QVERIFY(viewModel->exportConfig());
        QCOMPARE(prompts->saveDialogs.size(), 1);
        QCOMPARE(prompts->saveDialogs.first().caption, QStringLiteral("Save File"));
        QCOMPARE(prompts->saveDialogs.first().dir, QDir::homePath());
        QCOMPARE(prompts->saveDialogs.first().filter, QStringLiteral("Text Documents (*.txt)"));
        // The exported file holds a Password, and it must have no group or other permission bits.
        QCOMPARE(QFile::permissions(prompts->savePath) & kGroupOrOther, QFileDevice::Permissions());
        const QJsonObject exported = readObject(prompts->savePath);
        // QJsonObject::keys() is sorted, so this order holds whatever order the members were
        // written in.
        QCOMPARE(exported.keys(), (QStringList{"Hmi", "Plc"}));

        // Import the exported file over the running workspace, discarding it.
        prompts->openPath = prompts->savePath;
        // This answer is used by the save-changes question, which now appears because a workspace
        // is already loaded. Discard drops that workspace without saving.
        prompts->answers = {QMessageBox::Discard};
        viewModel->importConfig();
        QCOMPARE(prompts->openDialogs.last().caption, QStringLiteral("Open File"));
        QCOMPARE(prompts->openDialogs.last().filter, QStringLiteral("All Files (*.*)"));
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, QStringLiteral("Do you want to save your changes?"));
        QCOMPARE(prompts->boxes.first().informativeText,
                 QStringLiteral("This action will cause all changes to be lost if not saved now."));
        QCOMPARE(prompts->boxes.first().buttons, QMessageBox::Save | QMessageBox::Discard);
        QCOMPARE(prompts->boxes.first().defaultButton, QMessageBox::Save);

        QCOMPARE(manager()->ProtocolNames(), (QStringList{"Hmi", "Plc"}));
        QCOMPARE(modelNames(), (QStringList{"Hmi", "Plc"}));
        QCOMPARE(model->tags("Plc"), (QStringList{"t1", "t2"}));
        // Row 1 is Plc because the list reads Hmi then Plc. Roles +2, +3 and +4 hold the type
        // name, the icon and the status text.
        QCOMPARE(model->data(model->index(1), Qt::UserRole + 2).toString(), QStringLiteral("TEST_PROTOCOL"));
        QCOMPARE(model->data(model->index(1), Qt::UserRole + 3).toString(), QStringLiteral("qrc:/images/images/test.png"));
        QCOMPARE(model->data(model->index(1), Qt::UserRole + 4).toString(), QStringLiteral("Disconnected"));

        prompts->savePath = filePath("exported_again.txt");
        QVERIFY(viewModel->exportConfig());
        // Exporting the re-imported workspace gives the same object as the first export, so the
        // round trip neither lost nor added anything.
        QCOMPARE(readObject(prompts->savePath), exported);
        const QJsonArray plc_tags = exported.value("Plc").toObject().value("Tags").toArray();
        // The first Plc tag still holds its single link after export, import and export again.
        QCOMPARE(plc_tags.at(0).toObject().value("Links").toArray().size(), 1);
    }

    void exportCancelled()
    {
        // With an empty savePath the fake save dialog yields no path, so exportConfig returns
        // false after showing the dialog once.
        prompts->savePath.clear();
        QVERIFY(!viewModel->exportConfig());
        QCOMPARE(prompts->saveDialogs.size(), 1);
    }

    // Logged, and told: the user must not believe the configuration was saved.
    void exportThatCannotOpenIsLoggedAndShown()
    {
        // The folders in this path do not exist, so opening fails and no file may appear.
        prompts->savePath = filePath("missing/folder/out.txt");
        QVERIFY(!viewModel->exportConfig());
        QVERIFY(!QFile::exists(prompts->savePath));
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.first().text, QStringLiteral("Configuration not saved"));
        // Only the start of the text is fixed. The part after the colon carries the system's error
        // text.
        QVERIFY2(prompts->boxes.first().informativeText.startsWith(
                     QStringLiteral("The configuration could not be written to %1: ").arg(prompts->savePath)),
                 qPrintable(prompts->boxes.first().informativeText));
        QTRY_VERIFY_WITH_TIMEOUT(
            TestLogReader::todaysLog().contains(applicationLogLine("Failed to open file for writing (code=")), 10000);
    }

    // A file that does not load changes nothing: no question, the workspace stays.
    void importOfUnloadableFileChangesNothing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("logged");
        // An array and a truncated document both fail as "Invalid JSON format", whereas a missing
        // file fails at open with a code and details.
        QTest::newRow("json array") << "array.json" << "Failed to load JSON object from file. Invalid JSON format";
        QTest::newRow("not json") << "broken.json" << "Failed to load JSON object from file. Invalid JSON format";
        QTest::newRow("missing") << "absent.json" << "Failed to open file for reading (code=5 details=No such file or directory)";
    }

    // Both bad files are written on every row, so each row finds the file it names, except the row
    // whose file is meant to be absent.
    void importOfUnloadableFileChangesNothing()
    {
        QFETCH(QString, file);
        QFETCH(QString, logged);
        QVERIFY(writeFile(filePath("array.json"), "[{\"Keep\": {}}]"));
        QVERIFY(writeFile(filePath("broken.json"), "{\"Keep\": "));
        importKeepWorkspace();
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);

        prompts->openPath = filePath(file);
        // A Discard answer is ready, yet no box is expected at all: a file that fails to load ends
        // the import before the save-changes question.
        prompts->answers = {QMessageBox::Discard};
        viewModel->importConfig();

        QVERIFY(prompts->boxes.isEmpty());
        // No model reset means the list was never cleared and rebuilt.
        QCOMPARE(resets.count(), 0);
        verifyKeepWorkspaceUntouched();
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains(applicationLogLine(logged)), 10000);
    }

    // The user asked to save first and the save did not happen: the import stops.
    void importStopsWhenSaveDidNotHappen_data()
    {
        QTest::addColumn<QString>("savePath");
        QTest::addColumn<int>("boxes");
        QTest::newRow("save dialog cancelled") << QString() << 1;
        // When the save dialog is cancelled, only the save-changes question appears. When the
        // export fails, the "Configuration not saved" box follows it, which makes 2 boxes.
        QTest::newRow("export failed") << "missing/folder/out.txt" << 2;
    }

    void importStopsWhenSaveDidNotHappen()
    {
        QFETCH(QString, savePath);
        QFETCH(int, boxes);
        importKeepWorkspace();
        prompts->openPath = writeConfig("new.json", QJsonObject{{"New", testConnection({"n1"})}});
        prompts->answers = {QMessageBox::Save};
        // An empty row value stays empty, so the fake dialog returns no path instead of a path
        // into the temporary directory.
        prompts->savePath = savePath.isEmpty() ? QString() : filePath(savePath);

        viewModel->importConfig();

        QCOMPARE(prompts->boxes.size(), boxes);
        QCOMPARE(prompts->saveDialogs.size(), 1);
        verifyKeepWorkspaceUntouched();
    }

    void importAfterSuccessfulSave()
    {
        importKeepWorkspace();
        prompts->openPath = writeConfig("new.json", QJsonObject{{"New", testConnection({"n1"})}});
        prompts->answers = {QMessageBox::Save};
        prompts->savePath = filePath("saved.txt");

        viewModel->importConfig();

        // The saved file holds the workspace as it was before the import, that is, only "Keep".
        QCOMPARE(readObject(prompts->savePath).keys(), QStringList{"Keep"});
        QCOMPARE(manager()->ProtocolNames(), QStringList{"New"});
        QCOMPARE(modelNames(), QStringList{"New"});
        QCOMPARE(model->tags("New"), QStringList{"n1"});
    }

    // No row for a member that produced no connection: it could never be edited or removed.
    void unregisteredTypeIsSkippedAndLogged()
    {
        // Three kinds of member: a valid one, an object with an unregistered type, and a
        // non-object value. Only the first may produce a connection.
        const QJsonObject config{{"Good", testConnection({"g"})},
                                 {"Ghost", QJsonObject{{"Type", "NO_SUCH_TYPE"}}},
                                 {"Junk", QJsonValue(42)}};
        prompts->openPath = writeConfig("mixed.json", config);
        viewModel->importConfig();
        QCOMPARE(manager()->ProtocolNames(), QStringList{"Good"});
        QCOMPARE(modelNames(), QStringList{"Good"});

        viewModel->resetWorkspace();
        QCOMPARE(model->rowCount(), 0);
        // loadConfigFile returns a map keyed by connection name, and each entry carries its type
        // under the lower-case key "type".
        const QVariantMap loaded = viewModel->loadConfigFile(prompts->openPath);
        QCOMPARE(loaded.keys(), QStringList{"Good"});
        QCOMPARE(loaded.value("Good").toMap().value("type").toString(), QStringLiteral("TEST_PROTOCOL"));
        QCOMPARE(model->rowCount(), 0); // loading by path leaves the list alone
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains(applicationLogLine(
                                     "Connection not created: unregistered type (details=name=Ghost type=NO_SUCH_TYPE)")),
                                 10000);
        // A non-object member is logged with an empty type, since it has no "Type" to read.
        QVERIFY(TestLogReader::todaysLog().contains(
            applicationLogLine("Connection not created: unregistered type (details=name=Junk type=)")));
    }

    // The headless run's road: load by path, then connect what was created.
    void loadedConnectionsConnect()
    {
        // Loading by path does not go through the open dialog or the save-changes question.
        const QString path =
            writeConfig("run.json", QJsonObject{{"A", testConnection({"a"})}, {"B", testConnection({"b"})}});
        const QVariantMap loaded = viewModel->loadConfigFile(path);
        QCOMPARE(loaded.keys(), (QStringList{"A", "B"}));
        // The second argument of each ProtocolStatusChanged emission is the status text.
        QSignalSpy statuses(manager(), &ProtocolManager::ProtocolStatusChanged);
        viewModel->connectAllProtocols();
        // Both connections report asynchronously, so the spy is polled until two emissions have
        // arrived.
        QTRY_COMPARE(statuses.count(), 2);
        QCOMPARE(statuses.at(0).at(1).toString(), QStringLiteral("Connected"));
        QCOMPARE(statuses.at(1).at(1).toString(), QStringLiteral("Connected"));
    }

    void resetWorkspaceRemovesEverything()
    {
        importKeepWorkspace();
        viewModel->resetWorkspace();
        // Reset empties both the manager and the list rows.
        QCOMPARE(manager()->ProtocolCount(), 0);
        QCOMPARE(model->rowCount(), 0);
    }
};

// QTEST_MAIN creates the application object that this test's view model runs under.
QTEST_MAIN(TestConfigCommands)
#include "tst_config_commands.moc"

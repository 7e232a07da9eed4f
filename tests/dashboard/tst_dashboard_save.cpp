// The view model's dashboard save with a real MQTT connection (connected to a mosquitto
// broker started by the test) against the stand-in dashboard service on loopback: the
// refusals, the saving flag, the finish signal, the service settings file, and the checks
// that keep the credential safe (user id in a header, clear-text service address).
#include <QDirIterator>
#include <QSignalSpy>
#include <QtTest>

#include "DashboardServiceSettings.h"
#include "DashboardStandIn.h"
#include "MessageCapture.h"
#include "FakeUserPrompts.h"
#include "MosquittoBroker.h"
#include "MqttDashboardSave.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "TestLogReader.h"
#include "TestSupport.h"
#include "ViewModel.h"

namespace {

const QString kToken = QStringLiteral("tok-SAVE-SECRET-51c2");
// A reply for the generate step: a data object with a QRC that lists Board.qml under the /dash
// prefix, plus the QML text. With it the compile and upload steps can run through to success.
const QByteArray kGoodAssets = QByteArrayLiteral(
    "{\"data\":{\"qrc\":\"<RCC><qresource prefix=\\\"/dash\\\"><file>Board.qml</file></qresource></RCC>\","
    "\"qml\":\"import QtQuick\\nRectangle { }\\n\"}}");

// Counts the lines in today's log that carry the failure text with the given step as its code.
// Tests take the count before and after a run and compare the two, so entries left by earlier test
// functions do not matter.
int failureEntries(const QString &step)
{
    return int(TestLogReader::todaysLog().count(
        QStringLiteral("Dashboard generation failed. (code=%1)").arg(step)));
}

} // namespace

// The broker and the temporary directories live for the whole run. init builds a fresh
// DashboardStandIn, model and view model for each test function, and rewrites the settings file
// each time.
class TestDashboardSave : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // This becomes TMPDIR, so savesAndFinishes can check that no quenderfall-dashboard-* build
    // folder is left behind here.
    QTemporaryDir tempRoot;
    QTemporaryDir settingsDir;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<DashboardStandIn> service;
    std::unique_ptr<ProtocolModel> model;
    std::unique_ptr<ViewModel> viewModel;

    QString settingsPath() const { return settingsDir.filePath("Quenderfall.ini"); }

    // Writes the values through DashboardServiceSettings and hands that object to the view model's
    // dashboardSave, so the next save reads them. A failed write stops the test with the returned
    // error text. The token defaults to kToken.
    void writeSettings(const QString &base_url, const QString &user_id, const QString &token = kToken)
    {
        DashboardServiceSettings settings(settingsPath());
        QString error;
        QVERIFY2(settings.write({base_url, token, user_id, QString()}, &error), qPrintable(error));
        viewModel->dashboardSave()->setSettings(settings);
    }

    // A real MQTT connection with the given extra settings and tags, connected to the broker.
    void addMqtt(const QString &name, const QVariantMap &settings, const QStringList &tags)
    {
        ProtocolData data;
        data.name = name;
        data.type = 5;
        // Points the connection at the broker's port on loopback. The extra settings are inserted
        // afterwards, so they can override these defaults.
        data.customData = {{"Ip", "127.0.0.1"}, {"Port", broker->port()}, {"id", name}, {"Type", 1}};
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            data.customData.insert(it.key(), it.value());
        // An empty tags list gives a connection with no tags, which the "no tags" row of
        // taskFailures relies on.
        for (const QString &tag_name : tags) {
            TagData tag;
            tag.name = tag_name;
            tag.customData = {{"Variable", "plant/" + tag_name}};
            data.tags.insert(tag_name, tag);
        }
        viewModel->protocolManager()->CreateProtocol(name, data.type, data);
        // Waits for Connect to finish, so a save finds a connected protocol.
        TestSupport::await(viewModel->protocolManager()->Protocol(name)->Connect());
    }

    QVariantMap waitForFinish(QSignalSpy &finished)
    {
        // Waits up to 90 seconds for mqttDashboardSaveFinished, then returns the map carried as
        // the first argument of the first emission. On a timeout the empty map makes the caller's
        // QCOMPARE fail instead of hanging.
        if (!finished.wait(90000))
            return {};
        return finished.first().first().toMap();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid() && tempRoot.isValid() && settingsDir.isValid());
        // Files written under the XDG data location land in dataHome. tokenNeverLogged scans that
        // directory.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        qputenv("TMPDIR", QFile::encodeName(tempRoot.path()));
        // Keeps loopback requests from going through any proxy that is set in the environment.
        qputenv("no_proxy", "127.0.0.1,localhost");
        // Installed before anything runs, so every printed message is collected for
        // tokenNeverLogged.
        MessageCapture::install();
        broker = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
        QVERIFY2(broker->start(), qPrintable(broker->log()));
    }

    void cleanupTestCase()
    {
        MessageCapture::uninstall();
        broker.reset();
    }

    void init()
    {
        service = std::make_unique<DashboardStandIn>();
        QVERIFY(service->isListening());
        service->setReply("/v1/generate_dashboard_assets", {200, kGoodAssets});
        service->setReply("/v1/upload_dashboard_rcc", {200, "{}"});
        model = std::make_unique<ProtocolModel>();
        viewModel = std::make_unique<ViewModel>(model.get(), nullptr, QString(), std::make_unique<FakeUserPrompts>());
        // Removing the file means each test starts from what writeSettings puts in, not from
        // values a previous test left.
        QFile::remove(settingsPath());
        writeSettings(service->baseUrl(), "user-7");
    }

    void cleanup()
    {
        // Destroyed in this order: the view model goes before the model it holds a pointer to, and
        // the service goes last.
        viewModel.reset();
        model.reset();
        service.reset();
    }

    // A name that does not exist gets its own error. The other three rows exist but share the
    // disabled message.
    void refusals_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        const QString disabled = "Selected MQTT protocol does not have dashboard generation enabled.";
        QTest::newRow("no such connection") << "Nobody" << "MQTT protocol does not exist.";
        QTest::newRow("not MQTT") << "Socket" << disabled;
        QTest::newRow("switch absent") << "Plain" << disabled;
        QTest::newRow("switch off") << "Off" << disabled;
    }

    void refusals()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        // Socket is not an MQTT connection but has the switch on, so only its type can refuse it.
        // Plain has no switch at all, and Off has it set to false.
        addMqtt("Plain", {}, {"t"});
        addMqtt("Off", {{"MqttDashboardEnabled", false}}, {"t"});
        viewModel->addNewProtocol("SOCKET_TCP_IP", {{"name", "Socket"}, {"Ip", "127.0.0.1"}, {"Port", 4000},
                                                    {"MqttDashboardEnabled", true}});
        QSignalSpy finished(viewModel.get(), &ViewModel::mqttDashboardSaveFinished);
        // A refusal comes back at once from the call. No flag is raised, no request reaches the
        // service and no finish signal is sent.
        QCOMPARE(viewModel->saveMqttDashboard(name), (QVariantMap{{"ok", false}, {"error", error}}));
        QVERIFY(!viewModel->isMqttDashboardSaving());
        QCOMPARE(service->requests().size(), 0);
        QCOMPARE(finished.size(), 0);
    }

    // Missing service settings are refused before a task starts, with the keys to set and
    // the file that holds them.
    void missingServiceSettings_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("keys");
        // The expected message names every empty key in the order BaseUrl, Token, UserId. The
        // address is never contacted, because the refusal comes first.
        QTest::newRow("no token") << "http://127.0.0.1:9" << "user-7" << "" << "Token";
        QTest::newRow("no user id") << "http://127.0.0.1:9" << "" << kToken << "UserId";
        QTest::newRow("nothing") << "" << "" << "" << "BaseUrl, Token, UserId";
    }

    void missingServiceSettings()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, userId);
        QFETCH(QString, token);
        QFETCH(QString, keys);
        writeSettings(baseUrl, userId, token);
        addMqtt("Broker", {{"MqttDashboardEnabled", true}}, {"t"});
        QSignalSpy finished(viewModel.get(), &ViewModel::mqttDashboardSaveFinished);
        // The message includes the settings file path, so the user knows which file to edit.
        const QString error = "The dashboard service settings are incomplete: set " + keys
            + " in the [DashboardService] group of " + settingsPath() + ", then save again.";
        QCOMPARE(viewModel->saveMqttDashboard("Broker"), (QVariantMap{{"ok", false}, {"error", error}}));
        QVERIFY(!viewModel->isMqttDashboardSaving());
        QCOMPARE(finished.size(), 0);
        QCOMPARE(service->requests().size(), 0);
    }

    // A started save runs in the background; a second one is refused meanwhile; the flag
    // is down when receivers of the finish signal run; another save can follow.
    void savesAndFinishes()
    {
        addMqtt("Broker", {{"MqttDashboardEnabled", true}}, {"temperature", "pressure"});
        QSignalSpy finished(viewModel.get(), &ViewModel::mqttDashboardSaveFinished);
        QList<bool> savingInReceiver;
        // Records the saving flag at the moment the signal is delivered. Expecting {false} proves
        // the flag is lowered before the signal is emitted.
        connect(viewModel.get(), &ViewModel::mqttDashboardSaveFinished, this,
                [&] { savingInReceiver << viewModel->isMqttDashboardSaving(); });

        // The call returns at once with the saving flag up. The work then continues in the
        // background.
        QCOMPARE(viewModel->saveMqttDashboard("Broker"), (QVariantMap{{"ok", true}, {"dashboardSaving", true}}));
        QVERIFY(viewModel->isMqttDashboardSaving());
        QCOMPARE(viewModel->saveMqttDashboard("Broker"),
                 (QVariantMap{{"ok", false},
                              {"error", "Dashboard save is already running."},
                              {"dashboardSaving", true}}));
        QCOMPARE(waitForFinish(finished), (QVariantMap{{"ok", true}}));
        QCOMPARE(savingInReceiver, QList<bool>{false});
        // Two requests are expected, generate then upload. The first must carry the user id header
        // and the bearer token.
        QCOMPARE(service->requests().size(), 2);
        QCOMPARE(service->requests().at(0).headers.value("x-hasura-user-id"), QByteArray("user-7"));
        QCOMPARE(service->requests().at(0).headers.value("authorization"), "Bearer " + kToken.toUtf8());
        // A finished save leaves no build folder in tempRoot.
        QVERIFY(QDir(tempRoot.path()).entryList({"quenderfall-dashboard-*"}, QDir::Dirs).isEmpty());

        // Clears the spy, so waitForFinish reads the second save's result rather than the first
        // one's.
        finished.clear();
        QCOMPARE(viewModel->saveMqttDashboard("Broker").value("ok"), QVariant(true));
        QCOMPARE(waitForFinish(finished), (QVariantMap{{"ok", true}}));
    }

    // Failures inside the task come back through the signal, leave one log entry, and
    // send nothing when the request itself is refused.
    void taskFailures_data()
    {
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        const QString https =
            "The dashboard service address must use HTTPS (plain HTTP only on this machine's loopback).";
        const QString control = "The dashboard service user id must not contain control characters.";
        // An empty baseUrl column means the running service's address (see taskFailures), so only
        // the tags or the credential cause the failure.
        QTest::newRow("no tags") << QStringList{} << "" << "user-7" << kToken
                                 << "At least one MQTT tag is required to generate a dashboard.";
        const QString tokenControl = "The dashboard service token must not contain control characters.";
        QTest::newRow("CR LF in token") << QStringList{"t"} << "" << "user-7" << "t\r\nX-Injected: yes" << tokenControl;
        // fromUtf8 with an explicit length of 3 keeps the embedded NUL, where a plain literal
        // would end at it.
        QTest::newRow("NUL in token") << QStringList{"t"} << "" << "user-7" << QString::fromUtf8("t\0x", 3)
                                      << tokenControl;
        // U+2028 is a Unicode line separator outside ASCII, and it is refused like a control
        // character.
        QTest::newRow("line separator in token") << QStringList{"t"} << "" << "user-7" << QString("t\u2028x")
                                                 << tokenControl;
        QTest::newRow("CR LF in user id") << QStringList{"t"} << "" << "u\r\nx-injected: 1" << kToken << control;
        QTest::newRow("tab in user id") << QStringList{"t"} << "" << "u\t1" << kToken << control;
        QTest::newRow("DEL in user id") << QStringList{"t"} << "" << QString("u\x7f") << kToken << control;
        QTest::newRow("plain HTTP elsewhere") << QStringList{"t"} << "http://198.51.100.7:8080" << "user-7" << kToken
                                              << https;
        QTest::newRow("loopback look-alike") << QStringList{"t"} << "http://127.0.0.1.example.net" << "user-7"
                                             << kToken << https;
        QTest::newRow("other scheme") << QStringList{"t"} << "ftp://127.0.0.1/x" << "user-7" << kToken << https;
    }

    void taskFailures()
    {
        QFETCH(QStringList, tags);
        QFETCH(QString, baseUrl);
        QFETCH(QString, userId);
        QFETCH(QString, token);
        QFETCH(QString, error);
        writeSettings(baseUrl.isEmpty() ? service->baseUrl() : baseUrl == "-" ? QString() : baseUrl, userId, token);
        // The switch is given as the string "true" here, and it still counts as enabled, because
        // the save starts.
        addMqtt("Broker", {{"MqttDashboardEnabled", "true"}}, tags);
        const int before = failureEntries("validate request");
        QSignalSpy finished(viewModel.get(), &ViewModel::mqttDashboardSaveFinished);
        // These checks run inside the task. The call itself succeeds, and the failure arrives
        // through the signal.
        QCOMPARE(viewModel->saveMqttDashboard("Broker").value("ok"), QVariant(true));
        QCOMPARE(waitForFinish(finished), (QVariantMap{{"ok", false}, {"error", error}}));
        QVERIFY(!viewModel->isMqttDashboardSaving());
        QCOMPARE(service->requests().size(), 0);
        // Retried for up to 10 seconds, because the log line may be written after the signal.
        QTRY_COMPARE_WITH_TIMEOUT(failureEntries("validate request"), before + 1, 10000);
    }

    // The settings file holds a secret: it is written owner-only, and a file that others
    // could read is narrowed before its values are used.
    void settingsFileIsOwnerOnly()
    {
        const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::WriteOther | QFile::ExeOther;
        // The mask includes ExeOwner, so an execute bit or any group or other bit makes the
        // comparison fail. Only owner read and write may be set.
        QCOMPARE(QFile::permissions(settingsPath()) & (ownerOnly | others | QFile::ExeOwner), ownerOnly);
        // Widens the file to group and other read, then checks that read() narrows it back and
        // still returns every value.
        QVERIFY(QFile::setPermissions(settingsPath(), ownerOnly | QFile::ReadGroup | QFile::ReadOther));
        const DashboardServiceSettings::Values values = DashboardServiceSettings(settingsPath()).read();
        QCOMPARE(values.token, kToken);
        QCOMPARE(values.userId, QString("user-7"));
        QCOMPARE(values.baseUrl, service->baseUrl());
        QCOMPARE(QFile::permissions(settingsPath()) & (ownerOnly | others | QFile::ExeOwner), ownerOnly);
        // A missing file reads as an empty token rather than failing.
        QVERIFY(DashboardServiceSettings(settingsDir.filePath("missing.ini")).read().token.isEmpty());
    }

    // Runs last: nothing written to the logs or printed carried the token.
    void tokenNeverLogged()
    {
        // Relies on taskFailures having run before. The scan then covers a log that really holds
        // failure entries.
        QVERIFY(failureEntries("validate request") > 0);
        QDirIterator it(dataHome.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(kToken.toUtf8()), qPrintable(file.fileName()));
        }
        const QStringList messages = MessageCapture::messages();
        for (const QString &message : messages)
            QVERIFY2(!message.contains(kToken), qPrintable(message));
    }
};

QTEST_MAIN(TestDashboardSave)
#include "tst_dashboard_save.moc"

// The headless run as a real process of the built program, on a machine without display.
#include <QTcpSocket>
#include <QtTest>
#include <csignal>

#include "AppTestFiles.h"
#include "ProtocolIf.h"
#include "TestSupport.h"

namespace {

const QString kProgram = QStringLiteral(QUENDERFALL_BIN);

using AppTestFiles::applicationLogLine;

// Every daily log file the program wrote under its data folder.
QString dailyLogs(const QString &data_home)
{
    const QDir dir(data_home + QStringLiteral("/Quenderfall/logs/daily"));
    QString text;
    for (const QString &name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
        text += QString::fromUtf8(AppTestFiles::readFile(dir.filePath(name)));
    return text;
}

} // namespace

class TestHeadlessRun : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<QProcess> process;
    QString errorOutput;

    QString dataHome() const { return work->filePath(QStringLiteral("data")); }

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = work->filePath(name);
        return AppTestFiles::writeFile(path, content) ? path : QString();
    }

    // Starts the program in the work folder with no display at all, so that it has to
    // pick its platform itself.
    void start(const QStringList &arguments, const QString &platform = QString())
    {
        const bool window_mode = !platform.isEmpty();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
        if (window_mode) {
            // Qt 6.4's software scene graph leaves the textures of Image items behind when
            // the window goes at exit; a sanitizer build skips exactly those.
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=0"));
            env.insert(QStringLiteral("LSAN_OPTIONS"),
                       QStringLiteral("suppressions=" QF_LSAN_QT_QUICK ":print_suppressions=0"));
        }
        process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(work->path());
        connect(process.get(), &QProcess::readyReadStandardError, this,
                [this] { errorOutput += QString::fromLocal8Bit(process->readAllStandardError()); });
        process->start(kProgram, arguments);
        QVERIFY2(process->waitForStarted(), qPrintable(process->errorString()));
    }

    void waitUntilRunning() { waitForOutput(QStringLiteral("Headless run started with")); }

    // The process must still be in its event loop: only from there does a termination
    // signal end it normally, with exit code 0.
    void stopAndExpectCleanExit(int signal_number = SIGTERM)
    {
        QCOMPARE(process->state(), QProcess::Running);
        ::kill(pid_t(process->processId()), signal_number);
        QVERIFY(process->waitForFinished(60000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    void waitForOutput(const QString &text)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(errorOutput.contains(text), qPrintable(errorOutput), 60000);
    }

private Q_SLOTS:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());
        errorOutput.clear();
    }

    void cleanup()
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
        process.reset();
        work.reset();
    }

    // The file is found (given on the command line, with one trailing space, or typed at
    // the prompt); its member of a type this program does not know is reported, and the
    // run stays up until it is stopped from outside.
    void loadsGivenFile_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("typed");
        QTest::newRow("file option") << QStringList{"--mode", "cli", "--file", "config.json"} << QByteArray();
        QTest::newRow("one trailing space") << QStringList{"-m", "cli", "--file", "config.json "} << QByteArray();
        QTest::newRow("prompt") << QStringList{"-m", "cli"} << QByteArray("config.json\n");
        QTest::newRow("prompt, trailing space") << QStringList{"-m", "cli"} << QByteArray("config.json \n");
    }

    void loadsGivenFile()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, typed);
        writeFile("config.json", R"({"Ghost": {"Type": "NO_SUCH_TYPE"}})");
        start(arguments);
        if (!typed.isEmpty()) {
            waitForOutput("Enter path to configuration json:");
            process->write(typed);
        }
        waitForOutput("Connection not created: unregistered type name=Ghost type=NO_SUCH_TYPE");
        waitUntilRunning();
        stopAndExpectCleanExit();
        QVERIFY(typed.isEmpty() == !errorOutput.contains("Enter path to configuration json:"));
        QVERIFY(dailyLogs(dataHome()).contains(
            applicationLogLine("Connection not created: unregistered type (details=name=Ghost type=NO_SUCH_TYPE)")));
    }

    // A connection of a type built into the program is created and connected: a Modbus TCP
    // server listening on a free loopback port.
    void loadsAndConnects()
    {
        const quint16 port = TestSupport::freeTcpPort();
        const QJsonObject server{{"Type", "MODBUS_TCP_SERVER"},
                                 {"Id", "1"},
                                 {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)},
                                                            {"Holdings", 4}}},
                                 {"Tags", QJsonArray{QJsonObject{{"Name", "h0"},
                                                                 {"CustomData", QJsonObject{{"RegisterType", 4},
                                                                                            {"Address", 0}}}}}}};
        writeFile("config.json", QJsonDocument(QJsonObject{{"Server", server}}).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput("Headless run started with 1 connection(s)");
        QTcpSocket peer;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                peer.abort();
                peer.connectToHost(QHostAddress::LocalHost, port);
                return peer.waitForConnected(1000);
            }(),
            30000);
        peer.disconnectFromHost();
        // The listener accepts before the status change has travelled to the log.
        QTRY_VERIFY_WITH_TIMEOUT(
            dailyLogs(dataHome()).contains(
                "[protocol name Server] [type=MODBUS_TCP_SERVER] [LEVEL=INFO] status=Connected"),
            30000);
        stopAndExpectCleanExit();
    }

    // The example the read-me starts with must only use connection types the program has.
    void demoConfigurationUsesBuiltInTypes()
    {
        QFile file(QStringLiteral(QF_DEMO_CONFIG));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonDocument demo = QJsonDocument::fromJson(file.readAll());
        QVERIFY(demo.isObject());
        const QJsonObject config = demo.object();
        for (auto it = config.begin(); it != config.end(); ++it) {
            const QString type = it.value().toObject().value("Type").toString();
            QVERIFY2(ProtocolIf::ProtocolTypeFromString(type) != 0, qPrintable(it.key() + ": " + type));
        }
    }

    // A file that does not load is logged and printed; the run goes on with nothing.
    void unloadableFileKeepsRunning_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("logged");
        QTest::newRow("missing") << "absent.json" << "Failed to open file for reading"
                                 << "Failed to open file for reading (code=5 details=No such file or directory)";
        QTest::newRow("two trailing spaces") << "config.json  " << "Failed to open file for reading"
                                             << "Failed to open file for reading (code=5";
        QTest::newRow("json array") << "array.json" << "Failed to load JSON object from file. Invalid JSON format"
                                    << "Failed to load JSON object from file. Invalid JSON format";
    }

    void unloadableFileKeepsRunning()
    {
        QFETCH(QString, file);
        QFETCH(QString, printed);
        QFETCH(QString, logged);
        writeFile("config.json", "{}");
        writeFile("array.json", R"([{"A": {}}])");
        start({"--mode", "cli", "--file", file});
        waitForOutput(printed);
        waitUntilRunning();
        stopAndExpectCleanExit();
        QVERIFY(dailyLogs(dataHome()).contains(applicationLogLine(logged)));
    }

    // An empty line at the prompt is an empty path: the open fails and the run stays up.
    void emptyPromptLine()
    {
        start({"-m", "cli"});
        waitForOutput("Enter path to configuration json:");
        process->write("\n");
        waitForOutput("Failed to open file for reading");
        waitUntilRunning();
        stopAndExpectCleanExit(SIGINT);
        QVERIFY(dailyLogs(dataHome()).contains(applicationLogLine("Failed to open file for reading")));
    }

    // The about-to-quit steps flush the log writer's queue before the process ends.
    void terminationLeavesLastLinesOnDisk_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void terminationLeavesLastLinesOnDisk()
    {
        QFETCH(int, signalNumber);
        QByteArray config("{");
        for (int i = 0; i < 50; ++i)
            config += QStringLiteral("%1\"Ghost%2\": {\"Type\": \"NO_SUCH_TYPE\"}").arg(i ? "," : "").arg(i, 2, 10, QChar(u'0')).toUtf8();
        config += "}";
        writeFile("config.json", config);
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput("name=Ghost49");
        waitUntilRunning();
        stopAndExpectCleanExit(signalNumber);
        const QString logs = dailyLogs(dataHome());
        QVERIFY(logs.contains(applicationLogLine("Connection not created: unregistered type (details=name=Ghost00")));
        QVERIFY(logs.contains(applicationLogLine("Connection not created: unregistered type (details=name=Ghost49")));
    }

    void emptyObjectCreatesNothing()
    {
        writeFile("config.json", "{}");
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput("Headless run started with 0 connection(s)");
        stopAndExpectCleanExit();
        QVERIFY(!errorOutput.contains("Failed"));
        QVERIFY(!errorOutput.contains("Connection not created"));
    }

    // The window mode loads its pages and runs until it is stopped from outside; a file
    // named on the command line is not loaded in that mode.
    void windowModeRunsUntilStopped()
    {
        writeFile("config.json", R"({"Ghost": {"Type": "NO_SUCH_TYPE"}})");
        start({"--file", "config.json"}, QStringLiteral("offscreen"));
        waitForOutput("quenderfall.ui: Main window shown");
        stopAndExpectCleanExit();
        QVERIFY(!errorOutput.contains("Ghost"));
        QVERIFY2(!errorOutput.contains("qrc:"), qPrintable(errorOutput));
    }
};

QTEST_GUILESS_MAIN(TestHeadlessRun)
#include "tst_headless_run.moc"

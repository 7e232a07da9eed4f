// The headless run as a real process of the built program, on a machine without display.
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "AppTestFiles.h"
#include "HostilePeer.h"
#include "MosquittoBroker.h"
#include "OpcUaTestClient.h"
#include "PostgresServer.h"
#include "ProtocolIf.h"
#include "TestSupport.h"

namespace {

const QString kProgram = QStringLiteral(QUENDERFALL_BIN);
// The program with a due check of the AI reports every QF_DUE_CHECK_MS milliseconds.
const QString kFrequentReportsProgram = QStringLiteral(QF_FREQUENT_REPORTS_BIN);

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

// TCP ports a process listens on: its socket descriptors matched against the kernel's
// tables of listening sockets.
QSet<quint16> listeningPorts(qint64 pid)
{
    QSet<QString> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
        const QString text = QString::fromLatin1(target, length > 0 ? length : 0);
        if (text.startsWith(QLatin1String("socket:[")))
            inodes.insert(text.mid(8).chopped(1));
    }
    QSet<quint16> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const QStringList lines = QString::fromLatin1(AppTestFiles::readFile(QString::fromLatin1(table))).split(u'\n');
        for (const QString &line : lines) {
            const QStringList fields = line.simplified().split(u' ');
            // local address "ADDR:PORT" (hex) at 1, state at 3 (0A: listening), inode at 9
            if (fields.size() > 9 && fields.at(3) == QLatin1String("0A") && inodes.contains(fields.at(9)))
                ports.insert(quint16(fields.at(1).section(u':', -1).toUInt(nullptr, 16)));
        }
    }
    return ports;
}

// Writes holding register 0 of unit 1 (function 6) and waits for the reply.
bool writeRegister(quint16 port, quint16 value)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    const char request[] = {0, 1, 0, 0, 0, 6, 1, 6, 0, 0, char(value >> 8), char(value)};
    socket.write(request, sizeof request);
    while (socket.bytesAvailable() < 12) {
        if (!socket.waitForReadyRead(5000))
            return false;
    }
    return socket.read(12).at(7) == 6;
}

QByteArray connectionFile(const char *type, const QJsonObject &settings)
{
    return QJsonDocument(QJsonObject{{"Conn", QJsonObject{{"Type", type}, {"CustomData", settings}}}}).toJson();
}

// Values the connection counted as dropped for reason in the "Values dropped" lines of logs.
qint64 droppedIn(const QString &logs, const QString &connection, const QString &reason)
{
    const QRegularExpression line(QStringLiteral("\\[protocol name %1\\] .*Values dropped \\(code=VALUES_DROPPED "
                                                 "details=.*\\b%2=(\\d+)")
                                      .arg(QRegularExpression::escape(connection), reason));
    qint64 total = 0;
    for (auto it = line.globalMatch(logs); it.hasNext();)
        total += it.next().captured(1).toLongLong();
    return total;
}

// Fifty connections of a type this program does not know, "Ghost00" to "Ghost49": each is
// reported as it is loaded.
QByteArray ghostConfiguration()
{
    QByteArray config("{");
    for (int i = 0; i < 50; ++i)
        config += QStringLiteral("%1\"Ghost%2\": {\"Type\": \"NO_SUCH_TYPE\"}").arg(i ? "," : "").arg(i, 2, 10, QChar(u'0')).toUtf8();
    config += "}";
    return config;
}

} // namespace

class TestHeadlessRun : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<QProcess> process;
    QString errorOutput;
    // What the next start() runs, added to its environment, and whether the program is
    // started to ignore hang-ups (as nohup starts it).
    QString program;
    QProcessEnvironment extraEnvironment;
    bool ignoringHangUp = false;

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
        for (const QString &key : extraEnvironment.keys())
            env.insert(key, extraEnvironment.value(key));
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
        if (ignoringHangUp)
            process->setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
        process->start(program, arguments);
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
        program = kProgram;
        extraEnvironment = QProcessEnvironment();
        ignoringHangUp = false;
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
    // run stays up until it is stopped from outside. Nothing is said of a system tray.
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
        // A run without a window has nothing to say of a system tray.
        QVERIFY2(!errorOutput.contains("tray", Qt::CaseInsensitive), qPrintable(errorOutput));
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

    // A server whose port another process holds (a second copy of the program) says so on
    // the terminal, not only in the log file.
    void takenServerPortIsPrinted_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("printed");
        QTest::newRow("Modbus TCP server") << "MODBUS_TCP_SERVER" << "Server (MODBUS_TCP_SERVER): Modbus TCP server error";
        QTest::newRow("OPC UA server") << "OPC_UA_SERVER" << "Server (OPC_UA_SERVER): Failed to start open62541 server";
    }

    void takenServerPortIsPrinted()
    {
        QFETCH(QString, type);
        QFETCH(QString, printed);
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        const QJsonObject server{
            {"Type", type},
            {"Id", "1"},
            {"CustomData", QJsonObject{{"Type", 1}, {"Ip", "127.0.0.1"}, {"Port", int(squatter.serverPort())}}}};
        writeFile("config.json", QJsonDocument(QJsonObject{{"Server", server}}).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput(printed);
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

    // The demo on free ports: a register written by a master and the variable written by an
    // OPC UA client travel both ways, also when they cross (the crossing settles on one
    // value), and the run ends at a normal stop without an error line. A client writing a
    // number where the variable takes text is refused: the refusal is the one error line,
    // its value counted in a notice.
    void demoRunsWithoutErrorLines_data()
    {
        QTest::addColumn<bool>("refusedWrite");
        QTest::newRow("values both ways") << false;
        QTest::newRow("and a refused write") << true;
    }

    void demoRunsWithoutErrorLines()
    {
        QFETCH(bool, refusedWrite);
        QFile file(QStringLiteral(QF_DEMO_CONFIG));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject demo = QJsonDocument::fromJson(file.readAll()).object();
        const quint16 modbus_port = TestSupport::freeTcpPort();
        const quint16 opcua_port = TestSupport::freeTcpPort();
        for (auto it = demo.begin(); it != demo.end(); ++it) {
            QJsonObject connection = it.value().toObject();
            QJsonObject settings = connection.value("CustomData").toObject();
            const bool opcua = connection.value("Type") == "OPC_UA_SERVER";
            QCOMPARE(settings.value("Port").toInt(), opcua ? 4840 : 1502);
            settings.insert("Port", opcua ? opcua_port : modbus_port);
            connection.insert("CustomData", settings);
            it.value() = connection;
        }
        writeFile("config.json", QJsonDocument(demo).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput("Headless run started with 3 connection(s)");

        OpcUaTestClient client;
        const QString url = QStringLiteral("opc.tcp://127.0.0.1:%1").arg(opcua_port);
        const auto connected = [&] {
            client.disconnect();
            return client.connect(url) == UA_STATUSCODE_GOOD;
        };
        QTRY_VERIFY_WITH_TIMEOUT(connected(), 30000);
        const QString setpoint = QStringLiteral("ns=2;s=Setpoint");
        const QString polled = QStringLiteral("ns=2;s=PolledSetpoint");
        // A master's value reaches the variable, directly and through the poller.
        QTRY_VERIFY_WITH_TIMEOUT(writeRegister(modbus_port, 1234), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(client.read(setpoint).text, QString("1234"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(client.read(polled).text, QString("1234"), 15000);
        // A client's value reaches the register (the poller reads it back).
        QCOMPARE(client.writeString(setpoint, "77"), UA_STATUSCODE_GOOD);
        QTRY_COMPARE_WITH_TIMEOUT(client.read(polled).text, QString("77"), 15000);
        // Crossing values settle on one.
        for (int round = 0; round < 20; ++round) {
            QVERIFY(writeRegister(modbus_port, quint16(1000 + round)));
            QCOMPARE(client.writeString(setpoint, QByteArray::number(2000 + round)), UA_STATUSCODE_GOOD);
        }
        const auto settled = [&] {
            const QString value = client.read(setpoint).text;
            return (value == "1019" || value == "2019") && client.read(polled).text == value;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(client.read(setpoint).text + " " + client.read(polled).text),
                                  15000);
        if (refusedWrite) {
            const UA_Int32 number = 7;
            OpcUaVariant not_text;
            UA_Variant_setScalarCopy(not_text.get(), &number, &UA_TYPES[UA_TYPES_INT32]);
            QCOMPARE(client.writeVariant(setpoint, *not_text), UA_STATUSCODE_BADTYPEMISMATCH);
            QTRY_VERIFY_WITH_TIMEOUT(errorOutput.contains("PlantOpcUa (OPC_UA_SERVER): OPC UA write refused"), 15000);
        }
        client.disconnect();
        stopAndExpectCleanExit();

        const QStringList lines = dailyLogs(dataHome()).split(u'\n');
        const QStringList errors = lines.filter("[LEVEL=ERROR]");
        if (!refusedWrite) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
            return;
        }
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains("[protocol name PlantOpcUa] [type=OPC_UA_SERVER] [LEVEL=ERROR] [ERROR] OPC UA "
                                         "write refused (code=2155085824 details=status=BadTypeMismatch"),
                 qPrintable(errors.first()));
        QCOMPARE(lines.filter(QRegularExpression("\\[protocol name PlantOpcUa\\] .* \\[LEVEL=INFO\\] \\[INFO\\] "
                                                 "Values dropped \\(code=VALUES_DROPPED details=dropped=\\d+ .*refused=1 "))
                     .size(),
                 1);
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

    // Hostile configuration files: each is refused with a message on the warning output and
    // a log entry, or handled as before; the run stays up until it is stopped, and the
    // program listens only where a valid configuration asks it to.
    void hostileConfigurations_data()
    {
        QTest::addColumn<QString>("file"); // written to config.json unless it starts with '@'
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("listens"); // on the port of the row's settings
        const QString refused = QStringLiteral("Connection not started: invalid setting");
        const QString range = QStringLiteral(": not a whole number from 1 to 65535");
        const auto logLine = [](const char *type, const QString &text) {
            return QStringLiteral("[protocol name Conn] [type=%1] [LEVEL=ERROR] [ERROR] %2").arg(type, text);
        };
        // The log line format writes a backslash twice.
        const auto row = [&](const char *name, const char *type, const QJsonObject &settings, const QString &problem) {
            QTest::newRow(name) << "config.json" << connectionFile(type, settings) << problem
                                << logLine(type, refused + " (details=" + QString(problem).replace("\\", "\\\\") + ")")
                                << false;
        };
        const QString unreadable = QStringLiteral("Failed to open file for reading");
        QTest::newRow("device") << "@/dev/zero" << QByteArray() << unreadable + " /dev/zero not a regular file"
                                << applicationLogLine(unreadable + " (details=not a regular file)") << false;
        QTest::newRow("folder") << "@folder" << QByteArray() << "not a regular file"
                                << applicationLogLine(unreadable + " (details=not a regular file)") << false;
        QTest::newRow("pipe") << "@pipe" << QByteArray() << "not a regular file"
                              << applicationLogLine(unreadable + " (details=not a regular file)") << false;
        QTest::newRow("over 64 MiB") << "@big.json" << QByteArray() << "larger than 67108864 bytes"
                                     << applicationLogLine(unreadable + " (details=larger than 67108864 bytes)") << false;
        row("OPC UA port 0", "OPC_UA_SERVER", {{"Ip", "127.0.0.1"}, {"Port", 0}}, "setting=Port value=0" + range);
        row("OPC UA port -1", "OPC_UA_SERVER", {{"Ip", "127.0.0.1"}, {"Port", -1}}, "setting=Port value=-1" + range);
        row("OPC UA port 70000", "OPC_UA_SERVER", {{"Ip", "127.0.0.1"}, {"Port", 70000}},
            "setting=Port value=70000" + range);
        row("OPC UA address not a text", "OPC_UA_SERVER", {{"Ip", QJsonArray()}, {"Port", 4840}},
            "setting=Ip value=[]: not a text");
        row("OPC UA address with NUL", "OPC_UA_SERVER",
            {{"Ip", QString("127.0.0.1") + QChar(0) + "evil"}, {"Port", 4840}},
            "setting=Ip value=\"127.0.0.1\\u0000evil\": holds a control character");
        row("Modbus port 0", "MODBUS_TCP_SERVER", {{"Ip", "127.0.0.1"}, {"Port", "0"}},
            "setting=Port value=\"0\"" + range);
        row("Modbus port abc", "MODBUS_TCP_SERVER", {{"Ip", "127.0.0.1"}, {"Port", "abc"}},
            "setting=Port value=\"abc\"" + range);
        row("Modbus port with NUL", "MODBUS_TCP_SERVER", {{"Ip", "127.0.0.1"}, {"Port", QString("15") + QChar(0) + "02"}},
            "setting=Port value=\"15\\u000002\"" + range);
        row("Modbus without address", "MODBUS_TCP_SERVER", {{"Port", "1502"}}, "setting=Ip: missing");
        row("raw TCP port 70000", "SOCKET_TCP_IP", {{"Ip", "127.0.0.1"}, {"Port", 70000}},
            "setting=Port value=70000" + range);
        // Handled well before; kept that way.
        QTest::newRow("malformed JSON") << "config.json" << QByteArray("{\"A\": {") << "Invalid JSON format"
                                        << applicationLogLine("Failed to load JSON object from file. Invalid JSON format")
                                        << false;
        QTest::newRow("unknown type") << "config.json" << connectionFile("NO_SUCH_TYPE", {})
                                      << "Connection not created: unregistered type name=Conn type=NO_SUCH_TYPE"
                                      << applicationLogLine("Connection not created: unregistered type") << false;
        QTest::newRow("valid OPC UA server") << "config.json" << QByteArray() << "Headless run started with 1"
                                             << "[protocol name Conn] [type=OPC_UA_SERVER] [LEVEL=INFO] status=Connected"
                                             << true;
    }

    void hostileConfigurations()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, printed);
        QFETCH(QString, logged);
        QFETCH(bool, listens);
        const quint16 port = TestSupport::freeTcpPort();
        QString path = QStringLiteral("/dev/zero");
        if (file == "@folder") {
            path = work->filePath("folder");
            QVERIFY(QDir().mkpath(path));
        } else if (file == "@pipe") {
            path = work->filePath("pipe");
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (file == "@big.json") {
            path = work->filePath("big.json");
            QFile big(path);
            QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(64 * 1024 * 1024 + 1));
        } else if (!file.startsWith(u'@')) {
            if (listens)
                content = connectionFile("OPC_UA_SERVER", {{"Ip", "127.0.0.1"}, {"Port", port}});
            path = writeFile(file, content);
        }
        start({"--mode", "cli", "--file", path});
        waitForOutput(printed);
        waitUntilRunning();
        if (listens)
            QTRY_COMPARE_WITH_TIMEOUT(listeningPorts(process->processId()), QSet<quint16>{port}, 30000);
        else
            QCOMPARE(listeningPorts(process->processId()), QSet<quint16>());
        // The log writer's queue is on disk once the program has ended.
        stopAndExpectCleanExit();
        QVERIFY2(dailyLogs(dataHome()).contains(logged), qPrintable(dailyLogs(dataHome())));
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
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void terminationLeavesLastLinesOnDisk()
    {
        QFETCH(int, signalNumber);
        writeFile("config.json", ghostConfiguration());
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput("name=Ghost49");
        waitUntilRunning();
        stopAndExpectCleanExit(signalNumber);
        const QString logs = dailyLogs(dataHome());
        QVERIFY(logs.contains(applicationLogLine("Connection not created: unregistered type (details=name=Ghost00")));
        QVERIFY(logs.contains(applicationLogLine("Connection not created: unregistered type (details=name=Ghost49")));
    }

    // A run killed where it stands is told by the next start, once; a run stopped cleanly is
    // not.
    void killedRunToldAtTheNextStart()
    {
        writeFile("config.json", "{}");
        start({"--mode", "cli", "--file", "config.json"});
        waitUntilRunning();
        process->kill();
        QVERIFY(process->waitForFinished());
        for (int run = 0; run < 2; ++run) {
            errorOutput.clear();
            start({"--mode", "cli", "--file", "config.json"});
            waitUntilRunning();
            stopAndExpectCleanExit();
        }
        const QString line = applicationLogLine("The last run did not stop cleanly: values it held in memory were lost");
        QCOMPARE(dailyLogs(dataHome()).count(line), 1);
    }

    // A stop from outside in the run's first moments ends it cleanly (exit code 0, no mark of
    // an unclean stop left for the next start): at the prompt for the configuration, and as
    // soon as the run has marked itself running, before it has loaded its fifty connections.
    void stopAtTheStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("at the prompt, SIGTERM") << QStringList{"-m", "cli"} << int(SIGTERM);
        QTest::newRow("at the prompt, SIGINT") << QStringList{"-m", "cli"} << int(SIGINT);
        QTest::newRow("at the mark, SIGTERM") << QStringList{"-m", "cli", "--file", "config.json"} << int(SIGTERM);
    }

    void stopAtTheStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, signalNumber);
        writeFile("config.json", ghostConfiguration());
        const QDir marks(dataHome() + QStringLiteral("/Quenderfall"));
        start(arguments);
        if (arguments.contains("--file")) {
            // Looked for without pause: the signal must come in the moments after the mark.
            const QString mark = marks.filePath(QStringLiteral("running-%1").arg(process->processId()));
            QDeadlineTimer deadline(60000);
            while (!QFile::exists(mark) && !deadline.hasExpired()) {
            }
            QVERIFY(QFile::exists(mark));
        } else {
            waitForOutput("Enter path to configuration json:");
        }
        QCOMPARE(::kill(pid_t(process->processId()), signalNumber), 0);
        QVERIFY(process->waitForFinished(60000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QCOMPARE(marks.entryList({QStringLiteral("running-*")}, QDir::Files), QStringList());
    }

    // A peer that takes the connection and never says a word (the test's listener never reads
    // it), met by each client type while it connects, with its own settings' waits: a stop
    // during that attempt ends the run at once, whatever the attempt waits for (the SQL
    // driver's open its minute, the OPC UA channel the hello's answer, MQTT the broker's
    // answer, a REST login or a Modbus request their time-out).
    void stopDuringConnectAttempt_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QJsonObject>("settings"); // "%1" in "Ip" and "Port" stand for the listener's port
        QTest::addColumn<QJsonArray>("tags");
        const QJsonObject database{{"Ip", "127.0.0.1"}, {"Port", "%1"}, {"Database", "plant"}, {"User", "operator"},
                                   {"Pass", "pw-4r8Tq"}};
        QJsonObject postgres = database;
        postgres.insert("DbType", "PostgreSQL");
        QJsonObject mariadb = database;
        mariadb.insert("DbType", "MariaDB");
        const QJsonArray register_tag{QJsonObject{
            {"Name", "r"}, {"CustomData", QJsonObject{{"RegisterType", 4}, {"Address", 0}, {"Id", 1}}}}};
        const QJsonArray topic_tag{QJsonObject{{"Name", "a"}, {"CustomData", QJsonObject{{"Variable", "a"}}}}};
        QTest::newRow("SQL database, PostgreSQL") << "SQL_DATABASE" << postgres << QJsonArray();
        QTest::newRow("SQL database, MariaDB") << "SQL_DATABASE" << mariadb << QJsonArray();
        QTest::newRow("OPC UA client") << "OPC_UA_CLIENT" << QJsonObject{{"Ip", "opc.tcp://127.0.0.1:%1"}} << QJsonArray();
        QTest::newRow("MQTT") << "MQTT" << QJsonObject{{"Ip", "127.0.0.1"}, {"Port", "%1"}} << topic_tag;
        QTest::newRow("Modbus TCP client") << "MODBUS_TCP_CLIENT"
                                           << QJsonObject{{"Ip", "127.0.0.1"}, {"Port", "%1"}, {"PollingTime", 100}}
                                           << register_tag;
        QTest::newRow("REST API client, login") << "REST_API_CLIENT"
                                                << QJsonObject{{"Ip", "http://127.0.0.1:%1/api"},
                                                               {"AuthType", "Bearer Token"},
                                                               {"User", "operator@plant.example"},
                                                               {"Pass", "login-pw"}}
                                                << QJsonArray();
        QTest::newRow("raw TCP socket") << "SOCKET_TCP_IP" << QJsonObject{{"Ip", "127.0.0.1"}, {"Port", "%1"}}
                                        << topic_tag;
    }

    void stopDuringConnectAttempt()
    {
        QFETCH(QString, type);
        QFETCH(QJsonObject, settings);
        QFETCH(QJsonArray, tags);
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QString port = QString::number(silent.serverPort());
        for (const char *key : {"Ip", "Port"}) {
            if (settings.value(key).toString().contains("%1"))
                settings.insert(key, settings.value(key).toString().arg(port));
        }
        const QJsonObject connection{{"Type", type}, {"CustomData", settings}, {"Tags", tags}};
        writeFile("config.json", QJsonDocument(QJsonObject{{"Silent", connection}}).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        waitUntilRunning();
        // The attempt has reached the listener, which the system answers for it, and waits.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 30000);
        QCOMPARE(process->state(), QProcess::Running);
        ::kill(pid_t(process->processId()), SIGTERM);
        // Two seconds are promised; the ceiling leaves a busy machine its time.
        QVERIFY2(process->waitForFinished(10000), qPrintable(errorOutput));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    // Started to ignore hang-ups (nohup), the run goes on after one; SIGTERM still stops it.
    void ignoredHangUpKeepsRunning()
    {
        ignoringHangUp = true;
        writeFile("config.json", "{}");
        start({"--mode", "cli", "--file", "config.json"});
        waitUntilRunning();
        QCOMPARE(::kill(pid_t(process->processId()), SIGHUP), 0);
        stopAndExpectCleanExit(SIGTERM);
        QVERIFY2(errorOutput.contains(QStringLiteral("Termination signal %1 received").arg(SIGTERM)),
                 qPrintable(errorOutput));
        QVERIFY2(!errorOutput.contains(QStringLiteral("Termination signal %1 received").arg(SIGHUP)),
                 qPrintable(errorOutput));
    }

    // Stopped from outside while a report cycle trains its model: a wrapper stands for the
    // interpreter, its child for the training, which would write a file after ten minutes.
    // The program ends as at SIGTERM and leaves no process of the training behind, so that
    // nothing is written after its exit; the values that wait to be stored (another session
    // keeps them out of their table) are counted as stopped in its log.
    void stopDuringReportCycle_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void stopDuringReportCycle()
    {
        QFETCH(int, signalNumber);
        PostgresServer server;
        const QString skip = server.startForTests();
        if (!skip.isEmpty())
            QF_SKIP_PEER(skip);
        QString error;
        for (const char *table : {"Temp", "stored"}) {
            server.query(QStringLiteral("CREATE TABLE \"%1\" (sender_protocol VARCHAR(255) NOT NULL, sender_tag "
                                        "VARCHAR(255) NOT NULL, timestamp_utc VARCHAR(64) NOT NULL, value "
                                        "VARCHAR(2048) NOT NULL, value_type VARCHAR(64) NOT NULL)")
                             .arg(table),
                         &error);
            QCOMPARE(error, QString());
        }
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        for (int i = 0; i < 20; ++i) {
            server.query("INSERT INTO \"Temp\" VALUES ('plc', 't', '" + now + "', '" + QString::number(20 + i % 3)
                             + "', 'integer')",
                         &error);
            QCOMPARE(error, QString());
        }
        // Readers still get in: the cycle's export reads while the lock is held.
        server.query("BEGIN", &error);
        server.query("LOCK TABLE \"stored\" IN EXCLUSIVE MODE", &error);
        QCOMPARE(error, QString());

        const QString training = work->filePath("training");
        const QString written = work->filePath("written after training");
        const QByteArray noted = QFile::encodeName(training);
        const QString wrapper = writeFile("python-wrapper", "#!/bin/sh\n"
                                                            "sleep 600 &\n"
                                                            "echo \"$$ $!\" > '" + noted + ".part'\n"
                                                            "mv '" + noted + ".part' '" + noted + "'\n"
                                                            "wait $!\n"
                                                            "echo model > '" + QFile::encodeName(written) + "'\n");
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const quint16 port = TestSupport::freeTcpPort();
        const QJsonObject source{
            {"Type", "MODBUS_TCP_SERVER"},
            {"Id", "1"},
            {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"Holdings", 4}}},
            {"Tags", QJsonArray{QJsonObject{
                         {"Name", "h0"},
                         {"CustomData", QJsonObject{{"RegisterType", 4}, {"Address", 0}}},
                         {"Links", QJsonArray{QJsonObject{{"DestinationProtocol", "Store"},
                                                          {"DestinationTag", "stored"},
                                                          {"ScriptConfig", QJsonObject()}}}}}}}};
        QJsonObject settings = QJsonObject::fromVariantMap(server.connectionSettings());
        const QString long_ago = QStringLiteral("2020-01-01T00:00:00.000Z");
        settings.insert("AiReportsEnabled", true);
        settings.insert("AiReportIsolationForestEnabled", true);
        settings.insert("AiReportTags", QJsonArray{"Temp"});
        settings.insert("AiReportLastRunUtc", long_ago);
        settings.insert("AiReportIsolationLastTrainUtc", long_ago);
        const QJsonObject store{{"Type", "SQL_DATABASE"},
                                {"CustomData", settings},
                                {"Tags", QJsonArray{QJsonObject{{"Name", "Temp"}}, QJsonObject{{"Name", "stored"}}}}};
        writeFile("config.json", QJsonDocument(QJsonObject{{"Source", source}, {"Store", store}}).toJson());

        program = kFrequentReportsProgram;
        extraEnvironment.insert("QF_DUE_CHECK_MS", "100");
        extraEnvironment.insert("QUENDERFALL_AI_PYTHON", wrapper);
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput("Headless run started with 2 connection(s)");
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(training), qPrintable(dailyLogs(dataHome())), 120000);
        const QStringList pids = QString::fromLatin1(AppTestFiles::readFile(training)).simplified().split(u' ');
        QCOMPARE(pids.size(), 2);
        const qint64 wrapper_pid = pids.at(0).toLongLong();
        const qint64 child_pid = pids.at(1).toLongLong();
        // A failed run leaves nothing of the training behind for the tests after it.
        const auto reap = qScopeGuard([wrapper_pid] {
            if (!TestSupport::groupMembersRunning(wrapper_pid).isEmpty())
                ::kill(pid_t(-wrapper_pid), SIGKILL);
        });
        QVERIFY(TestSupport::processRuns(child_pid));

        const int values = 5;
        QTRY_VERIFY_WITH_TIMEOUT(writeRegister(port, 1), 30000);
        for (int value = 2; value <= values; ++value)
            QVERIFY(writeRegister(port, quint16(value)));
        QTRY_VERIFY_WITH_TIMEOUT(dailyLogs(dataHome()).contains("SQL table locked by another session"), 30000);

        stopAndExpectCleanExit(signalNumber);
        QVERIFY2(errorOutput.contains(QStringLiteral("Termination signal %1 received").arg(signalNumber)),
                 qPrintable(errorOutput));
        QTRY_VERIFY_WITH_TIMEOUT(!TestSupport::processRuns(child_pid), 15000);
        QVERIFY(!TestSupport::processRuns(wrapper_pid));
        QCOMPARE(TestSupport::groupMembersRunning(wrapper_pid), QList<qint64>());
        QVERIFY(!QFile::exists(written));
        const QString logs = dailyLogs(dataHome());
        QCOMPARE(droppedIn(logs, "Store", "stopped"), qint64(values));
        QCOMPARE(droppedIn(logs, "Store", "dropped"), qint64(values));
        QCOMPARE(server.query("SELECT count(*) FROM \"stored\"").value(0).value(0).toInt(), 0);
    }

    // Stopped (SIGTERM) while a report's export waits on its server, many times at moments
    // spread over the wait: on a query that is slow before its first row (its table a view
    // that sleeps), and on the same server stopped (SIGSTOP) in that query, while the
    // server's witness may be asking it. Every stop ends in a normal exit with code 0, never
    // by a signal: the export's thread, cut by the stop, ends before the program's static
    // objects go, or the program leaves without destroying them; and the driver says
    // nothing of the statement the stop cut.
    void stopWhileAnExportWaits_data()
    {
        QTest::addColumn<bool>("serverStopped");
        QTest::newRow("slow query") << false;
        QTest::newRow("server stopped in the query") << true;
    }
    void stopWhileAnExportWaits()
    {
        QFETCH(bool, serverStopped);
        PostgresServer server;
        const QString skip = server.startForTests();
        if (!skip.isEmpty())
            QF_SKIP_PEER(skip);
        const auto resumed = qScopeGuard([&server] { server.resume(); });
        QString error;
        for (const char *sql :
             {"CREATE TABLE \"Temp_rows\" (sender_protocol VARCHAR(255) NOT NULL, sender_tag VARCHAR(255) NOT NULL, "
              "timestamp_utc VARCHAR(64) NOT NULL, value VARCHAR(2048) NOT NULL, value_type VARCHAR(64) NOT NULL)",
              "INSERT INTO \"Temp_rows\" SELECT 'plc', 't', to_char(now() AT TIME ZONE 'UTC', "
              "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), (20 + i % 3)::text, 'integer' FROM generate_series(1, 20) i",
              "CREATE VIEW \"Temp\" AS SELECT r.* FROM \"Temp_rows\" r CROSS JOIN pg_sleep(600) s"}) {
            server.query(sql, &error);
            QCOMPARE(error, QString());
        }
        QJsonObject settings = QJsonObject::fromVariantMap(server.connectionSettings());
        const QString long_ago = QStringLiteral("2020-01-01T00:00:00.000Z");
        settings.insert("AiReportsEnabled", true);
        settings.insert("AiReportIsolationForestEnabled", true);
        settings.insert("AiReportTags", QJsonArray{"Temp"});
        settings.insert("AiReportLastRunUtc", long_ago);
        settings.insert("AiReportIsolationLastTrainUtc", long_ago);
        const QJsonObject store{
            {"Type", "SQL_DATABASE"}, {"CustomData", settings}, {"Tags", QJsonArray{QJsonObject{{"Name", "Temp"}}}}};
        writeFile("config.json", QJsonDocument(QJsonObject{{"Store", store}}).toJson());
        program = kFrequentReportsProgram;
        extraEnvironment.insert("QF_DUE_CHECK_MS", "100");
        // The export's statement on the view, in its sleep.
        const QString reading = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND wait_event = "
                                "'PgSleep'";
        const int runs = qEnvironmentVariableIsSet("QF_STOP_RUNS") ? qEnvironmentVariableIntValue("QF_STOP_RUNS") : 8;
        QList<qint64> exits;
        for (int run = 0; run < runs; ++run) {
            start({"--mode", "cli", "--file", "config.json"});
            waitUntilRunning();
            QTRY_VERIFY2_WITH_TIMEOUT(server.query(reading).value(0).value(0).toInt() > 0,
                                      qPrintable(errorOutput + dailyLogs(dataHome())), 120000);
            if (serverStopped)
                QVERIFY(server.pause());
            // Spread over the wait: before, while and after the witness asks (a third of the
            // bound into the silence).
            QTest::qWait(int(QRandomGenerator::global()->bounded(7000)));
            QElapsedTimer stopping;
            stopping.start();
            QCOMPARE(::kill(pid_t(process->processId()), SIGTERM), 0);
            QVERIFY(process->waitForFinished(60000));
            exits << stopping.elapsed();
            QVERIFY2(process->exitStatus() == QProcess::NormalExit,
                     qPrintable(QStringLiteral("run %1 ended by a signal:\n%2").arg(run).arg(errorOutput)));
            QCOMPARE(process->exitCode(), 0);
            // The statement the stop cut is not freed on the server it broke with.
            QVERIFY2(!errorOutput.contains("Unable to free statement") && !errorOutput.contains("\n\n"),
                     qPrintable(errorOutput));
            QVERIFY(server.resume());
            // The export's statement the server still runs for the gone program.
            server.query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                         "AND backend_type = 'client backend'",
                         &error);
            QCOMPARE(error, QString());
            errorOutput.clear();
        }
        std::sort(exits.begin(), exits.end());
        qInfo("%d stops, each a normal exit with code 0, %lld to %lld ms after SIGTERM", int(exits.size()),
              exits.value(0), exits.value(exits.size() - 1));
    }

    // The notice of a failure names the connection and says what failed: a Modbus TCP
    // client whose server is not there, an MQTT connection whose broker goes away. The MQTT
    // connection's password is a short word ("on") that other words hold: only the password
    // itself is cut, never a part of another word in another connection's line.
    void failureNoticeNamesTheConnection()
    {
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.requirePassword("meter", "on") || !broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        const auto client = [](const char *type, quint16 port, const QJsonObject &more = {}) {
            QJsonObject settings{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}};
            for (auto it = more.begin(); it != more.end(); ++it)
                settings.insert(it.key(), it.value());
            return QJsonObject{{"Type", type}, {"CustomData", settings}};
        };
        const QJsonObject config{{"Meter", client("MODBUS_TCP_CLIENT", TestSupport::freeTcpPort())},
                                 {"Broker", client("MQTT", broker.port(), {{"User", "meter"}, {"Pass", "on"}})}};
        writeFile("config.json", QJsonDocument(config).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput(R"("Protocol Meter lost connection: Modbus TCP client error: TCP socket error (Connection refused).")");
        QTRY_VERIFY_WITH_TIMEOUT(
            dailyLogs(dataHome()).contains("[protocol name Broker] [type=MQTT] [LEVEL=INFO] status=Connected"), 30000);
        broker.kill();
        waitForOutput(R"("Protocol Broker lost connection: MQTT disconnect callback error: The connection was lost.")");
        stopAndExpectCleanExit();
    }

    // Two connections lost in the same moment (their broker and their TCP peer gone
    // together): each loss has its line.
    void twoLossesTogetherEachTold()
    {
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        const auto client = [](const char *type, quint16 port) {
            return QJsonObject{{"Type", type},
                               {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}}}};
        };
        const QJsonObject config{{"Socket", client("SOCKET_TCP_IP", peer.serverPort())},
                                 {"Broker", client("MQTT", broker.port())}};
        writeFile("config.json", QJsonDocument(config).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        for (const char *name : {"Broker", "Socket"})
            QTRY_VERIFY_WITH_TIMEOUT(dailyLogs(dataHome()).contains(QStringLiteral("[protocol name %1] [type=%2] [LEVEL=INFO] "
                                                                                   "status=Connected")
                                                                        .arg(name, name == QLatin1String("Broker")
                                                                                       ? "MQTT" : "SOCKET_TCP_IP")),
                                     30000);
        QTRY_VERIFY(peer.hasPendingConnections());
        QTcpSocket *accepted = peer.nextPendingConnection();
        broker.kill();
        accepted->abort();
        peer.close();
        waitForOutput(R"("Protocol Broker lost connection: )");
        waitForOutput(R"("Protocol Socket lost connection: )");
        stopAndExpectCleanExit();
    }

    // An imported MQTT tag without a topic, and one with an empty topic, beside a good tag:
    // each bad tag is named in a line of the terminal and of the event log and left out; the
    // connection connects once, and the good tag takes every value published on its topic.
    void importedTagsWithoutUsableTopic()
    {
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        const auto tag = [](const char *name, const QJsonObject &options) {
            return QJsonObject{{"Name", name}, {"CustomData", options}};
        };
        const QJsonObject config{
            {"Broker",
             QJsonObject{{"Type", "MQTT"},
                         {"Id", "qf-import"},
                         {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(broker.port())}}},
                         {"Tags", QJsonArray{tag("Good", {{"Variable", "plant/good"}}), tag("NoTopic", {{"Unit", "C"}}),
                                             tag("EmptyTopic", {{"Variable", ""}})}}}}};
        writeFile("config.json", QJsonDocument(config).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        waitForOutput(R"(Broker (MQTT): Tag left out of the configuration tag=EmptyTopic: an empty topic (Variable=""))");
        waitForOutput(R"(Broker (MQTT): Tag left out of the configuration tag=NoTopic: no topic (the tag has no option "Variable"))");
        QVERIFY(broker.waitForSubscriptions("qf-import", 1));
        // The window in which a storm would show: until the good tag took five values, each
        // published once the one before it arrived.
        for (int value = 1; value <= 5; ++value) {
            QVERIFY(broker.publish("plant/good", QByteArray::number(value)));
            QTRY_VERIFY_WITH_TIMEOUT(dailyLogs(dataHome()).contains(
                                         QStringLiteral("[protocol name Broker] [type=MQTT] [LEVEL=INFO] [TAG=Good] value=%1")
                                             .arg(value)),
                                     30000);
        }
        const QString broker_log = broker.log();
        stopAndExpectCleanExit();
        QCOMPARE(broker_log.count(QRegularExpression(R"(New client connected from \S+ as qf-import \()")), 1);
        QVERIFY2(!broker_log.contains("malformed packet"), qPrintable(broker_log));
        const QString logs = dailyLogs(dataHome());
        for (const char *bad : {"EmptyTopic", "NoTopic"}) {
            const QRegularExpression logged(
                QStringLiteral(R"(\[protocol name Broker\] \[type=MQTT\].*Tag left out of the configuration.*tag=%1: )")
                    .arg(bad));
            QVERIFY2(logged.match(logs).hasMatch(), qPrintable(logs));
        }
    }

    // Debug lines only when the user asks for them through Qt's logging rules: an MQTT
    // connection whose broker is absent writes one at each attempt when asked.
    void debugLinesOnlyWhenAskedFor_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("debugLines");
        QTest::newRow("by default") << QString() << false;
        QTest::newRow("asked for") << "quenderfall.*.debug=true" << true;
    }
    void debugLinesOnlyWhenAskedFor()
    {
        QFETCH(QString, rules);
        QFETCH(bool, debugLines);
        extraEnvironment.insert("QT_MESSAGE_PATTERN", "%{type} %{if-category}%{category}: %{endif}%{message}");
        if (!rules.isEmpty())
            extraEnvironment.insert("QT_LOGGING_RULES", rules);
        const QJsonObject config{{"Broker", QJsonObject{{"Type", "MQTT"},
                                                        {"CustomData", QJsonObject{{"Ip", "127.0.0.1"},
                                                                                   {"Port", TestSupport::freeTcpPort()}}}}}};
        writeFile("config.json", QJsonDocument(config).toJson());
        start({"--mode", "cli", "--file", "config.json"});
        // Two attempts.
        QTRY_VERIFY2_WITH_TIMEOUT(errorOutput.count("Broker (MQTT): Could not connect to broker") >= 2,
                                  qPrintable(errorOutput), 60000);
        stopAndExpectCleanExit();
        const QStringList debug = errorOutput.split(u'\n').filter(QRegularExpression("^debug "));
        QVERIFY2(debug.isEmpty() != debugLines, qPrintable(errorOutput));
        QVERIFY2(errorOutput.contains("\ninfo quenderfall.app: Headless run started"), qPrintable(errorOutput));
    }

    // A database server that asks for the password in clear and quotes it in its errors:
    // the database driver's own warnings reach the terminal with every form of the password
    // cut, as the program's own lines do.
    void driverWarningsHideThePassword()
    {
        HostilePeer server;
        const QString started = server.start("pg-quote-password");
        QVERIFY2(started.isEmpty(), qPrintable(started));
        const QString user = "operator";
        const QString password = "s3cr#t pw";
        const QJsonObject settings{{"DbType", "PostgreSQL"}, {"Ip", "127.0.0.1"}, {"Port", server.port()},
                                   {"Database", "plant"}, {"User", user}, {"Pass", password}, {"Timeout", 5000}};
        writeFile("config.json", connectionFile("SQL_DATABASE", settings));
        start({"--mode", "cli", "--file", "config.json"});
        // The driver's own warning at its open.
        waitForOutput("for: SET DATESTYLE TO 'ISO'");
        stopAndExpectCleanExit();
        QVERIFY2(errorOutput.contains("refused with password *** (***, ***) for: SET DATESTYLE TO 'ISO'"),
                 qPrintable(errorOutput));
        const QString logs = dailyLogs(dataHome());
        for (const QString &form : {password, QString::fromLatin1((user + ":" + password).toUtf8().toBase64()),
                                    QString::fromLatin1(QUrl::toPercentEncoding(password))}) {
            QVERIFY2(!errorOutput.contains(form), qPrintable(form + " in\n" + errorOutput));
            QVERIFY2(!logs.contains(form), qPrintable(form));
        }
    }

    // A database server whose notices quote the password from its login answer on (then one
    // before each of the driver's opening statements): none reaches the terminal as it came;
    // asked for, each is a debug line with every form of the password cut.
    void loginNoticesHideThePassword_data()
    {
        QTest::addColumn<bool>("debugLines");
        QTest::newRow("debug lines off") << false;
        QTest::newRow("debug lines on") << true;
    }
    void loginNoticesHideThePassword()
    {
        QFETCH(bool, debugLines);
        HostilePeer server;
        const QString started = server.start("pg-login-notices");
        QVERIFY2(started.isEmpty(), qPrintable(started));
        const QString user = "operator";
        const QString password = "s3cr#t pw";
        const QJsonObject settings{{"DbType", "PostgreSQL"}, {"Ip", "127.0.0.1"}, {"Port", server.port()},
                                   {"Database", "plant"}, {"User", user}, {"Pass", password}, {"Timeout", 5000}};
        writeFile("config.json", connectionFile("SQL_DATABASE", settings));
        if (debugLines)
            extraEnvironment.insert("QT_LOGGING_RULES", "quenderfall.sql.notice.debug=true");
        start({"--mode", "cli", "--file", "config.json"});
        waitUntilRunning();
        // The driver's last opening statement; its notice came before its answer.
        QString line;
        while (!line.startsWith("QUERY SET DATESTYLE")) {
            line = server.nextLine(60000);
            QVERIFY2(!line.isEmpty(), qPrintable(errorOutput));
        }
        if (debugLines)
            waitForOutput("query notice quotes the password *** (***, ***)");
        stopAndExpectCleanExit();
        QCOMPARE(errorOutput.contains("login notice quotes the password *** (***, ***)"), debugLines);
        QCOMPARE(errorOutput.contains("query notice quotes the password *** (***, ***)"), debugLines);
        QCOMPARE(errorOutput.contains("notice quotes the password"), debugLines);
        const QString logs = dailyLogs(dataHome());
        for (const QString &form : {password, QString::fromLatin1((user + ":" + password).toUtf8().toBase64()),
                                    QString::fromLatin1(QUrl::toPercentEncoding(password))}) {
            QVERIFY2(!errorOutput.contains(form), qPrintable(form + " in\n" + errorOutput));
            QVERIFY2(!logs.contains(form), qPrintable(form));
        }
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

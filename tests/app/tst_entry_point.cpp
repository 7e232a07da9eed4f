/*
 * Tests the program's startup helpers: registering its QML module, parsing the command line,
 * deciding whether a run needs no window, trimming trailing whitespace, raising the open-file
 * limit on Unix and prompting for a missing configuration path. Parsing leaves its results in the
 * static EntryPoint::runMode and EntryPoint::configFilePath, so each case reads those fields right
 * after its call. Because these fields outlive each case, the prompt cases set configFilePath
 * before calling. The tests run without a GUI application.
 */
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include "EntryPoint.h"

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

class TestEntryPoint : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The resources carry the program's QML module, declaring no types; once registered, a
    // document imports it by name, with or without its version.
    void qmlModuleImports_data()
    {
        QTest::addColumn<QByteArray>("import");
        QTest::newRow("versioned") << QByteArray("import quenderfall 1.0");
        QTest::newRow("unversioned") << QByteArray("import quenderfall");
    }

    void qmlModuleImports()
    {
        QFETCH(QByteArray, import);
        QFile qmldir(QStringLiteral(":/quenderfall/qmldir"));
        QVERIFY(qmldir.open(QIODevice::ReadOnly));
        // The qmldir holds nothing but the module line, so the module declares no types, yet the
        // import below must still resolve.
        QCOMPARE(qmldir.readAll().trimmed(), QByteArray("module quenderfall"));
        EntryPoint::registerQmlModule();
        QQmlEngine engine;
        // The qmldir sits under qrc:/quenderfall, so this import path lets the engine find the
        // module by its name.
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        // No file stands behind this URL; only the imports matter, and create() returns null with
        // an error string when an import fails.
        component.setData("import QtQml\n" + import + "\nQtObject {}\n", QUrl(QStringLiteral("file:///module.qml")));
        const std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
    }

    void parseCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("headless");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("file");
        QTest::newRow("short option") << QStringList{"-m", "cli"} << true << "cli" << "";
        QTest::newRow("long option") << QStringList{"--mode", "cli", "--file", "a.json"} << true << "cli" << "a.json";
        QTest::newRow("long option with =") << QStringList{"--mode=cli"} << true << "cli" << "";
        // The mode is matched case-sensitively: "CLI" is stored as given but does not make the run
        // headless.
        QTest::newRow("capitals") << QStringList{"--mode", "CLI"} << false << "CLI" << "";
        QTest::newRow("gui") << QStringList{"-m", "gui", "--file", "a.json"} << false << "gui" << "a.json";
        QTest::newRow("no option") << QStringList{} << false << "" << "";
        // Parsing stores the path with its spaces; the prompt step later chops only the trailing
        // whitespace, as noPromptWhenFileGiven shows.
        QTest::newRow("file keeps its spaces") << QStringList{"--file", " a.json  "} << false << "" << " a.json  ";
    }

    void parseCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, headless);
        QFETCH(QString, mode);
        QFETCH(QString, file);
        // Argument lists start with the program name, which parsing skips.
        arguments.prepend(QStringLiteral("quenderfall"));
        QCOMPARE(EntryPoint::parseCommandLine(arguments), headless);
        QCOMPARE(EntryPoint::runMode, mode);
        QCOMPARE(EntryPoint::configFilePath, file);
        // Both functions must agree on every valid command line.
        QCOMPARE(EntryPoint::runsWithoutWindow(arguments), headless);
    }

    // Runs that open no window must start on a machine without a display.
    void runsWithoutWindow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("withoutWindow");
        QTest::newRow("help") << QStringList{"--help"} << true;
        QTest::newRow("help-all") << QStringList{"--help-all"} << true;
        QTest::newRow("version") << QStringList{"-v"} << true;
        QTest::newRow("unknown option") << QStringList{"--bogus"} << true;
        // A missing value is a parse error, which, like help, version and an unknown option, ends
        // the run before any window would open.
        QTest::newRow("missing value") << QStringList{"--mode"} << true;
        QTest::newRow("window mode") << QStringList{"--file", "x"} << false;
    }

    void runsWithoutWindow()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, withoutWindow);
        arguments.prepend(QStringLiteral("quenderfall"));
        QCOMPARE(EntryPoint::runsWithoutWindow(arguments), withoutWindow);
    }

    void chopTrailingWhitespace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("chopped");
        QTest::newRow("one space") << "a.json " << "a.json";
        // Only one trailing character is removed per call: "a.json  " keeps one space.
        QTest::newRow("two spaces keep one") << "a.json  " << "a.json ";
        QTest::newRow("leading space stays") << " a.json" << " a.json";
        QTest::newRow("tab") << "a.json\t" << "a.json";
        QTest::newRow("carriage return") << "a.json\r" << "a.json";
        // Whitespace beyond ASCII counts as well.
        QTest::newRow("no-break space") << QStringLiteral("a.json\u00A0") << "a.json";
        QTest::newRow("ideographic space") << QStringLiteral("a.json\u3000") << "a.json";
        QTest::newRow("only a space") << " " << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("none") << "a.json" << "a.json";
    }

    void chopTrailingWhitespace()
    {
        QFETCH(QString, text);
        QFETCH(QString, chopped);
        QCOMPARE(EntryPoint::chopTrailingWhitespace(text), chopped);
    }

#ifdef Q_OS_UNIX
    void openFileLimitRaisedToHardLimit()
    {
        rlimit before{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit lowered = before;
        // Capped at 256 so there is something to raise; min keeps the soft limit within the hard
        // limit, which setrlimit requires.
        lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const long long reported = EntryPoint::raiseOpenFileLimit();
        rlimit after{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &after), 0);
        QCOMPARE(after.rlim_cur, before.rlim_max);
        // The reported number is compared only when the hard limit is finite.
        if (after.rlim_cur != RLIM_INFINITY)
            QCOMPARE(reported, static_cast<long long>(after.rlim_cur));
        // Restores the starting limits so later tests run with the process's own values.
        setrlimit(RLIMIT_NOFILE, &before);
    }
#endif

    void promptReadsOneLine_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("path");
        QTest::newRow("line") << QByteArray("/tmp/a.json\nnext\n") << "/tmp/a.json";
        QTest::newRow("windows line end") << QByteArray("/tmp/a.json\r\n") << "/tmp/a.json";
        // The line read is chopped of its trailing whitespace before it becomes the path.
        QTest::newRow("trailing space") << QByteArray("/tmp/a.json \n") << "/tmp/a.json";
        QTest::newRow("empty line") << QByteArray("\n") << "";
        // With no input at all the path stays empty instead of waiting.
        QTest::newRow("end of input") << QByteArray() << "";
    }

    void promptReadsOneLine()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, path);
        // Clears the path left by the previous case so the prompt is actually shown.
        EntryPoint::configFilePath.clear();
        QTextStream stream(input, QIODevice::ReadOnly);
        // The prompt is written as a warning; the test expects exactly that message.
        QTest::ignoreMessage(QtWarningMsg, "Enter path to configuration json:");
        EntryPoint::promptMissingCliInputs(stream);
        QCOMPARE(EntryPoint::configFilePath, path);
    }

    void noPromptWhenFileGiven()
    {
        EntryPoint::configFilePath = QStringLiteral("given.json ");
        QByteArray input("other.json\n");
        QTextStream stream(input, QIODevice::ReadOnly);
        // A path is already given, so any prompt would fail the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Enter path")));
        EntryPoint::promptMissingCliInputs(stream);
        // The given path keeps its text, minus the trailing space, and the stream is left unread.
        QCOMPARE(EntryPoint::configFilePath, QStringLiteral("given.json"));
        QCOMPARE(stream.readLine(), QStringLiteral("other.json"));
    }
};

QTEST_GUILESS_MAIN(TestEntryPoint)
#include "tst_entry_point.moc"

/*
 * Tests ScriptEngine, which runs each queued ScriptRequest as an external process, one at a time,
 * and reports every run through exactly one ScriptFinished or ScriptError signal. The helpers
 * build enabled requests that point at fixture scripts. Recorder appends each signal to a list, so
 * a test can wait on that list's size with QTRY and then compare outcomes in the order they
 * arrived. convertOutput is tested directly as a pure function. The other tests start real
 * processes and check the working folder, arguments, error codes, queue order, killing,
 * cancellation, destruction and delivery across threads. Logging filter rules are global;
 * initTestCase sets the runner's debug rule, and tests that change the rules put it back through a
 * scope guard.
 */
#include <QtTest>

#include <csignal>
#include <sys/types.h>

#include "MessageCapture.h"
#include "ScriptEngine.h"
#include "TestSupport.h"

namespace {

QString fixture(const QString &name)
{
    // Fixture paths are absolute and built from the source tree, so they do not depend on the
    // test's working folder, which processContract compares against.
    return TestSupport::sourceDir() + QStringLiteral("/tests/scripts/fixtures/") + name;
}

// The time limit defaults to 10000 ms; most tests pass returnType 1, which per convertOutput_data
// gives trimmed string output.
ScriptRequest request(const QString &name, const QString &command, const QString &path,
                      qint32 returnType = qint32(ScriptReturnType::Raw), qint32 timeoutMs = 10000)
{
    ScriptRequest r;
    r.name = name;
    r.command = command;
    r.path = path;
    r.returnType = returnType;
    r.timeoutMs = timeoutMs;
    // queueScript refuses a disabled request (see registrationAndRefusals), so every helper-built
    // request is enabled.
    r.enabled = true;
    return r;
}

QByteArray emptyObjectText()
{
    // Per convertOutput_data and processResults_data, a failed JSON run yields this empty-object
    // text, not a null variant.
    return QByteArrayLiteral("{\n}\n");
}

// Indented, key-ordered form of fixtures/object.py's output.
QByteArray objectFixtureText()
{
    return QByteArrayLiteral("{\n"
                             "    \"alpha\": {\n"
                             "        \"a\": \"x\",\n"
                             "        \"b\": [\n"
                             "            true,\n"
                             "            null\n"
                             "        ]\n"
                             "    },\n"
                             "    \"mid\": \"m\",\n"
                             "    \"zeta\": 1\n"
                             "}\n");
}

bool processAlive(qint64 pid)
{
    // Signal 0 only checks that the pid exists and may be signalled; pids of 0 or below would
    // address process groups, so they are rejected first.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Pid of the runner's live process (it owns exactly one while a run is in progress).
qint64 runningPid(const ScriptEngine &engine)
{
    // Finds the process among the engine's QObject children; call it right after queueScript,
    // while the run is still going, or it returns 0.
    const auto processes = engine.findChildren<QProcess *>();
    for (const QProcess *p : processes) {
        // Finished processes may still be children, so only one not in NotRunning counts.
        if (p->state() != QProcess::NotRunning)
            return p->processId();
    }
    return 0;
}

// Both result signals of one runner in the order they arrived.
struct Outcome
{
    // True for ScriptFinished and false for ScriptError; finished outcomes keep error at -1.
    bool finished = false;
    ScriptRequest request;
    QVariant result;
    bool success = false;
    // Holds QProcess::ProcessError as an int: 0 FailedToStart, 1 Crashed, 2 Timedout, the numbers
    // used in processErrors_data.
    int error = -1;
};

struct Recorder
{
    explicit Recorder(ScriptEngine *engine, QObject *context = nullptr)
    {
        // The receiver picks the thread the lambdas run in; passing the test object while the
        // engine lives on a worker thread makes the connections queued, so outcomes is only
        // touched on the test thread.
        QObject *receiver = context ? context : engine;
        QObject::connect(engine, &ScriptEngine::ScriptFinished, receiver,
                         [this](const ScriptRequest &r, const QVariant &result, bool success) {
                             outcomes.append({true, r, result, success, -1});
                         });
        QObject::connect(engine, &ScriptEngine::ScriptError, receiver,
                         [this](const ScriptRequest &r, QProcess::ProcessError error) {
                             outcomes.append({false, r, QVariant(), false, int(error)});
                         });
    }
    QList<Outcome> outcomes;
};

// One line per outcome: the result text and "ok"/"failed", or "error", the code and the name.
QStringList summary(const QList<Outcome> &outcomes)
{
    QStringList lines;
    for (const Outcome &o : outcomes) {
        // For example, string-type serial.sh with value "1" gives "1 ok", and a start failure of
        // request "broken" gives "error 0 broken"; an error line uses the name because the result
        // is empty.
        lines << (o.finished ? QString("%1 %2").arg(o.result.toString(), o.success ? "ok" : "failed")
                             : QString("error %1 %2").arg(o.error).arg(o.request.name));
    }
    return lines;
}

// An upper bound for every QTRY wait and the thread join; waits end as soon as the condition
// holds, so only failing tests take this long.
constexpr int kWaitMs = 20000;

// The runner's per-run lines are debug lines of its category; the tests that read them turn
// them on.
const QString kRunLineRules = QStringLiteral("quenderfall.scripts.debug=true");

} // namespace

class TestScriptEngine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Several tests expect the runner's "Queued script:" or "Starting script command:" debug
    // lines, so the category is enabled for the whole run.
    void initTestCase() { QLoggingCategory::setFilterRules(kRunLineRules); }

    // Each run's lines ("Queued script:", "Starting script command:") are debug lines of the
    // runner's category: by default a run prints neither.
    void runLinesOnlyWhenAskedFor_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<int>("printed");
        // An empty rule string leaves the category at its default, which prints neither line; a
        // single run otherwise prints one line of each kind, hence 2.
        QTest::newRow("by default") << QString() << 0;
        QTest::newRow("asked for") << kRunLineRules << 2;
        QTest::newRow("every debug line") << QStringLiteral("*.debug=true") << 2;
    }
    void runLinesOnlyWhenAskedFor()
    {
        QFETCH(QString, rules);
        QFETCH(int, printed);
        // The rules are applied before the capture is installed, so the capture sees exactly what
        // the row's rules let through.
        QLoggingCategory::setFilterRules(rules);
        MessageCapture::install();
        // The guard runs on every exit, including an early return from a failed QVERIFY, so later
        // tests get the shared rule back.
        const auto restore = qScopeGuard([] {
            MessageCapture::uninstall();
            QLoggingCategory::setFilterRules(kRunLineRules);
        });
        // Messages captured earlier are skipped by slicing from this index.
        const qsizetype before = MessageCapture::messages().size();
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ScriptEngine engine;
        Recorder recorder(&engine);
        // The expected summary "1 ok" ties the trimmed string result to the queued value "1".
        QVERIFY(engine.queueScript(request("serial", fixture("serial.sh"), folder.path(), 1), "t", "1"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 1, kWaitMs);
        QCOMPARE(summary(recorder.outcomes), QStringList{"1 ok"});
        const QStringList lines = MessageCapture::messages().mid(before);
        // The anchored pattern counts only the runner's two kinds of line, so other debug output
        // from the run cannot change the count.
        QCOMPARE(lines.filter(QRegularExpression("^(Queued script|Starting script command):")).size(), printed);
    }

    void convertOutput_data()
    {
        QTest::addColumn<int>("returnType");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("warning");

        // Keys are out of order at both levels, so the expected text shows nested members are
        // sorted too: b, a becomes a, b and d, c becomes c, d.
        const QByteArray object = R"({"b": 1, "a": {"d": 2, "c": "x"}})";
        const QByteArray sorted = "{\n    \"a\": {\n        \"c\": \"x\",\n        \"d\": 2\n    },\n    \"b\": 1\n}\n";
        const QVariant empty = emptyObjectText();

        // Row names give the return types: 0 JSON, 1 string, 2 number, 3 raw; 7 and -1 give an
        // invalid QVariant, and success then follows only the exit code.
        QTest::newRow("json object, members sorted") << 0 << object << 0 << false << QVariant(sorted) << true << "";
        // An array is valid JSON but is still rejected; the warning quotes the parser's "no error
        // occurred" text, then the raw output with its newline escaped.
        QTest::newRow("json array") << 0 << QByteArray("[1, 2]\n") << 0 << false << empty << false
                                    << "^Invalid JSON from script: \"no error occurred\" \"\\[1, 2\\]\\\\n\"$";
        QTest::newRow("json garbage") << 0 << QByteArray("hello") << 0 << false << empty << false
                                      << "^Invalid JSON from script: ";
        QTest::newRow("json empty output") << 0 << QByteArray() << 0 << false << empty << false
                                           << "^Invalid JSON from script: ";
        // With a nonzero exit or a crash the output is not parsed, and the warning reports the
        // exit code, 0 for the crashed row.
        QTest::newRow("json exit 3, output not parsed") << 0 << object << 3 << false << empty << false
                                                       << "^Script exited with code: 3$";
        QTest::newRow("json crashed") << 0 << object << 0 << true << empty << false << "^Script exited with code: 0$";
        QTest::newRow("string trimmed") << 1 << QByteArray("  42\n") << 0 << false << QVariant(QString("42")) << true << "";
        // String and number types keep the trimmed text even on failure; only the success flag
        // drops.
        QTest::newRow("string exit 1") << 1 << QByteArray("  42\n") << 1 << false << QVariant(QString("42")) << false << "";
        QTest::newRow("number trimmed") << 2 << QByteArray("  42\n") << 0 << false << QVariant(QString("42")) << true << "";
        // The number type does no numeric check, so "abc" passes as text.
        QTest::newRow("number not checked") << 2 << QByteArray("abc") << 0 << false << QVariant(QString("abc")) << true << "";
        QTest::newRow("number crashed") << 2 << QByteArray("1") << 0 << true << QVariant(QString("1")) << false << "";
        // Raw keeps the output byte for byte, line endings included, decoded as UTF-8.
        QTest::newRow("raw keeps CR LF") << 3 << QByteArray("42\r\n") << 0 << false << QVariant(QString("42\r\n")) << true << "";
        QTest::newRow("raw utf-8") << 3 << QByteArray("\xc3\xa9 \n") << 0 << false << QVariant(QString::fromUtf8("\xc3\xa9 \n")) << true << "";
        QTest::newRow("unknown 7") << 7 << QByteArray("x") << 0 << false << QVariant() << true << "";
        QTest::newRow("unknown 7 exit 2") << 7 << QByteArray("x") << 2 << false << QVariant() << false << "";
        QTest::newRow("negative") << -1 << QByteArray("x") << 0 << false << QVariant() << true << "";
    }

    void convertOutput()
    {
        QFETCH(int, returnType);
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(bool, crashed);
        QFETCH(QVariant, expected);
        QFETCH(bool, success);
        QFETCH(QString, warning);

        // ignoreMessage makes the test fail if no matching warning arrives, so rows with a pattern
        // also prove the warning is emitted.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        // Called without a process; the crashed flag chooses the exit status passed in.
        const auto [result, ok] = ScriptEngine::convertOutput(
            returnType, output, exitCode, crashed ? QProcess::CrashExit : QProcess::NormalExit);
        // Comparing the type first makes a result of the wrong type fail even when its contents
        // match: QByteArray for JSON rows, QString for string, number and raw, invalid for unknown
        // types.
        QCOMPARE(result.metaType(), expected.metaType());
        QCOMPARE(result, expected);
        QCOMPARE(ok, success);
    }

    void processContract_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("cwd");

        const QString script = fixture("args.sh");
        // Started through sh, the working folder is the script's folder; with the script as
        // command, a folder path becomes the working folder.
        QTest::newRow("script file: its folder") << "sh" << script << QFileInfo(script).absolutePath();
        QTest::newRow("folder: the folder") << script << "<temp>" << "<temp>";
        QTest::newRow("relative folder") << script << "." << QDir::currentPath();
        // Relative, empty and missing paths all leave the working folder inherited from the test
        // process.
        QTest::newRow("empty path: inherited") << script << "" << QDir::currentPath();
        QTest::newRow("missing path: inherited") << script << "/nonexistent/qf-script" << QDir::currentPath();
    }

    // Arguments are path (as written, even empty), stored args, "--value", value, passed
    // without a shell; the working folder follows the path.
    void processContract()
    {
        QFETCH(QString, command);
        QFETCH(QString, path);
        QFETCH(QString, cwd);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // Rows use the "<temp>" placeholder because the temporary folder only exists while the
        // test function runs.
        if (path == "<temp>")
            path = temp.path();
        if (cwd == "<temp>")
            cwd = temp.path();

        ScriptEngine engine;
        Recorder recorder(&engine);
        ScriptRequest r = request("contract", command, path);
        // A space, a dollar sign and a semicolon come back unchanged, which shows the arguments
        // are neither split nor expanded.
        r.args = QStringList{"a", "b c", "$HOME;"};
        // The double 3.5 is stored in the request as the string "3.5" and sent after "--value".
        QVERIFY(engine.queueScript(r, "tag", QVariant(3.5)));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 1, kWaitMs);

        const Outcome &o = recorder.outcomes.first();
        QVERIFY(o.finished);
        QVERIFY(o.success);
        const QStringList args{"a", "b c", "$HOME;", "--value", "3.5"};
        QCOMPARE(o.request.args, args);
        QCOMPARE(o.request.variable, QString("tag"));
        QCOMPARE(o.request.value, QVariant(QString("3.5")));
        // sh takes a script path as its own, so only a script started directly echoes it.
        QStringList lines{QFileInfo(cwd).canonicalFilePath()};
        // For the "folder" row the expected lines are: the canonical temp folder, the temp path,
        // a, b c, $HOME;, --value, 3.5. Empty-path rows expect an empty line in the path's place.
        if (command != "sh")
            lines << path;
        lines += args;
        // The expected first line is the working folder in canonical form, so links in the
        // temporary or current path are resolved before comparing.
        QCOMPARE(o.result.toString(), lines.join('\n') + '\n');
    }

    void processResults_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("returnType");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<bool>("success");

        // The JSON rows run the interpreter at its absolute path, so no PATH lookup is involved.
        QTest::newRow("json object") << "/usr/bin/python3" << fixture("object.py") << 0
                                     << QVariant(objectFixtureText()) << true;
        QTest::newRow("json array") << "/usr/bin/python3" << fixture("array.py") << 0
                                    << QVariant(emptyObjectText()) << false;
        // The same exit-3 fixture gives the empty-object text under JSON but keeps its "42" output
        // under the string type; both runs fail.
        QTest::newRow("json exit 3") << "sh" << fixture("exit3.sh") << 0 << QVariant(emptyObjectText()) << false;
        QTest::newRow("string exit 3") << "sh" << fixture("exit3.sh") << 1 << QVariant(QString("42")) << false;
    }

    void processResults()
    {
        QFETCH(QString, command);
        QFETCH(QString, path);
        QFETCH(int, returnType);
        QFETCH(QVariant, expected);
        QFETCH(bool, success);

        ScriptEngine engine;
        Recorder recorder(&engine);
        // queueScript returns true once the request is accepted.
        QVERIFY(engine.queueScript(request("result", command, path, returnType), "tag", "1"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 1, kWaitMs);
        const Outcome &o = recorder.outcomes.first();
        QVERIFY(o.finished);
        QCOMPARE(o.result, expected);
        QCOMPARE(o.success, success);
    }

    void processErrors_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("error");

        // Error 0 rows fail to start: a command not found on PATH, an empty command and a missing
        // executable.
        QTest::newRow("command not on PATH") << "qf-no-such-command" << "" << 10000 << 0;
        QTest::newRow("empty command") << "" << "" << 10000 << 0;
        QTest::newRow("missing executable") << "/nonexistent/qf-tool" << "" << 10000 << 0;
        QTest::newRow("crash") << "sh" << fixture("crash.sh") << 10000 << 1;
        // Limits of 0 and -1 are expected to time out like 500 ms, not to run without a limit.
        QTest::newRow("sleeps past the limit") << "sh" << fixture("sleeper.sh") << 500 << 2;
        QTest::newRow("limit 0") << "sh" << fixture("sleeper.sh") << 0 << 2;
        QTest::newRow("negative limit") << "sh" << fixture("sleeper.sh") << -1 << 2;
        // The test expects a time-out here, so this run cannot end within 500 ms on its own.
        QTest::newRow("waits for stdin") << "/usr/bin/python3" << fixture("stdin.py") << 500 << 2;
    }

    // A failed run ends with one ScriptError, no ScriptFinished, a killed process on a
    // time-out, and the next queued run still goes ahead.
    void processErrors()
    {
        QFETCH(QString, command);
        QFETCH(QString, path);
        QFETCH(int, timeoutMs);
        QFETCH(int, error);

        // Of all the rows, only the PATH lookup failure is expected to log this warning, which
        // names both the command and the request.
        if (command == "qf-no-such-command")
            QTest::ignoreMessage(QtWarningMsg,
                                 "Script command was not found on PATH: \"qf-no-such-command\" script: \"failing\"");
        ScriptEngine engine;
        Recorder recorder(&engine);
        QVERIFY(engine.queueScript(request("failing", command, path, 1, timeoutMs), "tag", "in"));
        // The pid is read right after queueing, while the run is still going; for start failures
        // it is 0 and is only checked on time-out rows.
        const qint64 pid = runningPid(engine);
        // The second run is queued behind the failing one to show the queue goes on after a
        // failure.
        QVERIFY(engine.queueScript(request("next", "sh", fixture("args.sh")), "tag", "after"));

        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 2, kWaitMs);
        const Outcome &failed = recorder.outcomes.at(0);
        QVERIFY(!failed.finished);
        QCOMPARE(failed.error, error);
        QCOMPARE(failed.request.name, QString("failing"));
        QCOMPARE(failed.request.variable, QString("tag"));
        QCOMPARE(failed.request.value, QVariant(QString("in")));
        const Outcome &next = recorder.outcomes.at(1);
        QVERIFY(next.finished);
        QCOMPARE(next.request.name, QString("next"));
        QVERIFY(next.success);
        // On a time-out the engine must have killed the process; QTRY allows for it to be reaped
        // late.
        if (error == 2) {
            QVERIFY(pid > 0);
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), kWaitMs);
        }
        QVERIFY(!engine.isBusy());
        QCOMPARE(engine.queuedCount(), 0);
    }

    // One process at a time, the running run counted in the queue, results in queue order
    // (a failing run in the middle included).
    void runsStrictlyInQueueOrder()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ScriptEngine engine;
        Recorder recorder(&engine);
        const ScriptRequest serial = request("serial", fixture("serial.sh"), folder.path(), 1);

        // queue_size counts the running run, so the four lines read 1 to 4; the ignored messages
        // must arrive in this order or the test fails.
        for (int size = 1; size <= 4; ++size) {
            const QString name = size == 3 ? "broken" : "serial";
            QTest::ignoreMessage(QtDebugMsg, qPrintable(QString("Queued script: name: \"%1\" variable: \"t\" queue_size: %2")
                                                              .arg(name).arg(size)));
        }
        QVERIFY(engine.queueScript(serial, "t", "1"));
        // Busy right after the first queueScript call: the first run starts during that call.
        QVERIFY(engine.isBusy());
        QVERIFY(engine.queueScript(serial, "t", "2"));
        QVERIFY(engine.queueScript(request("broken", "", ""), "t", "x"));
        QVERIFY(engine.queueScript(serial, "t", "3"));
        // The count includes the running run, so three waiting plus one running gives 4.
        QCOMPARE(engine.queuedCount(), 4);

        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 4, kWaitMs);
        // The failing third run neither reorders nor blocks the run queued after it.
        QCOMPARE(summary(recorder.outcomes), (QStringList{"1 ok", "2 ok", "error 0 broken", "3 ok"}));
        QVERIFY(!engine.isBusy());
        QCOMPARE(engine.queuedCount(), 0);
    }

    // Runs queued from inside the result handlers (also from a start failure reported
    // inside the start call) still run one at a time and in order.
    void queueingFromResultHandlers()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ScriptEngine engine;
        Recorder recorder(&engine);
        const ScriptRequest serial = request("serial", fixture("serial.sh"), folder.path(), 1);
        // These handlers are connected after Recorder's, and Qt calls connected slots in
        // connection order, so each outcome is recorded before more runs are queued.
        connect(&engine, &ScriptEngine::ScriptFinished, this,
                [&](const ScriptRequest &r, const QVariant &, bool) {
                    // Only the run with value "1" queues another run, so the finished handler
                    // cannot keep queueing forever.
                    if (r.value == QVariant(QString("1")))
                        QVERIFY(engine.queueScript(serial, "t", "2"));
                });
        connect(&engine, &ScriptEngine::ScriptError, this, [&](const ScriptRequest &, QProcess::ProcessError) {
            // The only error comes from "broken", so this queues "3" exactly once.
            QVERIFY(engine.queueScript(serial, "t", "3"));
        });

        // Each of the four runs starts exactly one process.
        MessageCapture::install();
        const auto uninstall = qScopeGuard([] { MessageCapture::uninstall(); });
        const qsizetype before = MessageCapture::messages().size();

        QVERIFY(engine.queueScript(serial, "t", "1"));
        // Trace: queue [1, broken]; 1 finishes and queues 2, giving [broken, 2]; broken fails and
        // queues 3, giving [2, 3]; the results arrive as 1, error, 2, 3.
        QVERIFY(engine.queueScript(request("broken", "", ""), "t", "x"));

        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 4, kWaitMs);
        QCOMPARE(summary(recorder.outcomes), (QStringList{"1 ok", "error 0 broken", "2 ok", "3 ok"}));
        QVERIFY(!engine.isBusy());
        // The failing empty-command run also counts: it logs a start line before failing, so 3
        // serial runs plus it make 4.
        QCOMPARE(MessageCapture::messages().mid(before).filter(QRegularExpression("^Starting script command:")).size(), 4);
    }

    void pythonFallsBackToPython3_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("lower") << "python";
        QTest::newRow("upper") << "PYTHON";
        QTest::newRow("mixed") << "PyThOn";
    }

    void pythonFallsBackToPython3()
    {
        QFETCH(QString, command);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        // PATH is narrowed to a folder holding only a python3 link, so "python" cannot be found
        // and the fallback has to be taken; the mixed-case rows show the name matches without
        // regard to case.
        QVERIFY(QFile::link("/usr/bin/python3", bin.filePath("python3")));
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        // The guard is declared after bin, so PATH is restored before the folder is removed.
        const auto restore = qScopeGuard([&] { qputenv("PATH", savedPath); });

        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Starting script command: \"python3\" "));
        ScriptEngine engine;
        Recorder recorder(&engine);
        QVERIFY(engine.queueScript(request("py", command, fixture("object.py"), 0), "tag", "1"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 1, kWaitMs);
        QVERIFY(recorder.outcomes.first().finished);
        QVERIFY(recorder.outcomes.first().success);
        QCOMPARE(recorder.outcomes.first().result, QVariant(objectFixtureText()));
        QCOMPARE(recorder.outcomes.first().request.command, command);
    }

    // First registration wins; queued runs carry sender and origin, and never change the
    // registered arguments; disabled or unknown scripts are refused.
    void registrationAndRefusals()
    {
        ScriptEngine engine;
        Recorder recorder(&engine);
        ScriptRequest first = request("A::t", "sh", fixture("args.sh"));
        first.args = QStringList{"x"};
        ScriptRequest second = request("A::t", "qf-no-such-command", "");
        ScriptRequest off = request("off", "sh", fixture("args.sh"));
        off.enabled = false;

        // Registration of the first "A::t" is logged as a warning, and a second one with the same
        // name is dropped with its own warning.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("Registered script: \"A::t\" command: \"sh\" path: \"%1\" enabled: true")
                                                          .arg(fixture("args.sh"))));
        engine.registerScript(first);
        QTest::ignoreMessage(QtWarningMsg, "Skipped duplicate script registration: \"A::t\"");
        engine.registerScript(second);
        engine.registerScript(off);

        // Name lookup is case-sensitive: "a::t" does not match "A::t".
        QTest::ignoreMessage(QtWarningMsg, "Script not queued because no registered script matched: name: \"a::t\" variable: \"t\"");
        QVERIFY(!engine.queueRegisteredScript("a::t", "t", "1"));
        QTest::ignoreMessage(QtWarningMsg, "Script not queued because it is disabled: name: \"off\" variable: \"t\"");
        QVERIFY(!engine.queueRegisteredScript("off", "t", "1"));
        // Refusals queue nothing and leave the engine idle.
        QVERIFY(!engine.queueScript(off, "t", "1"));
        QCOMPARE(engine.queuedCount(), 0);
        QVERIFY(!engine.isBusy());

        // The sender "B::s" and the true flag travel with this run only; the next run carries
        // neither.
        QVERIFY(engine.queueRegisteredScript("A::t", "t", "v1", ValueProvenance{0, "B::s", 0}, true));
        QVERIFY(engine.queueRegisteredScript("A::t", "t", "v2"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 2, kWaitMs);

        const Outcome &peer = recorder.outcomes.at(0);
        QVERIFY(peer.finished && peer.success);
        QCOMPARE(peer.request.command, QString("sh"));
        QCOMPARE(peer.request.provenance.sender, QString("B::s"));
        QVERIFY(peer.request.fromPeer);
        // Each run gets registered args plus its own "--value" pair: the second run gets "x",
        // "--value", "v2", not v1 as well, so the registered args stay unchanged.
        QCOMPARE(peer.request.args, (QStringList{"x", "--value", "v1"}));
        const Outcome &plain = recorder.outcomes.at(1);
        QVERIFY(plain.finished && plain.success);
        QCOMPARE(plain.request.provenance.sender, QString());
        QVERIFY(!plain.request.fromPeer);
        QCOMPARE(plain.request.args, (QStringList{"x", "--value", "v2"}));
    }

    // Destroying the runner kills the running process and drops the queue silently.
    void destructionKillsWithoutSignals()
    {
        // Held in a unique_ptr so the engine can be destroyed while a run is still going.
        auto engine = std::make_unique<ScriptEngine>();
        Recorder recorder(engine.get());
        QVERIFY(engine->queueScript(request("sleep", "sh", fixture("sleeper.sh")), "t", "1"));
        QVERIFY(engine->queueScript(request("later", "sh", fixture("args.sh")), "t", "2"));
        const qint64 pid = runningPid(*engine);
        QVERIFY(processAlive(pid));

        engine.reset();
        // Checked without waiting, so the process must already be killed and reaped when the
        // destructor returns.
        QVERIFY(!processAlive(pid));
        // Delivers anything posted during destruction, proving no signal arrives late either.
        QCoreApplication::processEvents();
        QVERIFY(recorder.outcomes.isEmpty());
    }

    void childOfARunGoesWithIt_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("ignoresTerm");
        QTest::newRow("time limit") << "time limit" << false;
        QTest::newRow("time limit, SIGTERM ignored") << "time limit" << true;
        QTest::newRow("cancelled") << "cancelled" << false;
        QTest::newRow("runner destroyed") << "runner destroyed" << false;
        QTest::newRow("runner destroyed, SIGTERM ignored") << "runner destroyed" << true;
    }

    // A script that runs a child of its own without exec and waits for it: however the run
    // ends, the child goes with the script.
    void childOfARunGoesWithIt()
    {
        QFETCH(QString, end);
        QFETCH(bool, ignoresTerm);
        QTemporaryDir dir;
        // The child's pid is read from a file whose path is passed through the environment; in
        // some rows a second variable asks the script to ignore SIGTERM.
        const QString pid_file = dir.filePath("child.pid");
        qputenv("QF_CHILD_PID_FILE", QFile::encodeName(pid_file));
        if (ignoresTerm)
            qputenv("QF_IGNORE_TERM", "1");
        // Both variables are unset in every row, even when only one was set.
        const auto restore = qScopeGuard([] {
            qunsetenv("QF_CHILD_PID_FILE");
            qunsetenv("QF_IGNORE_TERM");
        });
        auto engine = std::make_unique<ScriptEngine>();
        Recorder recorder(engine.get());
        // Time for the script to start its child and note it, also on a busy machine.
        const int limit_ms = end == "time limit" ? 5000 : 60000;
        QVERIFY(engine->queueScript(request("parent", "sh", fixture("child_sleeper.sh"), 1, limit_ms), "t", "1"));
        // The pid is read only once the file exists, since the script writes it after starting its
        // child.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file), kWaitMs);
        QFile noted(pid_file);
        QVERIFY(noted.open(QIODevice::ReadOnly));
        const qint64 child = noted.readAll().trimmed().toLongLong();
        QVERIFY(TestSupport::processRuns(child));

        if (end == "time limit") {
            QTRY_COMPARE_WITH_TIMEOUT(summary(recorder.outcomes), QStringList{"error 2 parent"}, kWaitMs);
        } else if (end == "cancelled") {
            // cancelAll returns 1 for the one running run.
            QCOMPARE(engine->cancelAll(), 1);
        } else {
            engine.reset();
        }
        // Every row expects the child gone; the SIGTERM-ignored rows show this does not depend on
        // SIGTERM alone.
        QTRY_VERIFY_WITH_TIMEOUT(!TestSupport::processRuns(child), kWaitMs);
    }

    // The runner on a worker thread: results cross to this thread as queued signals, and a
    // StartNextInQueue from this thread is re-posted to the runner's thread.
    void runsOnWorkerThread()
    {
        QThread worker;
        worker.start();
        // Created with new because it is deleted on the worker thread through deleteLater once
        // that thread finishes.
        auto *engine = new ScriptEngine;
        engine->moveToThread(&worker);
        connect(&worker, &QThread::finished, engine, &QObject::deleteLater);
        Recorder recorder(engine, this);

        const ScriptRequest r = request("worker", "sh", fixture("args.sh"));
        // Posted so that queueScript runs in the engine's own thread.
        QMetaObject::invokeMethod(engine, [engine, r] { engine->queueScript(r, "t", "w"); }, Qt::QueuedConnection);
        // Called straight from the test thread; the test expects exactly one run, with the queued
        // value "w".
        engine->StartNextInQueue();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcomes.size(), 1, kWaitMs);
        QVERIFY(recorder.outcomes.first().finished);
        QVERIFY(recorder.outcomes.first().success);
        QCOMPARE(recorder.outcomes.first().request.value, QVariant(QString("w")));

        // Quitting lets finished fire, which schedules the engine's deletion before the thread is
        // joined.
        worker.quit();
        QVERIFY(worker.wait(kWaitMs));
    }
};

// Runs the tests under a QCoreApplication; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestScriptEngine)
#include "tst_script_engine.moc"

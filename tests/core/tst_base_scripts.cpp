/*
 * Checks how tag scripts, connection scripts and link scripts, run through `sh` by a
 * `TestProtocol`, change what a tag stores, what it announces through `ValueChanged` and what it
 * writes to the peer. For each test, `init` starts a fresh worker thread and `make` builds
 * connection "Conn" with tag "t", moves it onto that thread and connects it. `cleanup` deletes the
 * protocol before the thread goes away. Results arrive asynchronously, so the tests block on calls
 * with `await` and poll for later effects with the `QTRY` macros.
 */
#include <QtTest>

#include "TestLogReader.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "WorkerThread.h"

using TestSupport::await;

namespace {
// Resolves the script against the source tree, so the tests do not depend on the build directory.
QString script(const QString &file)
{
    return QDir(TestSupport::sourceDir()).filePath("tests/core/scripts/" + file);
}

// The tests use `ScriptName` "Conn::t" for a tag script, "Conn" for a connection script and "" for
// link scripts that are passed per publish. `return_type` 0 is used where a JSON object is
// expected, and a timeout of 0 is one of the failure cases.
QVariantMap config(const QString &name, const QString &file, int return_type = 1, int timeout = 3000)
{
    return {{"ScriptName", name},       {"ScriptCommand", "sh"},         {"ScriptPath", script(file)},
            {"ScriptEnabled", true},    {"ScriptReturnType", return_type}, {"ScriptTimeout", timeout}};
}


using Announcement = std::tuple<QString, QString, std::optional<QString>>;
} // namespace

class TestBaseScripts : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestSupport::WorkerThread> worker;
    // Created by `make` and deleted on the worker thread in `cleanup`.
    TestProtocol *protocol = nullptr;
    // Each entry holds the tag, the value and the sender; the sender is `std::nullopt` for values
    // read from the peer.
    QList<Announcement> announced;

    // Connection "Conn" with tag "t" carrying the given tag script (none when empty).
    void make(const QVariantMap &tag_script = {})
    {
        ProtocolData data;
        data.name = "Conn";
        data.type = 6;
        TagData tag;
        tag.name = "t";
        if (!tag_script.isEmpty())
            tag.customData.insert("ScriptConfig", tag_script);
        data.SetTag(tag);
        protocol = new TestProtocol(data, nullptr);
        // The signal is emitted on the worker thread, so the lambda runs queued on the test
        // thread. The list only grows while the event loop spins, which is why the checks use
        // `QTRY`.
        connect(protocol, &ProtocolIf::ValueChanged, this,
                [this](const QString &, const QString &tag_name, const QString &value,
                       const std::optional<QString> &ignore) { announced.append({tag_name, value, ignore}); });
        // The protocol is moved before `Connect`, so the connection work and its scripts run on
        // the worker.
        protocol->moveToThread(worker.get());
        await(protocol->Connect());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Removes what earlier runs left in the test-mode data location.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        // Needed so the optional sender can cross the queued connection.
        qRegisterMetaType<std::optional<QString>>();
        QVERIFY(!TestSupport::findProgram("sh").isEmpty());
    }

    void init()
    {
        announced.clear();
        worker = std::make_unique<TestSupport::WorkerThread>();
    }

    void cleanup()
    {
        // Must come before `worker.reset()`, because the deletion is carried out by the worker's
        // thread.
        TestSupport::deleteOnOwnThread(protocol);
        protocol = nullptr;
        worker.reset();
    }

    void readPathResultIsStoredAndAnnouncedButNotWrittenBack()
    {
        make(config("Conn::t", "double.sh"));
        // Read path: "21" from the peer passes through `double.sh` and comes out as "42". It is
        // stored and announced without a sender, but not echoed back.
        await(protocol->simulateValue("t", "21"));
        QTRY_COMPARE(announced.size(), 1);
        QCOMPARE(announced.first(), Announcement("t", "42", std::nullopt));
        QCOMPARE(await(protocol->GetProperties()).GetTag("t").value, "42");
        QVERIFY(protocol->writes().isEmpty());
    }

    void failedReadPathRunWritesAndAnnouncesNothing()
    {
        make(config("Conn::t", "fail.sh"));
        await(protocol->simulateValue("t", "5"));
        // A failed run shows only in the log; the test allows up to 10 seconds for that line to
        // appear.
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains("Script execution error"), 10000);
        QVERIFY(announced.isEmpty());
        QVERIFY(protocol->writes().isEmpty());
        // The value went no further: counted.
        QCOMPARE(protocol->droppedValueCount(), qint64(1));
    }

    void publishPathTagScriptWritesItsResult()
    {
        make(config("Conn::t", "double.sh"));
        // Publish path: "4" from "A::x" becomes "8", which is written to the peer and announced
        // with that sender.
        QVERIFY(await(protocol->Publish("t", "4", "A::x")));
        QTRY_COMPARE(protocol->writes().size(), 1);
        QCOMPARE(protocol->writes().first(), qMakePair(QString("t"), QString("8")));
        QTRY_COMPARE(announced.size(), 1);
        QCOMPARE(announced.first(), Announcement("t", "8", QString("A::x")));
    }

    // A script named after the connection hands out values of other tags in a JSON object:
    // they are stored, not written and not announced. The peer does not hold such a value, so
    // the same value routed to its tag later is written.
    void jsonResultValuesAreNotThePeers()
    {
        // Return type 0 reads the output as a JSON object, which here sets tag "a" to "5".
        make(config("Conn", "tag_a_json.sh", 0));
        await(protocol->simulateValue("t", "5"));
        QTRY_COMPARE(await(protocol->GetProperties()).GetTag("a").value, "5");
        QVERIFY(protocol->writes().isEmpty());
        QVERIFY(await(protocol->Publish("a", "5", "A::x")));
        QTRY_COMPARE(protocol->writes().size(), 1);
        QCOMPARE(protocol->writes().first(), qMakePair(QString("a"), QString("5")));
    }

    void failedPublishRunsWriteTheRawValue_data()
    {
        QTest::addColumn<QVariantMap>("link_script");
        // Three kinds of failure: a non-zero exit, a zero time limit, and plain output read as
        // JSON.
        QTest::newRow("non-zero exit") << config("", "fail.sh");
        QTest::newRow("time limit 0") << config("", "double.sh", 1, 0);
        QTest::newRow("invalid JSON") << config("", "double.sh", 0);
    }
    void failedPublishRunsWriteTheRawValue()
    {
        QFETCH(QVariantMap, link_script);
        make();
        // With no tag script and a failing link script, the raw "7" is still written, and nothing
        // is announced.
        QVERIFY(await(protocol->PublishWithScript("t", "7", "A::x", link_script)));
        QTRY_COMPARE(protocol->writes().size(), 1);
        QCOMPARE(protocol->writes().first(), qMakePair(QString("t"), QString("7")));
        QVERIFY(announced.isEmpty());
    }

    void linkScriptResultsGoBackWithTheirOwnSender()
    {
        // Two publishes from different senders queue behind a slow script; each result must
        // carry the sender of the publish that started it, not the latest one.
        make();
        const QVariantMap slow = config("", "slow_echo.sh");
        QVERIFY(await(protocol->PublishWithScript("t", "1", "A::a", slow)));
        QVERIFY(await(protocol->PublishWithScript("t", "2", "B::b", slow)));
        // Both slow runs must finish within 10 seconds, with their results kept in publish order.
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 2, 10000);
        QCOMPARE(announced.at(0), Announcement("t", "1", QString("A::a")));
        QCOMPARE(announced.at(1), Announcement("t", "2", QString("B::b")));
        QCOMPARE(protocol->writes().size(), 2);
    }

    void configurationProblemsLeaveTheTagWithoutScript()
    {
        QVariantMap no_command = config("Conn::t", "double.sh");
        // Without `ScriptCommand` the configuration is rejected. The value "3" is then announced
        // unchanged and `scriptConfigured` stays false.
        no_command.remove("ScriptCommand");
        make(no_command);
        await(protocol->simulateValue("t", "3"));
        QTRY_COMPARE(announced.size(), 1);
        QCOMPARE(std::get<1>(announced.first()), "3");
        QVERIFY(!await(protocol->GetProperties()).GetTag("t").scriptConfigured);
    }
};

QTEST_GUILESS_MAIN(TestBaseScripts)
#include "tst_base_scripts.moc"

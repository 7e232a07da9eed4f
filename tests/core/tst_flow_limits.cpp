// Every place a routed value can wait is bounded: past a limit the value is dropped, and
// each dropped value is counted in the connection's "Values dropped" line; what is written
// keeps its order.
#include <QRegularExpression>
#include <QSemaphore>
#include <QtTest>

#include "DriverTestKit.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using TestSupport::await;

namespace {
RoutedPublish routed(int value)
{
    RoutedPublish publish;
    publish.holder = QStringLiteral("t");
    publish.value = QString::number(value);
    publish.provenance.sender = QStringLiteral("Source::t");
    publish.senderProtocol = QStringLiteral("Source");
    publish.senderTag = QStringLiteral("t");
    return publish;
}

// A routed publish through a link script that echoes its value after a pause.
RoutedPublish routedThroughScript(int value)
{
    RoutedPublish publish = routed(value);
    publish.scriptConfig = {{"ScriptName", "Source::t::Destination::t"},
                            {"ScriptCommand", "sh"},
                            {"ScriptPath", QDir(TestSupport::sourceDir()).filePath("tests/core/scripts/slow_echo.sh")},
                            {"ScriptEnabled", true},
                            {"ScriptReturnType", 1},
                            {"ScriptTimeout", 5000}};
    // Values arise in this order, before anything the destination does itself.
    publish.provenance.origin = quint64(value);
    return publish;
}

// The counts of the connection's "Values dropped" lines: all of them and those of reason.
QPair<qint64, qint64> droppedInLog(const QString &name, const QString &reason)
{
    static const QRegularExpression total(QStringLiteral("details=dropped=(\\d+)"));
    const QRegularExpression by_reason(QStringLiteral(" %1=(\\d+)").arg(reason));
    QPair<qint64, qint64> counts{0, 0};
    for (const QString &line : DriverTestKit::loggedLines(name)) {
        if (!line.contains(QStringLiteral("Values dropped")))
            continue;
        counts.first += total.match(line).captured(1).toLongLong();
        counts.second += by_reason.match(line).captured(1).toLongLong();
    }
    return counts;
}
// The test's destination: tag "t", and tag "u" for values of the peer.
ProtocolData destinationData()
{
    ProtocolData data;
    data.name = DriverTestKit::connectionName();
    data.type = TestProtocol::kType;
    for (const QString &name : {QStringLiteral("t"), QStringLiteral("u")}) {
        TagData tag;
        tag.name = name;
        data.SetTag(tag);
    }
    return data;
}

TestProtocol *createDestination(DriverTestKit &kit, const ProtocolData &data, const FlowLimits &limits)
{
    auto *destination = static_cast<TestProtocol *>(kit.create(TestProtocol::kType, data));
    if (destination) {
        QMetaObject::invokeMethod(destination, [destination, limits] { destination->setFlowLimits(limits); },
                                  Qt::BlockingQueuedConnection);
    }
    return destination;
}
} // namespace

class TestFlowLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<std::optional<QString>>();
        TestProtocol::registerType();
        DriverTestKit::prepareLogs();
    }

    void waitingValuesAreBoundedAndCounted_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("buffered");
        QTest::addColumn<bool>("stopWhileWaiting");
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("written");
        QTest::addColumn<QString>("reason");
        // The inbox takes 10 while the connection's thread is busy; the rest is dropped.
        QTest::newRow("inbox full") << true << false << false << 25 << 10 << "inbox_full";
        QTest::newRow("not connected, no buffer") << false << false << false << 7 << 0 << "not_connected";
        // Three kept in the disconnected buffer and replayed, the two oldest pushed out.
        QTest::newRow("buffer full") << false << true << false << 5 << 3 << "buffer_full";
        QTest::newRow("stopped with values waiting") << true << false << true << 8 << 0 << "stopped";
    }

    void waitingValuesAreBoundedAndCounted()
    {
        QFETCH(bool, connected);
        QFETCH(bool, buffered);
        QFETCH(bool, stopWhileWaiting);
        QFETCH(int, sent);
        QFETCH(int, written);
        QFETCH(QString, reason);

        DriverTestKit kit;
        ProtocolData data = destinationData();
        data.SetCustomValue(QStringLiteral("BufferWhileDisconnected"), buffered);
        data.SetCustomValue(QStringLiteral("BufferWhileDisconnectedSize"), 3);
        FlowLimits limits;
        limits.inboxValues = 10;
        limits.inboxHoldMark = 5;
        TestProtocol *destination = createDestination(kit, data, limits);
        QVERIFY(destination);
        if (connected)
            await(destination->Connect());

        // The connection's thread is busy while the values arrive (and, for a stop, stops
        // then, before it takes them).
        QSemaphore busy;
        QMetaObject::invokeMethod(
            destination,
            [&busy, destination, stopWhileWaiting] {
                busy.acquire();
                if (stopWhileWaiting)
                    destination->Stop();
            },
            Qt::QueuedConnection);
        for (int i = 0; i < sent; ++i)
            destination->PublishRouted(routed(i));
        QVERIFY(destination->isCongested());
        busy.release();
        if (buffered)
            await(destination->Connect());

        QTRY_COMPARE(destination->writes().size() + destination->droppedValueCount(), qint64(sent));
        const auto writes = destination->writes();
        QCOMPARE(writes.size(), written);
        for (qsizetype i = 1; i < writes.size(); ++i)
            QVERIFY(writes.at(i).second.toInt() > writes.at(i - 1).second.toInt());
        QVERIFY(!destination->isCongested());

        // One summary line at most a second, on disk within the log writer's two seconds.
        QTRY_COMPARE_WITH_TIMEOUT(droppedInLog(data.name, reason).first, qint64(sent - written), 15000);
        QCOMPARE(droppedInLog(data.name, reason).second, qint64(sent - written));
        // Each of these reasons is a loss: the lines are errors.
        for (const QString &line : DriverTestKit::loggedLines(data.name)) {
            if (line.contains(QStringLiteral("Values dropped")))
                QVERIFY2(line.contains(QStringLiteral("[LEVEL=ERROR] [ERROR] Values dropped (code=VALUES_DROPPED")),
                         qPrintable(line));
        }
    }

    // Values routed through a link script: the script's result keeps the place of the value
    // it was made from, so the values that wait behind the running script (one run at a
    // time here) are newer and are written too, in order; a stop gives up the runs it counts
    // as dropped, and none of them writes afterwards.
    void linkScriptRuns_data()
    {
        QTest::addColumn<bool>("stopWhileRunning");
        QTest::newRow("values wait behind the running script") << false;
        QTest::newRow("stopped while scripts run") << true;
    }

    void linkScriptRuns()
    {
        QFETCH(bool, stopWhileRunning);
        DriverTestKit kit;
        const ProtocolData data = destinationData();
        FlowLimits limits;
        limits.scriptRuns = stopWhileRunning ? 10 : 1;
        TestProtocol *destination = createDestination(kit, data, limits);
        QVERIFY(destination);
        await(destination->Connect());
        // Values of the peer on another tag: what arises from now on comes after the routed
        // values below (they arose first, in places 1 to 4).
        for (int i = 1; i <= 4; ++i)
            await(destination->simulateValue("u", QString::number(i)));

        for (int i = 1; i <= 3; ++i)
            destination->PublishRouted(routedThroughScript(i));
        if (!stopWhileRunning) {
            QTRY_COMPARE_WITH_TIMEOUT(destination->writes().size(), 3, 10000);
            const QList<QPair<QString, QString>> expected{{"t", "1"}, {"t", "2"}, {"t", "3"}};
            QCOMPARE(destination->writes(), expected);
            QCOMPARE(destination->droppedValueCount(), qint64(0));
            return;
        }
        // Queued behind the routed values: the three runs are queued, the first one runs.
        await(destination->Stop());
        QCOMPARE(destination->droppedValueCount(), qint64(3));
        // A value routed after a new connect runs on a runner that holds nothing older.
        await(destination->Connect());
        destination->PublishRouted(routedThroughScript(4));
        QTRY_COMPARE_WITH_TIMEOUT(destination->writes().size(), 1, 10000);
        QCOMPARE(destination->writes().constFirst().second, QString("4"));
        QTRY_COMPARE_WITH_TIMEOUT(droppedInLog(data.name, "stopped").second, qint64(3), 15000);
    }
};

QTEST_GUILESS_MAIN(TestFlowLimits)
#include "tst_flow_limits.moc"

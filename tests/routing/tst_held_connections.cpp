// Every connection type whose thread is held (as a statement its server keeps waiting holds
// an SQL connection's) while values are routed to it: the values its full inbox refuses are
// told in a "Values dropped" line while the hold lasts, at most once a minute per reason, and
// once the hold ends every value routed is counted exactly once. The types that refuse
// values on their own before the inbox (the SQL connection's write queue) have cases of
// their own. All cases run at once, each connection on its own thread.
#include <QSemaphore>
#include <QtTest>
#include <atomic>

#include "DriverTestKit.h"
#include "SqlDatabaseClient.h"
#include "TestSupport.h"

class TestHeldConnections : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<std::optional<QString>>();
        DriverTestKit::prepareLogs();
    }

    // All at once, each with its own thread held: one case per type, and one more for the
    // types that behave apart. refusedAs: the reason of the values refused while the thread
    // is held; queueLimit: the SQL connection's write queue (0: as it comes).
    void dropsToldWhileHeld()
    {
        struct Case
        {
            QString label;
            ProtocolType type = 0;
            QString refusedAs;
            int queueLimit = 0;
            std::unique_ptr<DriverTestKit> kit;
            QString name;
            QSemaphore release;
            std::atomic<bool> held{false};
            int routed = 0;

            QStringList toldWhileHeld() const
            {
                return DriverTestKit::loggedLines(name).filter("Values dropped").filter(refusedAs + "=").filter(
                    "thread_busy_ms=");
            }
            void route() { kit->connection->PublishRouted(DriverTestKit::routed("t", QString::number(++routed))); }
        };
        constexpr int kInbox = 5;
        std::vector<std::unique_ptr<Case>> cases;
        for (const ProtocolType type : ProtocolIf::Factories().keys()) {
            cases.push_back(std::make_unique<Case>());
            cases.back()->label = ProtocolIf::ProtocolTypeToString(type);
            cases.back()->type = type;
            cases.back()->refusedAs = "inbox_full";
        }
        QCOMPARE(cases.size(), size_t(11));
        cases.push_back(std::make_unique<Case>());
        cases.back()->label = "SQL_DATABASE, its write queue full first";
        cases.back()->type = 10;
        cases.back()->refusedAs = "peer_queue_full";
        cases.back()->queueLimit = 3;

        const auto releaseAll = qScopeGuard([&] {
            for (auto &each : cases)
                each->release.release();
        });
        for (auto &each : cases) {
            Case &c = *each;
            c.name = DriverTestKit::connectionName() + u'/' + c.label;
            ProtocolData data;
            data.name = c.name;
            data.type = c.type;
            TagData tag;
            tag.name = "t";
            data.SetTag(tag);
            c.kit = std::make_unique<DriverTestKit>();
            ProtocolBase *connection = c.kit->create(c.type, data);
            QVERIFY2(connection, qPrintable(c.label));
            FlowLimits limits;
            limits.inboxValues = kInbox;
            limits.inboxHoldMark = kInbox;
            const int queue_limit = c.queueLimit;
            QMetaObject::invokeMethod(
                connection,
                [connection, limits, queue_limit] {
                    connection->setFlowLimits(limits);
                    if (queue_limit > 0)
                        static_cast<SqlDatabaseClient *>(connection)->setQueueLimit(queue_limit);
                },
                Qt::BlockingQueuedConnection);
            QMetaObject::invokeMethod(
                connection,
                [&c] {
                    c.held = true;
                    c.release.acquire();
                },
                Qt::QueuedConnection);
        }
        for (auto &each : cases)
            QTRY_VERIFY2(each->held, qPrintable(each->label));
        // Routed to every held connection until each told its drops.
        const bool told = QTest::qWaitFor(
            [&] {
                bool all = true;
                for (auto &each : cases) {
                    each->route();
                    all = all && !each->toldWhileHeld().isEmpty();
                }
                return all;
            },
            60000);
        for (auto &each : cases)
            QVERIFY2(!each->toldWhileHeld().isEmpty() || told, qPrintable(each->label));
        for (auto &each : cases) {
            const Case &c = *each;
            QVERIFY2(DriverTestKit::droppedLogged(c.name, c.refusedAs) == DriverTestKit::droppedLogged(c.name),
                     qPrintable(c.label));
        }
        // Further drops while held wait for the owner, or a minute.
        for (auto &each : cases) {
            for (int i = 0; i < 10; ++i)
                each->route();
        }
        for (auto &each : cases)
            each->release.release();
        for (auto &each : cases)
            QTRY_VERIFY2(DriverTestKit::droppedLogged(each->name) == each->routed, qPrintable(each->label));
        // Markers logged after every count: once each is on disk, the counts are final.
        const QString marker = QStringLiteral("end of test marker");
        for (auto &each : cases)
            LogManager::instance().logError(each->name, QStringLiteral("TEST"), marker);
        for (auto &each : cases)
            QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::countLogged(each->name, marker), 1, 15000);
        for (auto &each : cases) {
            Case &c = *each;
            // What waited in the inbox meets a connection that is not connected.
            const qint64 taken = c.queueLimit > 0 ? c.queueLimit : kInbox;
            const QString counts = QStringLiteral("%1: routed %2, %3 %4, not_connected %5, in all %6")
                                       .arg(c.label)
                                       .arg(c.routed)
                                       .arg(c.refusedAs)
                                       .arg(DriverTestKit::droppedLogged(c.name, c.refusedAs))
                                       .arg(DriverTestKit::droppedLogged(c.name, "not_connected"))
                                       .arg(DriverTestKit::droppedLogged(c.name));
            QVERIFY2(DriverTestKit::droppedLogged(c.name) == c.routed, qPrintable(counts));
            QVERIFY2(DriverTestKit::droppedLogged(c.name, c.refusedAs) == c.routed - taken, qPrintable(counts));
            QVERIFY2(DriverTestKit::droppedLogged(c.name, "not_connected") == taken, qPrintable(counts));
            QVERIFY2(c.toldWhileHeld().size() == 1, qPrintable(c.label));
            if (c.queueLimit > 0)
                QTRY_COMPARE(static_cast<SqlDatabaseClient *>(c.kit->connection)->queuedValueCount(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestHeldConnections)
#include "tst_held_connections.moc"

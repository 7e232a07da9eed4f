// The SQL connection against servers that stop answering or lose a commit's answer, each a
// real private PostgreSQL or MariaDB server: a server stopped (SIGSTOP) while values flow is
// noticed within the silence bound and the connection lost as any other, and reconnected
// once it goes on; a stop while the server says nothing ends without it, the values of the
// statement under way counted as lost, or lost at most when it was cut at its commit; rows
// carry the time their value arrived, also after waiting in the buffer; and a server's notice
// quoting the password reaches neither the standard error nor the log. A session ended while
// its commit waits (PostgreSQL's synchronous replication to a standby that never comes,
// MariaDB's semi-synchronous wait for a replica, both after the server committed) is settled
// by looking for its rows: never stored twice, never counted as lost.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <mutex>
#include <thread>
#include <QTemporaryFile>
#include <QtTest>
#include <unistd.h>

#include "DetachedWork.h"
#include "DriverTestKit.h"
#include "MariaDbServer.h"
#include "PostgresServer.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "SqlConnectionCopy.h"
#include "SqlServerSet.h"
#include "SqlServerWitness.h"
#include "SqlSessionWatchdog.h"
#include "StderrCapture.h"
#include "TestSupport.h"

namespace {
constexpr ProtocolType kSql = 10;
const QString kPostgres = QStringLiteral("PostgreSQL");
const QString kMariaDb = QStringLiteral("MariaDB");

} // namespace

class TestSqlSilentServer : public QObject
{
    Q_OBJECT
    SqlServerSet servers;
    std::vector<std::unique_ptr<DriverTestKit>> kits;

    SqlTestServer &server() { return servers.current(); }

    static void addServerRows()
    {
        QTest::addColumn<QString>("serverName");
        for (const QString &name : {kPostgres, kMariaDb})
            QTest::newRow(qPrintable(name)) << name;
    }

    DriverTestKit &connectKit(const QStringList &tags, const QVariantMap &settings = {})
    {
        const ProtocolData data = server().connectionData(DriverTestKit::connectionName(), tags, settings);
        kits.push_back(std::make_unique<DriverTestKit>());
        DriverTestKit &kit = *kits.back();
        kit.create(kSql, data);
        ProtocolBase *connection = kit.connection;
        QMetaObject::invokeMethod(
            connection,
            [connection] {
                static_cast<SqlDatabaseClient *>(connection)->setHeavyRefreshInterval(600000);
                connection->setReconnectTiming(DriverTestKit::shortSeries());
            },
            Qt::BlockingQueuedConnection);
        kit.connection->Connect().waitForFinished();
        return kit;
    }

    QString tableOf(const QString &tag)
    {
        const QString quoted = server().quoted(SqlNaming::tagLogTableName(tag));
        return server().productName() == kPostgres ? "public." + quoted : quoted;
    }

    QStringList valuesOf(const QString &tag)
    {
        QStringList values;
        for (const QVariantList &row : server().query("SELECT value FROM " + tableOf(tag)))
            values << row.value(0).toString();
        return values;
    }

    // The server's id of the test's own session (the one server().query uses).
    QVariant ownSession()
    {
        return server()
            .query(server().productName() == kPostgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()")
            .value(0)
            .value(0);
    }

    // Ends every session of the test user but keep, from a session of the calling thread,
    // and returns once they are gone: as an administrator ends them, or a server restart.
    static void endOtherSessions(const SqlTestServer &server, const QVariant &keep)
    {
        static std::atomic<int> sessions{0};
        const QString name = QStringLiteral("ender_%1").arg(++sessions);
        {
            const QVariantMap settings = server.connectionSettings();
            QSqlDatabase db = QSqlDatabase::addDatabase(server.qtDriver(), name);
            db.setHostName(settings.value("Ip").toString());
            db.setPort(settings.value("Port").toInt());
            db.setDatabaseName(settings.value("Database").toString());
            db.setUserName(settings.value("User").toString());
            db.setPassword(settings.value("Pass").toString());
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            const bool postgres = server.productName() == kPostgres;
            const QString others = postgres
                ? "SELECT pid FROM pg_stat_activity WHERE usename = current_user AND backend_type = 'client backend' "
                  "AND pid <> pg_backend_pid() AND pid <> " + keep.toString()
                : "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + MariaDbServer::kUser
                      + "' AND ID <> CONNECTION_ID() AND ID <> " + keep.toString();
            QSqlQuery query(db);
            QVERIFY2(query.exec(others), qPrintable(query.lastError().text()));
            QStringList ids;
            while (query.next())
                ids << query.value(0).toString();
            QVERIFY(!ids.isEmpty());
            for (const QString &id : std::as_const(ids)) {
                QVERIFY(query.exec(QString(postgres ? "SELECT pg_terminate_backend(%1)" : "KILL CONNECTION %1").arg(id)));
            }
            QVERIFY(QTest::qWaitFor([&] { return query.exec(others) && !query.next(); }, 20000));
        }
        QSqlDatabase::removeDatabase(name);
    }

    // Every commit is held after the server made it durable, until releaseCommits(): by
    // PostgreSQL's synchronous replication to a standby that never comes (the connection's
    // session is opened again to read it), by MariaDB's semi-synchronous wait for a replica.
    void holdCommits(DriverTestKit &kit)
    {
        const bool postgres = server().productName() == kPostgres;
        QString error;
        const QStringList hold = postgres
            ? QStringList{"ALTER SYSTEM SET synchronous_standby_names = 'nobody'", "SELECT pg_reload_conf()"}
            : QStringList{"SET GLOBAL rpl_semi_sync_master_timeout = 600000",
                          "SET GLOBAL rpl_semi_sync_master_enabled = ON"};
        for (const QString &sql : hold)
            server().query(sql, &error);
        QCOMPARE(error, QString());
        if (postgres) {
            // A session reads the server's configuration when it starts.
            kit.connection->Disconnect().waitForFinished();
            kit.connection->Connect().waitForFinished();
            QTRY_COMPARE(kit.statuses, (QStringList{"Connected", "Disconnected(user)", "Connected"}));
        }
    }
    void releaseCommits()
    {
        QString error;
        const QStringList release = server().productName() == kPostgres
            ? QStringList{"ALTER SYSTEM RESET synchronous_standby_names", "SELECT pg_reload_conf()"}
            : QStringList{"SET GLOBAL rpl_semi_sync_master_enabled = OFF"};
        for (const QString &sql : release)
            server().query(sql, &error);
        QCOMPARE(error, QString());
    }

    static QStringList numbers(int from, int to)
    {
        QStringList values;
        for (int i = from; i <= to; ++i)
            values << QString::number(i);
        return values;
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        servers.add(kPostgres, std::make_shared<PostgresServer>());
        // A binary log, for the semi-synchronous wait that holds a commit, which the test user
        // may switch on.
        servers.add(kMariaDb, std::make_shared<MariaDbServer>(
                                  QStringList{"--log-bin", "--server-id=1"},
                                  QStringList{"GRANT SUPER ON *.* TO '" + MariaDbServer::kUser + "'@'127.0.0.1'"}));
    }

    void init()
    {
        if (!servers.contains(SqlServerSet::rowName()))
            QF_SKIP_PEER(servers.prepareRow());
        QCOMPARE(servers.prepareRow(), QString());
    }

    void cleanup()
    {
        kits.clear();
        servers.tidyRow();
    }

    void cleanupTestCase()
    {
        kits.clear();
        servers.clear();
    }

    // Values flow; the server stops answering. Within the silence bound the connection is
    // lost (one log line, "Disconnected" once); values routed meanwhile wait in the buffer
    // with the time they arrived; once the server goes on, the connection comes back and
    // stores every value once, in order, each stamped when it arrived.
    void silentServerIsLost_data() { addServerRows(); }
    void silentServerIsLost()
    {
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kit = connectKit({"flow"}, {{"BufferWhileDisconnected", true}, {"Timeout", 2000}});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        for (int i = 1; i <= 5; ++i)
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", QString::number(i), "plc::t1")));
        QVERIFY(server().pause());
        QElapsedTimer silent;
        silent.start();
        // The first meets the silent server and waits; the others wait behind it.
        QList<QFuture<bool>> waiting;
        for (int i = 6; i <= 8; ++i)
            waiting << kit.connection->Publish("flow", QString::number(i), "plc::t1");
        QTRY_VERIFY_WITH_TIMEOUT(kit.statuses.contains("Disconnected"), SqlSessionWatchdog::kSilenceBoundMs + 30000);
        qInfo("the silent server was noticed after %lld ms", silent.elapsed());
        for (QFuture<bool> &future : waiting)
            QVERIFY(TestSupport::await(future));
        // Values that arrive while the server is away, spread over time.
        QList<QPair<qint64, qint64>> windows;
        for (int i = 9; i <= 11; ++i) {
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", QString::number(i), "plc::t1")));
            windows.append({before, QDateTime::currentMSecsSinceEpoch()});
            QTest::qWait(300);
        }
        QVERIFY(server().resume());
        QTRY_VERIFY_WITH_TIMEOUT(kit.statuses.endsWith("Connected"), 60000);
        QTRY_COMPARE(valuesOf("flow"), numbers(1, 11));
        for (int i = 0; i < windows.size(); ++i) {
            const auto rows = server().query("SELECT timestamp_utc FROM " + tableOf("flow") + " WHERE value = '"
                                             + QString::number(9 + i) + "'");
            const qint64 stamp =
                QDateTime::fromString(rows.value(0).value(0).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
            QVERIFY2(stamp >= windows.at(i).first && stamp <= windows.at(i).second,
                     qPrintable(rows.value(0).value(0).toString()));
        }
        QCOMPARE(kit.statuses.count("Disconnected"), 1);
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::countLogged(name, "[ERROR] SQL database connection lost ("), 1);
        QCOMPARE(DriverTestKit::countLogged(name, "The server sent nothing for 15 s"), 1);
        QCOMPARE(DriverTestKit::droppedLogged(name), 0);
    }

    // A stop while the server says nothing ends without it: the statement under way is cut
    // soon after the stop was asked for, its values counted as lost at most, those behind it
    // as lost, and the connection's thread is free again.
    void stopWhileTheServerIsSilent_data() { addServerRows(); }
    void stopWhileTheServerIsSilent()
    {
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kit = connectKit({"flow"}, {{"Timeout", 2000}});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("flow", "1", "plc::t1")));
        QVERIFY(server().pause());
        QList<QFuture<bool>> waiting;
        for (int i = 2; i <= 6; ++i)
            waiting << kit.connection->Publish("flow", QString::number(i), "plc::t1");
        // The thread is in the server's silence once the first of them is being stored.
        auto *client = static_cast<SqlDatabaseClient *>(kit.connection);
        QTRY_VERIFY(client->queuedValueCount() == 5 && !waiting.first().isFinished());
        QElapsedTimer stopping;
        stopping.start();
        const QFuture<void> stopped = kit.connection->Stop();
        QTRY_VERIFY_WITH_TIMEOUT(stopped.isFinished(), 10000);
        qInfo("the stop ended %lld ms after it was asked for, the server still stopped", stopping.elapsed());
        for (QFuture<bool> &future : waiting)
            QVERIFY(TestSupport::await(future));
        QVERIFY(TestSupport::await(kit.connection->GetProperties()).name == name);
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        // A statement cut before its commit stored nothing (lost); one cut at its commit may
        // have (lost at most).
        QTRY_COMPARE(DriverTestKit::droppedLogged(name), 5);
        QCOMPARE(DriverTestKit::droppedLogged(name, "peer_lost") + DriverTestKit::droppedLogged(name, "unconfirmed_at_most"),
                 5);
        QCOMPARE(DriverTestKit::countLogged(name, "SQL database connection lost"), 0);
        // A statement cut at its commit may still be carried out by the server once it goes
        // on: what is stored besides the first was counted as lost at most, never as lost.
        QVERIFY(server().resume());
        const QStringList stored = valuesOf("flow");
        QCOMPARE(stored.value(0), QString("1"));
        QVERIFY2(stored.size() - 1 <= DriverTestKit::droppedLogged(name, "unconfirmed_at_most"),
                 qPrintable(stored.join(' ')));
    }

    // The session is ended while its commit waits, after the server committed: the loss is
    // told as it happens (never as a failed insert), the values are found on the new session
    // and not stored again (one line says so); the next values are stored once each. Rows: a
    // lone text, a lone number (with its count: on MariaDB committed in a transaction of its
    // own), and a batch of values in one transaction.
    void commitWhoseAnswerWasLost_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QStringList>("held");
        for (const QString &name : {kPostgres, kMariaDb}) {
            QTest::addRow("%s, a lone text", qPrintable(name)) << name << QStringList{"b"};
            QTest::addRow("%s, a lone number", qPrintable(name)) << name << QStringList{"2"};
            QTest::addRow("%s, a batch", qPrintable(name)) << name << QStringList{"b", "2", "c"};
        }
    }
    void commitWhoseAnswerWasLost()
    {
        QFETCH(QStringList, held);
        const bool postgres = server().productName() == kPostgres;
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kit = connectKit({"flow"});
        auto *client = static_cast<SqlDatabaseClient *>(kit.connection);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        // A number first: its table and its statistics row are made before the hold.
        QVERIFY(TestSupport::await(kit.connection->Publish("flow", "1", "plc::t1")));
        holdCommits(kit);
        auto released = qScopeGuard([&] { releaseCommits(); });
        QList<QFuture<bool>> publishes;
        {
            // Held, the thread takes every value in before it flushes: one transaction.
            QSemaphore hold_thread;
            QMetaObject::invokeMethod(client, [&hold_thread] { hold_thread.acquire(); }, Qt::QueuedConnection);
            for (const QString &value : std::as_const(held))
                publishes << kit.connection->Publish("flow", value, "plc::t1");
            hold_thread.release();
        }
        const QString waiting = postgres
            ? "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
            : "SELECT id FROM information_schema.processlist WHERE state LIKE '%semi-sync%'";
        QTRY_VERIFY_WITH_TIMEOUT(!server().query(waiting).isEmpty(), 20000);
        const QString session = server().query(waiting).value(0).value(0).toString();
        // Ended before the hold is released: a release would let the commit answer.
        QString error;
        server().query(QString(postgres ? "SELECT pg_terminate_backend(%1)" : "KILL CONNECTION %1").arg(session), &error);
        QCOMPARE(error, QString());
        released.dismiss();
        releaseCommits();
        for (QFuture<bool> &future : publishes)
            QVERIFY(TestSupport::await(future));
        for (const char *value : {"d", "e"})
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", value, "plc::t1")));
        const QStringList stored = QStringList{"1"} + held + QStringList{"d", "e"};
        QTRY_COMPARE(valuesOf("flow"), stored);
        QStringList taken;
        for (const QString &value : stored)
            taken << "flow=" + value;
        QTRY_COMPARE(kit.values, taken);
        QCOMPARE(kit.statuses.filter(QRegularExpression("^Disconnected$")), QStringList());
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::droppedLogged(name), 0);
        QCOMPARE(DriverTestKit::countLogged(name, "SQL database connection lost"), 0);
        QCOMPARE(DriverTestKit::countLogged(name, "Failed to insert value into SQL table"), 0);
        QCOMPARE(DriverTestKit::countLogged(name, "[INFO] SQL commit lost its answer: its values are looked for ("), 1);
        QCOMPARE(DriverTestKit::countLogged(name, QString("[INFO] SQL commit that lost its answer found stored "
                                                          "(details=values=%1)").arg(held.size())),
                 1);
        QCOMPARE(DriverTestKit::countLogged(name, "SQL commit that lost its answer"), 1);
    }

    // A commit the server holds (a synchronous standby, a semi-synchronous replica that
    // never comes) while values keep being routed here: the connection's thread waits, its
    // inbox fills. While the hold lasts the wait is told with what the server says it does,
    // and the values dropped at the full inbox are told; once it ends every value routed is
    // stored or was counted, and nothing is left counted as waiting.
    void heldCommitIsTold_data() { addServerRows(); }
    void heldCommitIsTold()
    {
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kit = connectKit({"flow"});
        auto *client = static_cast<SqlDatabaseClient *>(kit.connection);
        FlowLimits limits;
        limits.inboxValues = 20;
        limits.inboxHoldMark = 10;
        QMetaObject::invokeMethod(client, [client, limits] { client->setFlowLimits(limits); },
                                  Qt::BlockingQueuedConnection);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("flow", "0", "plc::t1")));
        holdCommits(kit);
        auto released = qScopeGuard([&] { releaseCommits(); });
        int routed = 0;
        const auto route = [&] {
            kit.connection->PublishRouted(DriverTestKit::routed("flow", QString::number(++routed), "plc", "t1"));
        };
        const QString told = "SQL values wait longer than 5 s to be stored";
        const QString words = "server: the server holds its commit until a standby confirms it";
        // Both told while the commit is held (the thread can tell nothing meanwhile).
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         route();
                         const QStringList lines = DriverTestKit::loggedLines(name);
                         const QStringList drops = lines.filter("Values dropped").filter("inbox_full=");
                         return !lines.filter(told).filter(words).isEmpty()
                             && !drops.filter("thread_busy_ms=").isEmpty();
                     },
                     60000),
                 qPrintable(DriverTestKit::loggedLines(name).join('\n')));
        QVERIFY(client->queuedValueCount() > 0);
        released.dismiss();
        releaseCommits();
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QTRY_COMPARE_WITH_TIMEOUT(client->queuedValueCount(), 0, 30000);
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        const qint64 dropped = DriverTestKit::droppedLogged(name, "inbox_full");
        QCOMPARE(DriverTestKit::droppedLogged(name), dropped);
        QTRY_COMPARE(server().query("SELECT count(*) FROM " + tableOf("flow")).value(0).value(0).toLongLong(),
                     1 + routed - dropped);
        QCOMPARE(DriverTestKit::countLogged(name, told), 1);
        QCOMPARE(DriverTestKit::countLogged(name, "SQL database connection lost"), 0);
        QCOMPARE(kit.statuses.filter(QRegularExpression("^Disconnected$")), QStringList());
    }

    // The session ends right after a commit has answered, before the next statement: what
    // the commit stored is stored (taken and passed on), never stored again and never counted
    // as lost, whether values go on (the buffer on) or a stop follows at once. Rows: a batch
    // of values in one transaction, and a lone value committed with its count.
    void sessionEndedRightAfterACommit_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<bool>("batch");
        QTest::addColumn<bool>("atStop");
        for (const QString &name : {kPostgres, kMariaDb}) {
            for (const bool batch : {true, false}) {
                for (const bool at_stop : {false, true}) {
                    QTest::addRow("%s, %s, %s", qPrintable(name), batch ? "a batch" : "a lone value",
                                  at_stop ? "a stop follows" : "values go on")
                        << name << batch << at_stop;
                }
            }
        }
    }
    void sessionEndedRightAfterACommit()
    {
        QFETCH(bool, batch);
        QFETCH(bool, atStop);
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kit = connectKit({"flow"}, {{"BufferWhileDisconnected", true}});
        auto *client = static_cast<SqlDatabaseClient *>(kit.connection);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("flow", "1", "plc::t1")));
        const QVariant keep = ownSession();
        SqlTestServer &ended = server();
        std::atomic<bool> armed{true};
        std::atomic<bool> sessionEnded{false};
        QFuture<void> stopped;
        QMetaObject::invokeMethod(
            client,
            [&] {
                client->setCommitSeam([&] {
                    if (!armed.exchange(false))
                        return;
                    endOtherSessions(ended, keep);
                    sessionEnded = true;
                    // Asked from another thread, as a termination signal would: it follows
                    // this flush.
                    if (atStop)
                        std::thread([&] { stopped = kit.connection->Stop(); }).join();
                });
            },
            Qt::BlockingQueuedConnection);
        const int last = batch ? 6 : 2;
        QList<QFuture<bool>> publishes;
        {
            // Held, the thread takes every value in before it flushes: one transaction.
            QSemaphore hold;
            QMetaObject::invokeMethod(client, [&hold] { hold.acquire(); }, Qt::QueuedConnection);
            for (int i = 2; i <= last; ++i)
                publishes << kit.connection->Publish("flow", QString::number(i), "plc::t1");
            hold.release();
        }
        QTRY_VERIFY_WITH_TIMEOUT(sessionEnded, 30000);
        for (QFuture<bool> &future : publishes)
            QTRY_VERIFY(future.isFinished());
        QStringList expected = numbers(1, last);
        if (atStop) {
            QTRY_VERIFY_WITH_TIMEOUT(stopped.isFinished(), 10000);
        } else {
            // The next value meets the ended session and is stored on a new one.
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", "7", "plc::t1")));
            expected << "7";
        }
        QTRY_COMPARE(valuesOf("flow"), expected);
        QTRY_COMPARE(kit.values.size(), expected.size());
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::droppedLogged(name), 0);
        QCOMPARE(kit.statuses.filter(QRegularExpression("^Disconnected$")), QStringList());
        QMetaObject::invokeMethod(client, [client] { client->setCommitSeam({}); }, Qt::BlockingQueuedConnection);
    }

    // A statement the server works on longer than the silence bound (a trigger that takes
    // 18 s before the row is in): the session is not cut, the value is stored once, and the
    // connection stays up.
    void busyServerKeepsTheSession_data() { addServerRows(); }
    void busyServerKeepsTheSession()
    {
        const bool postgres = server().productName() == kPostgres;
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kit = connectKit({"slow"});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("slow", "a", "plc::t1")));
        QString error;
        const QStringList slow = postgres
            ? QStringList{"CREATE OR REPLACE FUNCTION public.qf_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                          "PERFORM pg_sleep(18); RETURN NEW; END $$",
                          "CREATE TRIGGER qf_slowed BEFORE INSERT ON " + tableOf("slow")
                              + " FOR EACH ROW EXECUTE FUNCTION public.qf_slow()"}
            : QStringList{"CREATE TRIGGER qf_slowed BEFORE INSERT ON " + tableOf("slow")
                          + " FOR EACH ROW SET @qf_slept = SLEEP(18)"};
        for (const QString &sql : slow)
            server().query(sql, &error);
        QCOMPARE(error, QString());
        QElapsedTimer stored;
        stored.start();
        QVERIFY(TestSupport::await(kit.connection->Publish("slow", "b", "plc::t1")));
        qInfo("the slow statement was stored after %lld ms", stored.elapsed());
        QTRY_COMPARE(valuesOf("slow"), (QStringList{"a", "b"}));
        QTRY_COMPARE(kit.values, (QStringList{"slow=a", "slow=b"}));
        QCOMPARE(kit.statuses, QStringList{"Connected"});
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::countLogged(name, "The server sent nothing"), 0);
        QCOMPARE(DriverTestKit::droppedLogged(name), 0);
    }

    // The witness reads the server's activity view: a session that runs a statement (a
    // sleep) works on it, the test's own idle session does not, a session that ended is not
    // there; a witness dropped before its question is answered tells no one.
    void witnessReadsTheActivityView_data() { addServerRows(); }
    void witnessReadsTheActivityView()
    {
        const bool postgres = server().productName() == kPostgres;
        const QVariantMap settings = server().connectionSettings();
        const SqlConnectionCopy copy{server().qtDriver(),           settings.value("Ip").toString(),
                                     settings.value("Port").toInt(), settings.value("Database").toString(),
                                     settings.value("User").toString(), settings.value("Pass").toString(),
                                     QString()};
        // A session of its own that sleeps 8 s, on a thread of its own.
        std::atomic<qint64> sleeping{0};
        std::thread sleeper([&] {
            const QString connection = QStringLiteral("sleeper");
            {
                copy.add(connection);
                QSqlDatabase db = QSqlDatabase::database(connection, false);
                if (db.open()) {
                    QSqlQuery query(db);
                    if (query.exec(postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()") && query.next())
                        sleeping = query.value(0).toLongLong();
                    query.exec(postgres ? "SELECT pg_sleep(8)" : "SELECT SLEEP(8)");
                }
            }
            QSqlDatabase::removeDatabase(connection);
        });
        auto joined = qScopeGuard([&sleeper] { sleeper.join(); });
        QTRY_VERIFY(sleeping > 0);
        std::mutex mutex;
        QList<SqlServerWitness::Word> words;
        const auto hear = [&](const SqlServerWitness::Word &word) {
            std::lock_guard lock(mutex);
            words << word;
        };
        const auto heard = [&] {
            std::lock_guard lock(mutex);
            return words;
        };
        {
            SqlServerWitness witness(copy, QVariant(sleeping.load()), hear);
            witness.ask();
            QTRY_COMPARE(heard().size(), 1);
            QCOMPARE(heard().first().state, SqlServerWitness::State::Working);
            QCOMPARE(heard().first().detail, postgres ? QString("Timeout: PgSleep") : QString("Query: User sleep"));
            const SqlSessionWatchdog::Clock::time_point first = witness.lastWorking();
            QVERIFY(first > SqlSessionWatchdog::Clock::time_point());
            // Asked again once its question is answered, it asks again.
            witness.ask();
            QTRY_COMPARE(heard().size(), 2);
            QCOMPARE(heard().last().state, SqlServerWitness::State::Working);
            QVERIFY(witness.lastWorking() > first);
        }
        {
            SqlServerWitness witness(copy, ownSession(), hear);
            witness.ask();
            QTRY_COMPARE(heard().size(), 3);
            QCOMPARE(heard().last().state, SqlServerWitness::State::NotWorking);
            QCOMPARE(witness.lastWorking(), SqlSessionWatchdog::Clock::time_point());
        }
        sleeper.join();
        joined.dismiss();
        QTRY_VERIFY(server().query(QString(postgres ? "SELECT count(*) FROM pg_stat_activity WHERE pid = %1"
                                                    : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = %1")
                                       .arg(sleeping.load()))
                        .value(0)
                        .value(0)
                        .toInt()
                    == 0);
        {
            SqlServerWitness witness(copy, QVariant(sleeping.load()), hear);
            witness.ask();
            QTRY_COMPARE(heard().size(), 4);
            QCOMPARE(heard().last().state, SqlServerWitness::State::Gone);
        }
        {
            SqlServerWitness witness(copy, ownSession(), hear);
            witness.ask();
        }
        QVERIFY(DetachedWork::finish(QDeadlineTimer(30000)));
        QCOMPARE(heard().size(), 4);
    }

    // A question of the witness that gets no answer ends within its bound and gives no word:
    // asked of a server stopped before the question (its open is bounded), or of a server
    // that keeps the question waiting once it is open (new sessions of the user find a view
    // of the activity view first, which waits for a table another session holds locked: the
    // question's own watchdog cuts it); a witness dropped while its question waits cuts it at
    // once (its bound here is ten minutes).
    void witnessQuestionsAreBounded_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QString>("silence");
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<bool>("dropped");
        for (const QString &name : {kPostgres, kMariaDb})
            QTest::addRow("%s, stopped", qPrintable(name)) << name << "stopped" << 2000 << false;
        QTest::addRow("%s, the view locked", qPrintable(kPostgres)) << kPostgres << "locked" << 1000 << false;
        QTest::addRow("%s, the view locked, the witness dropped", qPrintable(kPostgres))
            << kPostgres << "locked" << 600000 << true;
    }
    void witnessQuestionsAreBounded()
    {
        QFETCH(QString, silence);
        QFETCH(int, boundMs);
        QFETCH(bool, dropped);
        const QVariantMap settings = server().connectionSettings();
        const SqlConnectionCopy copy{server().qtDriver(),           settings.value("Ip").toString(),
                                     settings.value("Port").toInt(), settings.value("Database").toString(),
                                     settings.value("User").toString(), settings.value("Pass").toString(),
                                     QString()};
        const QVariant session = ownSession();
        QString error;
        const auto released = qScopeGuard([&] {
            server().resume();
            if (silence != "locked")
                return;
            for (const QString &sql : QStringList{"COMMIT", "DROP VIEW public.pg_stat_activity",
                                                  "DROP TABLE public.held",
                                                  "ALTER ROLE " + PostgresServer::kUser + " RESET search_path"})
                server().query(sql);
        });
        if (silence == "locked") {
            for (const QString &sql :
                 QStringList{"CREATE TABLE public.held (x integer)",
                  "CREATE VIEW public.pg_stat_activity AS SELECT a.* FROM pg_catalog.pg_stat_activity a, public.held",
                  "ALTER ROLE " + PostgresServer::kUser + " SET search_path = public, pg_catalog", "BEGIN",
                  "LOCK TABLE public.held IN ACCESS EXCLUSIVE MODE"}) {
                server().query(sql, &error);
                QCOMPARE(error, QString());
            }
        } else {
            QVERIFY(server().pause());
        }
        std::atomic<int> heard{0};
        auto witness = std::make_unique<SqlServerWitness>(
            copy, session, [&heard](const SqlServerWitness::Word &) { ++heard; }, boundMs);
        QElapsedTimer asked;
        asked.start();
        witness->ask();
        if (dropped) {
            // The question waits for the lock before it is dropped.
            QTRY_VERIFY_WITH_TIMEOUT(
                server().query("SELECT count(*) FROM pg_locks WHERE NOT granted").value(0).value(0).toInt() > 0, 30000);
            witness.reset();
        }
        QVERIFY(DetachedWork::finish(QDeadlineTimer(60000)));
        const qint64 endedAfterMs = asked.elapsed();
        qInfo("the question ended %lld ms after it was asked", endedAfterMs);
        // Cut by its own bound, well before the bound of the session it asks about.
        if (!dropped)
            QVERIFY2(endedAfterMs < SqlSessionWatchdog::kSilenceBoundMs, qPrintable(QString::number(endedAfterMs)));
        QCOMPARE(heard.load(), 0);
        if (witness)
            QCOMPARE(witness->lastWorking(), SqlSessionWatchdog::Clock::time_point());
    }

    // A server notice that quotes the password (a trigger's RAISE NOTICE) is a debug line of
    // its own category, redacted; nothing of it reaches the standard error or the log, and
    // a reopen of a session the server ended prints nothing.
    void noticeQuotingThePassword_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::newRow(qPrintable(kPostgres)) << kPostgres;
    }
    void noticeQuotingThePassword()
    {
        const QString name = DriverTestKit::connectionName();
        const QString password = server().connectionSettings().value("Pass").toString();
        QLoggingCategory::setFilterRules(QStringLiteral("quenderfall.sql.notice.debug=true"));
        auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        DriverTestKit &kit = connectKit({"noisy"});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("noisy", "1", "plc::t1")));
        QString error;
        server().query("CREATE OR REPLACE FUNCTION public.qf_tell() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "RAISE NOTICE 'your password is %', '" + password + "'; RETURN NEW; END $$",
                       &error);
        server().query("CREATE TRIGGER qf_told BEFORE INSERT ON " + tableOf("noisy")
                           + " FOR EACH ROW EXECUTE FUNCTION public.qf_tell()",
                       &error);
        QCOMPARE(error, QString());
        StderrCapture capture;
        for (int i = 2; i <= 3; ++i)
            QVERIFY(TestSupport::await(kit.connection->Publish("noisy", QString::number(i), "plc::t1")));
        // The server ends the session: the next value reopens it.
        server().query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                       "AND pid <> pg_backend_pid()",
                       &error);
        QVERIFY(TestSupport::await(kit.connection->Publish("noisy", "4", "plc::t1")));
        QTRY_COMPARE(valuesOf("noisy"), numbers(1, 4));
        const QByteArray printed = capture.release();
        QVERIFY2(!printed.contains(password.toUtf8()), printed.constData());
        QVERIFY2(!printed.contains("NOTICE:") && !printed.contains("Unable to free statement"), printed.constData());
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::countLogged(name, password), 0);
        QCOMPARE(DriverTestKit::countLogged(name, "your password is"), 0);
        QCOMPARE(kit.statuses, QStringList{"Connected"});
    }
};

QTEST_GUILESS_MAIN(TestSqlSilentServer)
#include "tst_sql_silent_server.moc"

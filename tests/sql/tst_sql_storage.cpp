// The SQL storage under load and awkward input, each case against a private PostgreSQL
// server, a private MariaDB server and a MariaDB server that folds table names to lower
// case and whose database defaults to latin1: numbers that are not finite, tag names that
// PostgreSQL's catalogue, Qt's table list or the 63-byte identifier limit would catch, two
// connections on two threads storing the same tags at once, a server restart in the middle
// of a stream of values, a server that hangs when the connection connects, and bursts
// written together (group commit): order, a bad value inside a batch, and a restart in the
// middle of a burst; a server that goes away for longer (a lost connection, with and without
// the disconnected buffer), and sessions the server ends while it stays up.
#include <QSemaphore>
#include <QSqlDatabase>
#include <QtTest>

#include "CuttingProxy.h"
#include "DriverTestKit.h"
#include "MariaDbServer.h"
#include "PostgresServer.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "SqlServerSet.h"
#include "TestSupport.h"

namespace {
constexpr ProtocolType kSql = 10;
const QString kPostgres = QStringLiteral("PostgreSQL");
const QString kMariaDb = QStringLiteral("MariaDB");
const QString kMariaDbFolded = QStringLiteral("MariaDB, lower-case table names, latin1 default");
} // namespace

class TestSqlStorage : public QObject
{
    Q_OBJECT
    SqlServerSet servers;
    std::vector<std::unique_ptr<DriverTestKit>> kits;

    // The server of the current row (rows are named after their server).
    SqlTestServer &server() { return servers.current(); }

    static void addServerRows()
    {
        QTest::addColumn<QString>("serverName");
        for (const QString &name : {kPostgres, kMariaDb, kMariaDbFolded})
            QTest::newRow(qPrintable(name)) << name;
    }

    // A connected SQL connection on a worker thread of its own, with the given tags and the
    // median and deviation refreshed refresh_ms after a batch's first value.
    DriverTestKit &connectKit(const QStringList &tags, const QString &name_suffix = QString(), int refresh_ms = 100,
                              const QVariantMap &settings = {})
    {
        const ProtocolData data =
            server().connectionData(DriverTestKit::connectionName() + name_suffix, tags, settings);
        kits.push_back(std::make_unique<DriverTestKit>());
        DriverTestKit &kit = *kits.back();
        kit.create(kSql, data);
        auto *client = static_cast<SqlDatabaseClient *>(kit.connection);
        QMetaObject::invokeMethod(client, [client, refresh_ms] { client->setHeavyRefreshInterval(refresh_ms); },
                                  Qt::BlockingQueuedConnection);
        kit.connection->Connect().waitForFinished();
        return kit;
    }

    // A tag's table for the test's own SQL, qualified on PostgreSQL, whose catalogue comes
    // first in the search path and holds tables such as "pg_class".
    QString tableOf(const QString &tag)
    {
        const QString quoted = server().quoted(SqlNaming::tagLogTableName(tag));
        return server().connectionSettings().value("DbType") == kPostgres ? "public." + quoted : quoted;
    }

    QList<QVariantList> rowsOf(const QString &tag, const QString &columns = "value, value_type")
    {
        return server().query("SELECT " + columns + " FROM " + tableOf(tag));
    }

    // sample_count, sum_value, max_value, min_value, median_value, standard_deviation
    QVariantList statsOf(const QString &tag)
    {
        const auto rows = server().query("SELECT sample_count, sum_value, max_value, min_value, median_value, "
                                         "standard_deviation FROM tag_metadata WHERE tag_table = '"
                                         + SqlNaming::tagLogTableName(tag).replace("'", "''") + "'");
        return rows.isEmpty() ? QVariantList() : rows.first();
    }

    // Ends every session of the server but the test's own, and waits until they are gone.
    void endSessions()
    {
        QString error;
        if (server().productName() == kPostgres) {
            server().query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE backend_type = "
                           "'client backend' AND pid <> pg_backend_pid()",
                           &error);
            QCOMPARE(error, QString());
            return;
        }
        const QString others = "FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND user = '"
            + MariaDbServer::kUser + "'";
        for (const QVariantList &row : server().query("SELECT id " + others, &error))
            server().query("KILL " + row.value(0).toString());
        QCOMPARE(error, QString());
        QTRY_COMPARE(server().query("SELECT COUNT(*) " + others).value(0).value(0).toInt(), 0);
    }

    // Errors each connection logged in this test (the marker not counted).
    int loggedErrors(const QString &name_suffix = QString())
    {
        const QString name = DriverTestKit::connectionName() + name_suffix;
        if (!DriverTestKit::waitForLogMarker(name))
            return -1;
        for (const QString &line : DriverTestKit::loggedLines(name)) {
            if (line.contains("[LEVEL=ERROR]") && !line.contains("end of test marker"))
                qWarning("%s", qPrintable(line));
        }
        return DriverTestKit::countLogged(name, "[LEVEL=ERROR]") - 1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        servers.add(kPostgres, std::make_shared<PostgresServer>());
        servers.add(kMariaDb, std::make_shared<MariaDbServer>());
        servers.add(kMariaDbFolded, std::make_shared<MariaDbServer>(QStringList{
                                            "--lower-case-table-names=1", "--character-set-server=latin1",
                                            "--collation-server=latin1_swedish_ci"}));
        if (servers.contains(kMariaDbFolded)) {
            QString error;
            servers.value(kMariaDbFolded)
                ->query("ALTER DATABASE " + MariaDbServer::kDatabase + " CHARACTER SET latin1 COLLATE latin1_swedish_ci",
                        &error);
            QCOMPARE(error, QString());
        }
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

    // "nan", "inf" and numbers beyond the double range are stored as text and counted
    // nowhere; rows of an older program that typed them as numbers are left out when a
    // statistics row is seeded.
    void nonFiniteValues_data() { addServerRows(); }
    void nonFiniteValues()
    {
        DriverTestKit &kit = connectKit({"flow", "older"});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        const QStringList values = {"2", "nan", "inf", "-inf", "NaN", "-Infinity", "1e999", "3"};
        for (const QString &v : values)
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", v, "plc::t1")));
        QCOMPARE(rowsOf("flow"), (QList<QVariantList>{{"2", "integer"}, {"nan", "string"}, {"inf", "string"},
                                                     {"-inf", "string"}, {"NaN", "string"}, {"-Infinity", "string"},
                                                     {"1e999", "string"}, {"3", "integer"}}));
        QCOMPARE(statsOf("flow").mid(0, 4), (QVariantList{2, 5.0, 3.0, 2.0}));
        QTRY_COMPARE(statsOf("flow").mid(4), (QVariantList{2.5, 0.5}));

        QVERIFY(TestSupport::await(kit.connection->Publish("older", "text", "plc::t1")));
        const QString table = tableOf("older");
        for (const char *row : {"'nan','float'", "'inf','float'", "'4','integer'"}) {
            QString error;
            server().query("INSERT INTO " + table + " VALUES ('x','y','t'," + row + ")", &error);
            QCOMPARE(error, QString());
        }
        QVERIFY(TestSupport::await(kit.connection->Publish("older", "6", "plc::t1")));
        QCOMPARE(statsOf("older").mid(0, 4), (QVariantList{2, 10.0, 6.0, 4.0}));
        QCOMPARE(loggedErrors(), 0);
    }

    // Every value of these tags lands in the tag's own table, named as the tag: names like
    // PostgreSQL's catalogue tables, names with dots, quotes, blanks and SQL punctuation,
    // names that differ only in letter case; names that differ only after the 63rd byte get
    // tables of their own.
    void awkwardNames_data() { addServerRows(); }
    void awkwardNames()
    {
        const QString cyrillic = QString(32, QChar(0x0416));
        const QStringList tags = {"pg_class",         "PG_proc",  "Inverter power",           "Inv",
                                  "Tank.Level",       "a;b--c",   "it's \"q\" `b`",        "température (°C)",
                                  "Température ✓",    cyrillic + QChar(0x0430), cyrillic + QChar(0x0431)};
        DriverTestKit &kit = connectKit(tags);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        for (int i = 1; i <= 3; ++i) {
            for (const QString &tag : tags)
                QVERIFY(TestSupport::await(kit.connection->Publish(tag, QString::number(i), "plc::t1")));
        }
        QSet<QString> names;
        for (const QString &tag : tags) {
            const QString table = SqlNaming::tagLogTableName(tag);
            QVERIFY2(table.toUtf8().size() <= 63, qPrintable(table));
            if (tag.toUtf8().size() <= 63)
                QCOMPARE(table, tag);
            names.insert(table.toLower());
            QCOMPARE(rowsOf(tag, "value"), (QList<QVariantList>{{"1"}, {"2"}, {"3"}}));
            QCOMPARE(statsOf(tag).mid(0, 4), (QVariantList{3, 6.0, 3.0, 1.0}));
        }
        QCOMPARE(names.size(), tags.size());
        QCOMPARE(server().tables().size(), tags.size() + 1);
        if (server().connectionSettings().value("DbType") == kPostgres) {
            QCOMPARE(server().query("SELECT count(*) FROM pg_tables WHERE tablename ILIKE 'pg\\_%' AND schemaname "
                                    "= current_schema()"),
                     (QList<QVariantList>{{2}}));
        }
        QCOMPARE(loggedErrors(), 0);
    }

    // Two connections on two worker threads store the same tags at the same time, from the
    // first value on (tables and statistics rows created concurrently): every row is kept
    // and the statistics count every value once.
    void concurrentConnections_data() { addServerRows(); }
    void concurrentConnections()
    {
        const QStringList tags = {"shared_a", "Shared B", "pg_shared"};
        DriverTestKit &first = connectKit(tags, "/1");
        DriverTestKit &second = connectKit(tags, "/2");
        QTRY_VERIFY(first.statuses.contains("Connected") && second.statuses.contains("Connected"));
        const int per_connection = 60;
        QList<QFuture<bool>> futures;
        for (int i = 1; i <= per_connection; ++i) {
            for (const QString &tag : tags) {
                futures << first.connection->Publish(tag, QString::number(i), "one::t");
                futures << second.connection->Publish(tag, QString::number(1000 + i), "two::t");
            }
        }
        for (QFuture<bool> &future : futures)
            QVERIFY(TestSupport::await(future));
        const double sum = per_connection * (per_connection + 1) / 2.0 * 2 + 1000.0 * per_connection;
        for (const QString &tag : tags) {
            QCOMPARE(rowsOf(tag, "value").size(), 2 * per_connection);
            QCOMPARE(statsOf(tag).mid(0, 4), (QVariantList{2 * per_connection, sum, 1060.0, 1.0}));
        }
        QCOMPARE(loggedErrors("/1"), 0);
        QCOMPARE(loggedErrors("/2"), 0);
    }

    // The server restarts between two values of a stream: the next value reaches it on a
    // new session, with no status change, no user action and nothing lost.
    void serverRestart_data() { addServerRows(); }
    void serverRestart()
    {
        // No statistics refresh falls into the restart.
        DriverTestKit &kit = connectKit({"flow", "state"}, QString(), 600000);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        for (int i = 1; i <= 10; ++i) {
            if (i == 6)
                QCOMPARE(server().restart(), QString());
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", QString::number(i), "plc::t1")));
            QVERIFY(TestSupport::await(kit.connection->Publish("state", "s" + QString::number(i), "plc::t1")));
        }
        QCOMPARE(rowsOf("flow", "value").size(), 10);
        QCOMPARE(rowsOf("state", "value").last(), QVariantList{"s10"});
        QCOMPARE(statsOf("flow").mid(0, 4), (QVariantList{10, 55.0, 10.0, 1.0}));
        QCOMPARE(kit.properties().GetTag("flow").value, QString("10"));
        QCOMPARE(kit.statuses, QStringList{"Connected"});
        QCOMPARE(loggedErrors(), 0);
    }

    // A server that hangs (SIGSTOP) takes the connection and says nothing. A connect attempt
    // then holds nothing up: the connection's thread answers at once, and a stop during the
    // attempt ends at once. The attempt fails after the connect time-out, as "Error" with its
    // line and the cause for the user; once the server goes on, a connect succeeds.
    void hungServerAtConnect_data()
    {
        QTest::addColumn<QString>("serverName");
        for (const QString &name : {kPostgres, kMariaDb})
            QTest::newRow(qPrintable(name)) << name;
    }
    void hungServerAtConnect()
    {
        const QString name = DriverTestKit::connectionName();
        const auto kitFor = [this](const ProtocolData &data) -> DriverTestKit & {
            kits.push_back(std::make_unique<DriverTestKit>());
            kits.back()->create(kSql, data);
            return *kits.back();
        };
        QVERIFY(server().pause());
        auto going_on = qScopeGuard([this] { server().resume(); });

        // The driver alone would wait its connect time-out, a minute, on the thread.
        DriverTestKit &waiting = kitFor(server().connectionData(name + "/waiting", {"t"}, {{"Timeout", 60000}}));
        waiting.connection->Connect();
        // Both are queued behind the connect.
        const QFuture<ProtocolData> asked = waiting.connection->GetProperties();
        const QFuture<void> stopped = waiting.connection->Stop();
        QTRY_VERIFY_WITH_TIMEOUT(asked.isFinished(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(stopped.isFinished(), 10000);
        QTRY_COMPARE(waiting.statuses, QStringList{"Disconnected(user)"});

        DriverTestKit &failing = kitFor(server().connectionData(name + "/failing", {"t"}, {{"Timeout", 2000}}));
        failing.connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(failing.statuses, QStringList{"Error"}, 30000);
        const QString shown = failing.properties().customData.value("LastConnectionError").toString();
        QVERIFY2(shown.startsWith("Could not connect to the " + server().productName() + " database")
                     && shown.contains("the server took the connection and sent nothing within 2000 ms"),
                 qPrintable(shown));
        QVERIFY(DriverTestKit::waitForLogMarker(name + "/failing"));
        QCOMPARE(DriverTestKit::countLogged(name + "/failing", "[ERROR] Failed to connect SQL database (details=dbType="
                                                               + server().productName()),
                 1);

        going_on.dismiss();
        QVERIFY(server().resume());
        failing.connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(failing.statuses, (QStringList{"Error", "Connected"}), 30000);
    }

    // A burst over many tags, published without waiting: values that arrive while a commit
    // runs are written together; each is stored once, counted once, and passed on in the
    // order it came, after its commit.
    void burstOverManyTags_data() { addServerRows(); }
    void burstOverManyTags()
    {
        QStringList tags;
        for (int t = 0; t < 20; ++t)
            tags << QStringLiteral("burst %1").arg(t);
        DriverTestKit &kit = connectKit(tags, QString(), 600000);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        const int per_tag = 50;
        QList<QFuture<bool>> futures;
        for (int i = 1; i <= per_tag; ++i) {
            for (const QString &tag : tags)
                futures << kit.connection->Publish(tag, QString::number(i), "plc::t1");
        }
        for (QFuture<bool> &future : futures)
            QVERIFY(TestSupport::await(future));
        QTRY_COMPARE(kit.values.size(), tags.size() * per_tag);
        for (const QString &tag : tags) {
            QList<QVariantList> expected;
            QStringList passed_on;
            for (int i = 1; i <= per_tag; ++i)
                expected << QVariantList{QString::number(i)};
            for (const QString &value : kit.values) {
                if (value.startsWith(tag + u'='))
                    passed_on << value.mid(tag.size() + 1);
            }
            QCOMPARE(rowsOf(tag, "value"), expected);
            QCOMPARE(passed_on.size(), per_tag);
            for (int i = 0; i < per_tag; ++i)
                QCOMPARE(passed_on.at(i), QString::number(i + 1));
            QCOMPARE(statsOf(tag).mid(0, 4), (QVariantList{per_tag, per_tag * (per_tag + 1) / 2.0, 50.0, 1.0}));
        }
        // A value that returns while the one before it still waits is a change: stored again.
        const QStringList toggles = {"on", "off", "on", "off", "on"};
        futures.clear();
        for (const QString &value : toggles)
            futures << kit.connection->Publish(tags.first(), value, "plc::t1");
        for (QFuture<bool> &future : futures)
            QVERIFY(TestSupport::await(future));
        const QList<QVariantList> rows = rowsOf(tags.first(), "value");
        QCOMPARE(rows.size(), per_tag + toggles.size());
        for (qsizetype i = 0; i < toggles.size(); ++i)
            QCOMPARE(rows.at(per_tag + i), QVariantList{toggles.at(i)});
        QCOMPARE(loggedErrors(), 0);
    }

    // Values that their table refuses (a check constraint), inside a burst and on their own,
    // fail alone, each with the entry a single failed value has, and are counted as refused
    // by the database; the values around them are stored and passed on.
    void badValueFailsAlone_data() { addServerRows(); }
    void badValueFailsAlone()
    {
        QString error;
        server().query("CREATE TABLE " + tableOf("guarded")
                           + " (sender_protocol VARCHAR(255) NOT NULL, sender_tag VARCHAR(255) NOT NULL, "
                             "timestamp_utc VARCHAR(64) NOT NULL, value VARCHAR(2048) NOT NULL CHECK (value NOT LIKE "
                             "'poison%'), value_type VARCHAR(64) NOT NULL)",
                       &error);
        QCOMPARE(error, QString());
        DriverTestKit &kit = connectKit({"guarded", "free"}, QString(), 600000);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QList<QFuture<bool>> futures;
        for (int i = 1; i <= 30; ++i) {
            futures << kit.connection->Publish("free", QString::number(i), "plc::t1");
            futures << kit.connection->Publish("guarded", QString(i % 10 == 5 ? "poison" : "g") + QString::number(i),
                                               "plc::t1");
        }
        for (QFuture<bool> &future : futures)
            QVERIFY(TestSupport::await(future));
        // A refused value on its own: the publish still succeeds.
        QVERIFY(TestSupport::await(kit.connection->Publish("guarded", "poison alone", "plc::t1")));
        QCOMPARE(rowsOf("free", "value").size(), 30);
        const QList<QVariantList> guarded = rowsOf("guarded", "value");
        QCOMPARE(guarded.size(), 27);
        QTRY_COMPARE(kit.values.size(), 57);
        for (const QString &value : kit.values)
            QVERIFY2(!value.contains("poison"), qPrintable(value));
        const QString name = DriverTestKit::connectionName();
        const qint64 not_stored = 31 - guarded.size();
        QTRY_COMPARE(DriverTestKit::droppedLogged(name), not_stored);
        QCOMPARE(DriverTestKit::droppedLogged(name, "peer_refused"), not_stored);
        const int drop_lines = DriverTestKit::countLogged(name, "Values dropped");
        QCOMPARE(loggedErrors(), int(not_stored) + drop_lines);
        QCOMPARE(DriverTestKit::countLogged(name, "Failed to insert value into SQL table"), int(not_stored));
        QCOMPARE(DriverTestKit::countLogged(name, "table=guarded"), int(not_stored));
    }

    // The server restarts while a burst is being written: no value that was passed on (so
    // reported stored) is missing, and every value that was not stored is counted as
    // dropped: refused ones with their log entry, those the restart kept out (the connection
    // was lost meanwhile) without one.
    void restartDuringBurst_data() { addServerRows(); }
    void restartDuringBurst()
    {
        const QStringList tags = {"r1", "r2", "r3", "r4"};
        DriverTestKit &kit = connectKit(tags, QString(), 600000);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        const int per_tag = 150;
        QList<QFuture<bool>> futures;
        for (int i = 1; i <= per_tag; ++i) {
            for (const QString &tag : tags)
                futures << kit.connection->Publish(tag, QString::number(i), "plc::t1");
        }
        QTRY_VERIFY(std::count_if(futures.cbegin(), futures.cend(), [](const QFuture<bool> &f) { return f.isFinished(); })
                    > 40);
        QCOMPARE(server().restart(), QString());
        for (QFuture<bool> &future : futures)
            QVERIFY(TestSupport::await(future));
        // Values are passed on before their publish finishes; let the last ones arrive.
        QTest::qWait(200);
        int stored = 0;
        for (const QString &tag : tags) {
            QSet<QString> rows;
            for (const QVariantList &row : rowsOf(tag, "value"))
                rows.insert(row.value(0).toString());
            stored += int(rows.size());
            for (const QString &value : kit.values) {
                if (value.startsWith(tag + u'='))
                    QVERIFY2(rows.contains(value.mid(tag.size() + 1)), qPrintable(value));
            }
        }
        const QString name = DriverTestKit::connectionName();
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        const int failed = DriverTestKit::countLogged(name, "Failed to insert value into SQL table")
            + DriverTestKit::countLogged(name, "Failed to create SQL tag table");
        QTRY_COMPARE(stored + DriverTestKit::droppedLogged(name), qint64(tags.size() * per_tag));
        QVERIFY(failed <= DriverTestKit::droppedLogged(name));
    }

    // The server goes away while values are stored, longer than a reopen bridges: each
    // connection is lost as any other: "Disconnected" once, not asked for, the series of
    // attempts, then the steady pace, until the server is back. No value fails on its own
    // line. With the buffer on, the values that were on their way to the server (a batch,
    // and those waiting behind it) and those routed meanwhile are stored in order when the
    // server is back, ahead of later values; without it they are counted: those on their way
    // as lost with the peer, the others as not connected.
    void lostServer_data()
    {
        QTest::addColumn<QString>("serverName");
        for (const QString &name : {kPostgres, kMariaDb})
            QTest::newRow(qPrintable(name)) << name;
    }
    void lostServer()
    {
        const QString name = DriverTestKit::connectionName();
        DriverTestKit &kept = connectKit({"kept"}, "/kept", 600000,
                                         {{"BufferWhileDisconnected", true}, {"BufferWhileDisconnectedSize", 2000}});
        DriverTestKit &counted = connectKit({"counted"}, "/counted", 600000);
        QTRY_VERIFY(kept.statuses.contains("Connected") && counted.statuses.contains("Connected"));
        const ReconnectTiming timing = DriverTestKit::shortSeries();
        for (DriverTestKit *kit : {&kept, &counted}) {
            ProtocolBase *connection = kit->connection;
            QMetaObject::invokeMethod(connection, [connection, timing] { connection->setReconnectTiming(timing); },
                                      Qt::BlockingQueuedConnection);
        }
        const auto publish = [&](int from, int to) {
            for (int i = from; i <= to; ++i) {
                QVERIFY(TestSupport::await(kept.connection->Publish("kept", QString::number(i), "plc::t1")));
                QVERIFY(TestSupport::await(counted.connection->Publish("counted", QString::number(i), "plc::t1")));
            }
        };
        publish(1, 5);
        server().stop();
        // Each connection's thread takes more values together than one transaction writes: a
        // batch, and values behind it.
        const int on_their_way = SqlDatabaseClient::kMaxBatchValues + 3;
        for (DriverTestKit *kit : {&kept, &counted}) {
            const QString tag = kit == &kept ? "kept" : "counted";
            QSemaphore gate;
            QMetaObject::invokeMethod(kit->connection, [&gate] { gate.acquire(); });
            QList<QFuture<bool>> batch;
            for (int i = 6; i < 6 + on_their_way; ++i)
                batch << kit->connection->Publish(tag, QString::number(i), "plc::t1");
            gate.release();
            // A publish finishes once its value was stored or let go: the loss is handled by then.
            for (QFuture<bool> &future : batch)
                QVERIFY(TestSupport::await(future));
        }
        QTRY_COMPARE(kept.statuses.mid(0, 2), (QStringList{"Connected", "Disconnected"}));
        QTRY_COMPARE(counted.statuses.mid(0, 2), (QStringList{"Connected", "Disconnected"}));
        for (const char *suffix : {"/kept", "/counted"}) {
            QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name + suffix, "Max reconnect attempts reached") == 1
                                         && DriverTestKit::countLogged(name + suffix, "Failed to connect SQL database")
                                             > timing.maxAttempts,
                                     30000);
        }
        const int away = 6 + on_their_way;
        publish(away, away + 3);
        QCOMPARE(server().start(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(kept.statuses.endsWith("Connected") && counted.statuses.endsWith("Connected"), 30000);
        publish(away + 4, away + 6);

        const auto column = [](const QList<QVariantList> &rows) {
            QStringList values;
            for (const QVariantList &row : rows)
                values << row.value(0).toString();
            return values;
        };
        const auto numbers = [](std::initializer_list<std::pair<int, int>> ranges) {
            QStringList values;
            for (const auto &[from, to] : ranges) {
                for (int i = from; i <= to; ++i)
                    values << QString::number(i);
            }
            return values;
        };
        QCOMPARE(column(rowsOf("kept", "value")), numbers({{1, away + 6}}));
        QCOMPARE(column(rowsOf("counted", "value")), numbers({{1, 5}, {away + 4, away + 6}}));
        QStringList passed_on;
        for (const QString &value : numbers({{1, away + 6}}))
            passed_on << "kept=" + value;
        QTRY_COMPARE(kept.values, passed_on);
        for (DriverTestKit *kit : {&kept, &counted}) {
            QCOMPARE(kit->statuses.count("Disconnected"), 1);
            QCOMPARE(kit->statuses.filter("(user)"), QStringList());
            QCOMPARE(kit->statuses.count("Connected"), 2);
        }
        QVERIFY(DriverTestKit::waitForLogMarker(name + "/kept"));
        QVERIFY(DriverTestKit::waitForLogMarker(name + "/counted"));
        QTRY_COMPARE(DriverTestKit::droppedLogged(name + "/counted", "peer_lost"), qint64(on_their_way));
        QTRY_COMPARE(DriverTestKit::droppedLogged(name + "/counted", "not_connected"), 4);
        QCOMPARE(DriverTestKit::droppedLogged(name + "/counted"), on_their_way + 4);
        QCOMPARE(DriverTestKit::droppedLogged(name + "/kept"), 0);
        for (const char *suffix : {"/kept", "/counted"}) {
            QCOMPARE(DriverTestKit::countLogged(name + suffix, "[ERROR] SQL database connection lost ("), 1);
            QCOMPARE(DriverTestKit::countLogged(name + suffix, "Failed to insert value into SQL table"), 0);
            QCOMPARE(DriverTestKit::countLogged(name + suffix, server().connectionSettings().value("Pass").toString()),
                     0);
        }
    }

    // A tag's script made the value that meets the lost server: it is counted, not buffered,
    // since the buffer keeps values before their script, which would run on it again. A value
    // routed while the server is away is buffered as it came and goes through the script
    // once, when the server is back. Until the first attempt the user is given the loss in a
    // sentence.
    void scriptedValueMeetsALostServer_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::newRow(qPrintable(kPostgres)) << kPostgres;
    }
    void scriptedValueMeetsALostServer()
    {
        const QString name = DriverTestKit::connectionName();
        ProtocolData data =
            server().connectionData(name, {"scaled"}, {{"BufferWhileDisconnected", true}});
        data.TagAt("scaled").customData.insert(
            "ScriptConfig", QVariantMap{{"ScriptName", name + "::scaled"}, {"ScriptCommand", "sh"},
                                        {"ScriptPath", TestSupport::sourceDir() + "/tests/core/scripts/double.sh"},
                                        {"ScriptEnabled", true}, {"ScriptReturnType", 1}, {"ScriptTimeout", 10000}});
        kits.push_back(std::make_unique<DriverTestKit>());
        DriverTestKit &kit = *kits.back();
        kit.create(kSql, data);
        ProtocolBase *connection = kit.connection;
        QMetaObject::invokeMethod(
            connection,
            [connection] {
                ReconnectTiming timing = DriverTestKit::shortSeries();
                timing.firstMs = 3000;
                connection->setReconnectTiming(timing);
            },
            Qt::BlockingQueuedConnection);
        kit.connection->Connect().waitForFinished();
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("scaled", "1", "plc::t1")));
        QTRY_COMPARE(rowsOf("scaled", "value"), QList<QVariantList>{{"2"}});
        server().stop();
        QVERIFY(TestSupport::await(kit.connection->Publish("scaled", "4", "plc::t1")));
        QTRY_VERIFY_WITH_TIMEOUT(kit.statuses.contains("Disconnected"), 30000);
        const QString told = kit.properties().lastFailure;
        QVERIFY2(told.startsWith(QStringLiteral("Lost the connection to the PostgreSQL database \"%1\" on 127.0.0.1:%2: ")
                                     .arg(PostgresServer::kDatabase)
                                     .arg(server().port())),
                 qPrintable(told));
        QVERIFY(TestSupport::await(kit.connection->Publish("scaled", "5", "plc::t1")));
        QCOMPARE(server().start(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(kit.statuses.endsWith("Connected"), 30000);
        QTRY_COMPARE(rowsOf("scaled", "value"), (QList<QVariantList>{{"2"}, {"10"}}));
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QTRY_COMPARE(DriverTestKit::droppedLogged(name, "peer_lost"), 1);
        QCOMPARE(DriverTestKit::droppedLogged(name), 1);
    }

    // Values wait to be stored when the connection is stopped, or disconnected by the user,
    // and the server turns out to be gone: they are counted as lost with it, the connection
    // is announced as the user left it, once, and nothing is tried again.
    void leavingWhileTheServerIsGone_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<bool>("stop"); // else the user's disconnect
        QTest::newRow(qPrintable(kPostgres)) << kPostgres << true;
        // The second row is named after the server too (init and cleanup read the name).
        QTest::newRow(qPrintable(kMariaDb)) << kMariaDb << false;
    }
    void leavingWhileTheServerIsGone()
    {
        QFETCH(bool, stop);
        DriverTestKit &kit = connectKit({"flow"}, QString(), 600000, {{"BufferWhileDisconnected", true}});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QVERIFY(TestSupport::await(kit.connection->Publish("flow", "1", "plc::t1")));
        server().stop();
        // The connection's thread takes the values and the request together: they wait in its
        // queue when the request is handled.
        QSemaphore gate;
        QMetaObject::invokeMethod(kit.connection, [&gate] { gate.acquire(); });
        QList<QFuture<bool>> futures;
        for (int i = 2; i <= 21; ++i)
            futures << kit.connection->Publish("flow", QString::number(i), "plc::t1");
        QFuture<void> left = stop ? kit.connection->Stop() : kit.connection->Disconnect();
        gate.release();
        for (QFuture<bool> &future : futures)
            QVERIFY(TestSupport::await(future));
        left.waitForFinished();
        QTRY_VERIFY(kit.statuses.size() >= 2);
        QCOMPARE(kit.statuses, (QStringList{"Connected", "Disconnected(user)"}));
        bool trying = true;
        ProtocolBase *connection = kit.connection;
        QMetaObject::invokeMethod(
            connection, [&] { trying = connection->reconnectSchedule().trying(); }, Qt::BlockingQueuedConnection);
        QVERIFY(!trying);
        const QString name = DriverTestKit::connectionName();
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QTRY_COMPARE(DriverTestKit::droppedLogged(name, "peer_lost"), 20);
        QCOMPARE(DriverTestKit::countLogged(name, "SQL database connection lost"), 0);
        QCOMPARE(server().start(), QString());
        QCOMPARE(rowsOf("flow", "value"), QList<QVariantList>{{"1"}});
    }

    // The server ends the connection's session while it stays up (an administrator, an idle
    // limit), before the first value of a table and between values: the session is opened
    // again at once, and every value is stored, in order, with no status change and nothing
    // counted as refused.
    void sessionEndedByTheServer_data()
    {
        QTest::addColumn<QString>("serverName");
        for (const QString &name : {kPostgres, kMariaDb})
            QTest::newRow(qPrintable(name)) << name;
    }
    void sessionEndedByTheServer()
    {
        DriverTestKit &kit = connectKit({"flow"}, QString(), 600000);
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        QStringList expected;
        for (int i = 1; i <= 9; ++i) {
            if (i % 3 == 1)
                endSessions();
            QVERIFY(TestSupport::await(kit.connection->Publish("flow", QString::number(i), "plc::t1")));
            expected << QString::number(i);
        }
        QStringList stored;
        for (const QVariantList &row : rowsOf("flow", "value"))
            stored << row.value(0).toString();
        QCOMPARE(stored, expected);
        QCOMPARE(kit.statuses, QStringList{"Connected"});
        QCOMPARE(loggedErrors(), 0);
    }

    // Values routed at a steady pace through outages that overflow a small disconnected
    // buffer: the connection lost while its statements wait unanswered (a batch on its way),
    // the server away long enough for the buffer to overflow, and lost again right after it
    // came back (the buffer's replay on its way). Every value routed is stored once or
    // counted once.
    void overflowingBufferCountsEveryValue_data()
    {
        QTest::addColumn<QString>("serverName");
        for (const QString &name : {kPostgres, kMariaDb})
            QTest::newRow(qPrintable(name)) << name;
    }
    void overflowingBufferCountsEveryValue()
    {
        const QString name = DriverTestKit::connectionName();
        CuttingProxy proxy(quint16(server().port()));
        QVERIFY(proxy.port() != 0);
        constexpr int kBuffer = 40;
        DriverTestKit &kit = connectKit({"flow"}, QString(), 600000,
                                        {{"Port", proxy.port()},
                                         {"BufferWhileDisconnected", true},
                                         {"BufferWhileDisconnectedSize", kBuffer}});
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        ProtocolBase *connection = kit.connection;
        QMetaObject::invokeMethod(
            connection, [connection] { connection->setReconnectTiming(DriverTestKit::shortSeries()); },
            Qt::BlockingQueuedConnection);
        int routed = 0;
        QTimer feeder;
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            for (int i = 0; i < 5; ++i) {
                RoutedPublish publish;
                publish.holder = "flow";
                publish.value = QString::number(++routed);
                publish.provenance.sender = "plc::t1";
                connection->PublishRouted(publish);
            }
        });
        feeder.start(10);
        const auto routedPast = [&](int more) {
            const int until = routed + more;
            QTRY_VERIFY_WITH_TIMEOUT(routed >= until, 30000);
        };
        const auto loseServer = [&](int connected_before) {
            QTRY_COMPARE_WITH_TIMEOUT(int(kit.statuses.count("Connected")), connected_before, 30000);
            proxy.holdSent();
            routedPast(30);
            proxy.hold(true);
            proxy.cut();
            QTRY_COMPARE_WITH_TIMEOUT(int(kit.statuses.count("Disconnected")), connected_before, 30000);
        };
        routedPast(100);
        loseServer(1);
        routedPast(4 * kBuffer);
        proxy.hold(false);
        loseServer(2);
        routedPast(2 * kBuffer);
        proxy.hold(false);
        QTRY_COMPARE_WITH_TIMEOUT(int(kit.statuses.count("Connected")), 3, 30000);
        routedPast(50);
        feeder.stop();
        const auto stored = [&] {
            const QList<QVariantList> rows = server().query("SELECT COUNT(*), COUNT(DISTINCT value) FROM " + tableOf("flow"));
            return rows.isEmpty() ? QVariantList() : rows.first();
        };
        QTRY_COMPARE_WITH_TIMEOUT(stored().value(1).toInt() + DriverTestKit::droppedLogged(name), qint64(routed), 30000);
        QCOMPARE(stored().value(0), stored().value(1));
        QVERIFY(DriverTestKit::droppedLogged(name, "buffer_full") > 0);
    }
};

QTEST_GUILESS_MAIN(TestSqlStorage)
#include "tst_sql_storage.moc"

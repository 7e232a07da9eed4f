// The "SQL_DATABASE" connection against a private MariaDB server that the test starts on
// 127.0.0.1: tables per tag, values stored in order and passed on, running statistics with
// the batched median and deviation, hostile tag names and values, a server that is down or
// goes away, and a wrong password that never reaches the log and is not asked again for the
// server's greeting.
#include <QSqlDatabase>
#include <QtTest>

#include "ConnectionSecrets.h"
#include "DriverTestKit.h"
#include "MariaDbServer.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "TestSupport.h"

namespace {
constexpr ProtocolType kSql = 10;

QString quoted(const QString &table)
{
    QString inner = table;
    inner.replace(u'`', QStringLiteral("``"));
    return u'`' + inner + u'`';
}
} // namespace

class TestSqlDatabase : public QObject
{
    Q_OBJECT
    std::unique_ptr<MariaDbServer> server;
    std::unique_ptr<DriverTestKit> kit;
    QString skipReason;

    static QString name() { return DriverTestKit::connectionName(); }

    ProtocolData sqlData(const QStringList &tags, const QVariantMap &settings = {}) const
    {
        return server->connectionData(name(), tags, settings);
    }

    SqlDatabaseClient *client() const { return static_cast<SqlDatabaseClient *>(kit->connection); }

    void start(const ProtocolData &data, const QString &expected_status = "Connected")
    {
        QVERIFY(kit->create(kSql, data));
        kit->connection->Connect().waitForFinished();
        QTRY_VERIFY(kit->statuses.contains(expected_status));
    }

    void publish(const QString &tag, const QString &value, const QString &sender = "plc::t1")
    {
        QVERIFY(TestSupport::await(kit->connection->Publish(tag, value, sender)));
    }

    QList<QVariantList> rowsOf(const QString &tag_name)
    {
        return server->query("SELECT sender_protocol, sender_tag, value, value_type FROM "
                             + quoted(SqlNaming::tagLogTableName(tag_name)));
    }

    QVariantList statsOf(const QString &tag_name)
    {
        const auto rows = server->query(
            "SELECT sample_count, sum_value, sum_squares, max_value, min_value, average_value, median_value, "
            "standard_deviation FROM tag_metadata WHERE tag_table = '"
            + SqlNaming::tagLogTableName(tag_name) + "'");
        return rows.isEmpty() ? QVariantList() : rows.first();
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        server = std::make_unique<MariaDbServer>();
        const QString skip = server->startForTests();
        if (!skip.isEmpty())
            QF_SKIP_PEER(skip);
        QVERIFY(QSqlDatabase::isDriverAvailable("QMARIADB"));
    }

    void init()
    {
        if (!server->running())
            QVERIFY(server->start().isEmpty());
        kit = std::make_unique<DriverTestKit>();
    }

    void cleanup()
    {
        kit.reset();
        // Tables of one test must not be seen by the next.
        for (const QString &table : server->tables())
            server->query("DROP TABLE " + quoted(table));
    }

    void cleanupTestCase() { server.reset(); }

    // Each tag gets its own table; rows keep the order of the values, with the sender split
    // into connection and tag and the type word of the value; stored values go on as the
    // tag's value, announced with the sender's link to skip.
    void storesValuesInOrder()
    {
        start(sqlData({"temp", "mode"}));
        QVERIFY(kit->statuses.endsWith("Connected"));
        QStringList skipped_links;
        const auto recording = connect(kit->connection, &ProtocolIf::ValueChanged, &kit->context,
                [&](const QString &, const QString &, const QString &, const std::optional<QString> &ignore) {
                    skipped_links.append(ignore.value_or("-"));
                }, Qt::QueuedConnection);
        publish("temp", "21", "plc::t1");
        publish("temp", "21.5", "plc::a::b");
        publish("temp", "21.5"); // same text again: nothing new
        publish("temp", "{\"a\":1}", "");
        publish("mode", "TRUE");
        QCOMPARE(rowsOf("temp"), (QList<QVariantList>{{"plc", "t1", "21", "integer"},
                                                       {"plc", "a::b", "21.5", "float"},
                                                       {"", "", "{\"a\":1}", "json_object"}}));
        QCOMPARE(rowsOf("mode"), (QList<QVariantList>{{"plc", "t1", "TRUE", "boolean"}}));
        QTRY_COMPARE(kit->values, (QStringList{"temp=21", "temp=21.5", "temp={\"a\":1}", "mode=TRUE"}));
        QCOMPARE(kit->properties().GetTag("temp").value, QString("{\"a\":1}"));
        QTRY_COMPARE(skipped_links, (QStringList{"plc::t1", "plc::a::b", "-", "plc::t1"}));
        disconnect(recording);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[LEVEL=ERROR]"), 1); // the marker only
    }

    // Count, sums, extremes and average follow every numeric value; median and population
    // deviation come with the batched refresh; non-numeric values change nothing. A table
    // that already holds values is seeded from them when its first statistics are needed.
    void statistics()
    {
        start(sqlData({"level", "seeded"}));
        QMetaObject::invokeMethod(kit->connection, [c = client()] { c->setHeavyRefreshInterval(200); },
                                  Qt::BlockingQueuedConnection);
        publish("level", "10");
        QCOMPARE(statsOf("level").mid(0, 6), (QVariantList{1, 10.0, 100.0, 10.0, 10.0, 10.0}));
        QVERIFY(statsOf("level").at(6).isNull());
        QVERIFY(statsOf("level").at(7).isNull());
        for (const char *v : {"1", "on", "2", "3", "4"})
            publish("level", v);
        QCOMPARE(statsOf("level").mid(0, 6), (QVariantList{5, 20.0, 130.0, 10.0, 1.0, 4.0}));
        // A refresh may also fall between two values: the last one comes after the last value.
        QTRY_COMPARE(statsOf("level").value(6).toDouble(), 3.0);
        QTRY_COMPARE(statsOf("level").value(7).toDouble(), std::sqrt(10.0));

        // 100 rows written behind the connection's back: the next value seeds, then counts.
        const QString table = quoted(SqlNaming::tagLogTableName("seeded"));
        publish("seeded", "text");
        for (int i = 1; i <= 100; ++i)
            server->query("INSERT INTO " + table + " VALUES ('x','y','t','" + QString::number(i) + "','integer')");
        QVERIFY(statsOf("seeded").isEmpty());
        publish("seeded", "0.5");
        QCOMPARE(statsOf("seeded").mid(0, 2), (QVariantList{101, 5050.5}));
    }

    // A statistics table of an older layout gains the missing columns; its rows stay.
    void olderStatisticsTableExtended()
    {
        QString error;
        server->query("CREATE TABLE tag_metadata (tag_table VARCHAR(255) PRIMARY KEY, sample_count BIGINT NOT NULL "
                      "DEFAULT 0, sum_value DOUBLE NOT NULL DEFAULT 0, sum_squares DOUBLE NOT NULL DEFAULT 0, "
                      "max_value DOUBLE, min_value DOUBLE, average_value DOUBLE, updated_at_utc VARCHAR(64) NOT NULL)",
                      &error);
        QCOMPARE(error, QString());
        server->query("INSERT INTO tag_metadata VALUES ('old', 2, 3, 5, 2, 1, 1.5, 'then')", &error);
        QCOMPARE(error, QString());
        start(sqlData({"temp"}));
        publish("temp", "4");
        QCOMPARE(statsOf("temp").mid(0, 6), (QVariantList{1, 4.0, 16.0, 4.0, 4.0, 4.0}));
        const auto old_row = server->query(
            "SELECT sample_count, median_value IS NULL, average_value FROM tag_metadata WHERE tag_table = 'old'");
        QCOMPARE(old_row.size(), 1);
        QCOMPARE(old_row.first().at(0).toInt(), 2);
        QCOMPARE(old_row.first().at(1).toInt(), 1);
        QCOMPARE(old_row.first().at(2).toDouble(), 1.5);
        QVERIFY(server->query("SELECT heavy_stats_updated_at_utc FROM tag_metadata", &error).size() == 2);
        QCOMPARE(error, QString());
    }

    // Tag names and values that would change an SQL text concatenated from them are stored
    // as data in a table of their own; nothing else in the database changes.
    void hostileNames_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value");
        QTest::newRow("quotes") << "it's \"x\"" << "'); DROP TABLE tag_metadata; --";
        QTest::newRow("backticks") << "a`; DROP TABLE tag_metadata; -- `" << "`x`";
        QTest::newRow("semicolons and dots") << "plant.tag_metadata;x" << "7";
        QTest::newRow("spaces") << "  tank level 1  " << "8.25";
        QTest::newRow("unicode") << "Température ✓ 温度 😀" << "ünïcode ✓";
        QTest::newRow("backslash and newline") << "a\\b\nc" << "1\\'2";
        QTest::newRow("metadata table name") << "tag_metadata" << "9";
    }
    void hostileNames()
    {
        QFETCH(QString, tag);
        QFETCH(QString, value);
        start(sqlData({tag, "plain"}));
        publish("plain", "1");
        publish(tag, value);
        const QString table = SqlNaming::tagLogTableName(tag);
        QVERIFY2(server->tables().contains(table), qPrintable(server->tables().join(" | ")));
        QCOMPARE(rowsOf(tag), (QList<QVariantList>{{"plc", "t1", value, SqlNaming::detectValueType(value)}}));
        QCOMPARE(rowsOf("plain").size(), 1);
        QVERIFY(server->tables().contains("tag_metadata"));
        QCOMPARE(server->query("SELECT COUNT(*) FROM tag_metadata").value(0).value(0).toInt(),
                 SqlNaming::detectValueType(value) == "integer" || SqlNaming::detectValueType(value) == "float" ? 2 : 1);
        QTRY_VERIFY(kit->values.contains(tag + "=" + value));
    }

    // A server that is down at connect time gives "Error"; once it is up a new connect
    // succeeds and clears the last error. A server that goes away while connected is a lost
    // connection: the value that met it is counted, not logged as refused, and the
    // connection comes back with the server.
    void serverDown()
    {
        server->stop();
        start(sqlData({"temp"}), "Error");
        const QString shown = kit->properties().customData.value("LastConnectionError").toString();
        QVERIFY2(shown.startsWith("Could not connect to the MariaDB database"), qPrintable(shown));
        QVERIFY2(!shown.contains("driverText="), qPrintable(shown));
        QCOMPARE(kit->properties().status, std::uint8_t(ConnectionState::ConnectionError));
        QVERIFY(server->start().isEmpty());
        kit->statuses.clear();
        kit->connection->Connect().waitForFinished();
        QTRY_COMPARE(kit->statuses, QStringList{"Connected"});
        QCOMPARE(kit->properties().customData.value("LastConnectionError").toString(), QString());
        publish("temp", "1");

        server->stop();
        publish("temp", "2");
        QCOMPARE(kit->properties().GetTag("temp").value, QString("1"));
        QTRY_COMPARE(kit->statuses.mid(0, 2), (QStringList{"Connected", "Disconnected"}));
        QVERIFY(server->start().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(kit->statuses.endsWith("Connected"), 60000);
        publish("temp", "3");
        QCOMPARE(rowsOf("temp").size(), 2);
        QCOMPARE(rowsOf("temp").last().at(2).toString(), QString("3"));
        QCOMPARE(kit->properties().GetTag("temp").value, QString("3"));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        // The failed start, and the attempts while the server was away.
        QVERIFY(DriverTestKit::countLogged(name(), "Failed to connect SQL database") >= 2);
        QCOMPARE(DriverTestKit::countLogged(name(), "SQL database connection lost"), 1);
        QCOMPARE(DriverTestKit::countLogged(name(), "Failed to insert value into SQL table"), 0);
        QTRY_COMPARE(DriverTestKit::droppedLogged(name(), "peer_lost"), 1);
    }

    // A failed connect is an "Error" without a retry, logged once with its code, its text
    // kept in "LastConnectionError"; the password appears neither in the log nor there. The
    // handler of Qt's messages knows the secrets of its settings, the reports' too.
    void connectFailures_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("detailsStart");
        QTest::addColumn<QString>("shownStart");
        QTest::newRow("wrong password") << QVariantMap{{"Pass", "wrong-S3cr3t-pässword"},
                                                       {"AiApiKey", "llm-key-S3cr3t"},
                                                       {"AiReportEmail", "reports@plant.example"},
                                                       {"AiReportEmailPassword", "smtp-S3cr3t"}}
                                        << "Failed to connect SQL database" << "1045"
                                        << "dbType=MariaDB driver=QMARIADB host=127.0.0.1"
                                        << "Could not connect to the MariaDB database";
        QTest::newRow("unsupported type") << QVariantMap{{"DbType", " Oracle "}, {"Pass", "wrong-S3cr3t-pässword"}}
                                          << "Unsupported SQL driver type" << "Oracle"
                                          << "dbType=Oracle driver=<empty> host=127.0.0.1"
                                          << "Unsupported SQL driver type. dbType=Oracle driver=<empty> host=127.0.0.1";
    }
    void connectFailures()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(QString, message);
        QFETCH(QString, code);
        QFETCH(QString, detailsStart);
        QFETCH(QString, shownStart);
        const QString secret = settings.value("Pass").toString();
        start(sqlData({"temp"}, settings), "Error");
        const QString last = kit->properties().customData.value("LastConnectionError").toString();
        QVERIFY2(last.startsWith(shownStart), qPrintable(last));
        for (const char *key : {"Pass", "AiApiKey", "AiReportEmailPassword"}) {
            if (settings.contains(key))
                QVERIFY2(ConnectionSecrets::all().contains(settings.value(key).toString()), key);
        }
        QVERIFY(!last.contains(secret));
        QCOMPARE(kit->properties().status, std::uint8_t(ConnectionState::ConnectionError));
        // Not connected: publishing stores nothing.
        publish("temp", "5");
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] " + message + " (code=" + code + " details="
                                                        + detailsStart),
                 1);
        QCOMPARE(DriverTestKit::countLogged(name(), secret), 0);
        QCOMPARE(kit->statuses, QStringList{"Error"});
        QVERIFY(!server->tables().contains("temp"));
    }

    // A connect asks the server for its greeting before it logs in; MariaDB counts and logs
    // a connection that leaves before logging in as aborted. Once the server refused the
    // login, the next attempts log in at once: a wrong password leaves no aborted connects.
    void refusedLoginIsNotAskedAgain()
    {
        const auto aborted = [this] {
            return server->query("SHOW GLOBAL STATUS LIKE 'Aborted_connects_preauth'").value(0).value(1).toInt();
        };
        const int before = aborted();
        start(sqlData({"temp"}, {{"Pass", "wrong-S3cr3t"}}), "Error");
        for (int attempt = 2; attempt <= 4; ++attempt) {
            kit->connection->Connect();
            QTRY_COMPARE(kit->statuses.count("Error"), attempt);
        }
        QTRY_VERIFY(aborted() > before);
        QCOMPARE(aborted() - before, 1);
    }

    // Disconnecting drops a waiting statistics refresh and reports "Disconnected".
    void disconnectDropsRefresh()
    {
        start(sqlData({"temp"}));
        publish("temp", "1");
        kit->connection->Disconnect().waitForFinished();
        QTRY_VERIFY(kit->statuses.contains("Disconnected(user)"));
        QVERIFY(statsOf("temp").at(6).isNull());
        QCOMPARE(statsOf("temp").at(0).toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "tst_sql_database.moc"

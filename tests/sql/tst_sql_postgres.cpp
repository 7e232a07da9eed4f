// The "SQL_DATABASE" connection against a private PostgreSQL server that the test starts
// on 127.0.0.1: the statistics table in that server's dialect, values and statistics of a
// plain and of hostile tag names, and the batched median and deviation.
#include <QSqlDatabase>
#include <QtTest>

#include "DriverTestKit.h"
#include "PostgresServer.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "TestSupport.h"

namespace {
QString quoted(const QString &table)
{
    QString inner = table;
    inner.replace(u'"', QStringLiteral("\"\""));
    return u'"' + inner + u'"';
}
} // namespace

class TestSqlPostgres : public QObject
{
    Q_OBJECT
    std::unique_ptr<PostgresServer> server;
    std::unique_ptr<DriverTestKit> kit;

    ProtocolData sqlData(const QStringList &tags) const
    {
        return server->connectionData(DriverTestKit::connectionName(), tags);
    }

    QVariantList statsOf(const QString &tag_name)
    {
        const auto rows = server->query(
            "SELECT sample_count, sum_value, max_value, min_value, average_value, median_value, standard_deviation "
            "FROM tag_metadata WHERE tag_table = '" + SqlNaming::tagLogTableName(tag_name) + "'");
        return rows.isEmpty() ? QVariantList() : rows.first();
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        server = std::make_unique<PostgresServer>();
        const QString skip = server->startForTests();
        if (!skip.isEmpty())
            QF_SKIP_PEER(skip);
        kit = std::make_unique<DriverTestKit>();
    }

    void cleanupTestCase()
    {
        kit.reset();
        server.reset();
    }

    void storesValuesWithStatistics()
    {
        const QStringList tags{"level", "it's \"x\"; DROP TABLE tag_metadata; --", "Température ✓"};
        QVERIFY(kit->create(10, sqlData(tags)));
        kit->connection->Connect().waitForFinished();
        QTRY_VERIFY(kit->statuses.contains("Connected"));
        auto *client = static_cast<SqlDatabaseClient *>(kit->connection);
        QMetaObject::invokeMethod(client, [client] { client->setHeavyRefreshInterval(200); },
                                  Qt::BlockingQueuedConnection);
        for (const QString &tag : tags) {
            for (const char *v : {"1", "2", "text", "3", "4"})
                QVERIFY(TestSupport::await(kit->connection->Publish(tag, v, "plc::t1")));
        }
        for (const QString &tag : tags) {
            const auto rows = server->query("SELECT value, value_type FROM " + quoted(SqlNaming::tagLogTableName(tag)));
            QCOMPARE(rows, (QList<QVariantList>{{"1", "integer"}, {"2", "integer"}, {"text", "string"},
                                                {"3", "integer"}, {"4", "integer"}}));
            QCOMPARE(statsOf(tag).mid(0, 5), (QVariantList{4, 10.0, 4.0, 1.0, 2.5}));
            // The median comes from a periodic refresh that may have run before the last
            // value was stored; wait for one that saw them all.
            QTRY_COMPARE(statsOf(tag).value(5).toDouble(), 2.5);
            QCOMPARE(statsOf(tag).at(6).toDouble(), 1.118033988749895);
        }
        QVERIFY(DriverTestKit::waitForLogMarker(DriverTestKit::connectionName()));
        QCOMPARE(DriverTestKit::countLogged(DriverTestKit::connectionName(), "[LEVEL=ERROR]"), 1); // the marker
    }
};

QTEST_GUILESS_MAIN(TestSqlPostgres)
#include "tst_sql_postgres.moc"

// The "SQL_DATABASE" connection against a private PostgreSQL server that the test starts
// on 127.0.0.1: the statistics table in that server's dialect, values and statistics of a
// plain and of hostile tag names, and the batched median and deviation; values holding NUL;
// and a database whose commits block, which must not hold up the other links of the value's
// source.
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QtTest>

#include "DriverTestKit.h"
#include "PostgresServer.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "TestSupport.h"

using TestSupport::linkTo;

namespace {
QString quoted(const QString &table)
{
    QString inner = table;
    inner.replace(u'"', QStringLiteral("\"\""));
    return u'"' + inner + u'"';
}

// The values the connection's "Values dropped" lines count as refused by its full queue.
qint64 refusedInLog(const QString &connection_name)
{
    qint64 refused = 0;
    static const QRegularExpression count(QStringLiteral("peer_queue_full=(\\d+)"));
    for (const QString &line : DriverTestKit::loggedLines(connection_name)) {
        if (!line.contains(QStringLiteral("Values dropped")))
            continue;
        const QRegularExpressionMatch match = count.match(line);
        refused += match.captured(1).toLongLong();
    }
    return refused;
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
            "FROM tag_metadata WHERE tag_table = '" + SqlNaming::tagLogTableName(tag_name).replace("'", "''") + "'");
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

    // PostgreSQL text cannot hold NUL: such a value is stored with U+FFFD in its place, said
    // once per table in the log, and passed on as it came; the log line shows the NUL
    // escaped, never raw.
    void valuesHoldingNul()
    {
        DriverTestKit kit;
        QVERIFY(kit.create(10, sqlData({"x"})));
        kit.connection->Connect().waitForFinished();
        QTRY_VERIFY(kit.statuses.contains("Connected"));
        const QString first = QString("V1 a") + QChar(0) + "b";
        const QString second = QString("{\"x\":\"") + QChar(0) + "\"}";
        QVERIFY(TestSupport::await(kit.connection->Publish("x", first, "raw::in")));
        QVERIFY(TestSupport::await(kit.connection->Publish("x", second, "raw::in")));
        const auto rows = server->query("SELECT value FROM " + quoted(SqlNaming::tagLogTableName("x")));
        QCOMPARE(rows, (QList<QVariantList>{{QString(first).replace(QChar(0), QChar(0xFFFD))},
                                            {QString(second).replace(QChar(0), QChar(0xFFFD))}}));
        QTRY_COMPARE(kit.values, (QStringList{"x=" + first, "x=" + second}));
        const QString name = DriverTestKit::connectionName();
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        QCOMPARE(DriverTestKit::countLogged(name, "[LEVEL=ERROR]"), 2); // the notice and the marker
        QCOMPARE(DriverTestKit::countLogged(name, "NUL characters replaced"), 1);
        for (const QString &line : DriverTestKit::loggedLines(name))
            QVERIFY(!line.contains(QChar(0)));
    }

    // A source feeds an SQL connection and a neighbour link. While the database blocks every
    // commit (a lock held by another session), the neighbour still gets each value at once:
    // the SQL connection waits on a thread of its own. Its queue stays within its limit, the
    // values beyond it are refused with a log entry, and the queued ones are stored once the
    // lock goes.
    void blockedDatabaseDelaysNoNeighbour()
    {
        TestProtocol::registerType();
        ProtocolManager manager;
        ProtocolData source;
        source.name = DriverTestKit::connectionName() + "/source";
        source.type = TestProtocol::kType;
        TagData tag;
        tag.name = "t";
        const QString sql_name = DriverTestKit::connectionName();
        const QString neighbour_name = DriverTestKit::connectionName() + "/neighbour";
        for (const LinkData &link : {linkTo(sql_name, "t"), linkTo(neighbour_name, "t")})
            tag.links.insert(link.linkName, link);
        source.SetTag(tag);
        ProtocolData neighbour;
        neighbour.name = neighbour_name;
        neighbour.type = TestProtocol::kType;
        TagData plain;
        plain.name = "t";
        neighbour.SetTag(plain);
        manager.CreateProtocol(source.name, source.type, source);
        manager.CreateProtocol(neighbour.name, neighbour.type, neighbour);
        ProtocolData sql = sqlData({"t"});
        sql.type = 10;
        manager.CreateProtocol(sql.name, sql.type, sql);
        auto *from = qobject_cast<TestProtocol *>(manager.Protocol(source.name).get());
        auto *to = qobject_cast<TestProtocol *>(manager.Protocol(neighbour.name).get());
        auto *db = static_cast<SqlDatabaseClient *>(manager.Protocol(sql.name).get());
        QVERIFY(db->thread() != from->thread());
        QCOMPARE(from->thread(), to->thread());
        TestSupport::await(from->Connect());
        TestSupport::await(to->Connect());
        TestSupport::await(db->Connect());
        QTRY_VERIFY(TestSupport::await(db->GetProperties()).status == ConnectionState::Connected);
        const QString table = "public." + quoted(SqlNaming::tagLogTableName("t"));
        TestSupport::await(from->simulateValue("t", "v0"));
        QTRY_COMPARE(server->query("SELECT count(*) FROM " + table), (QList<QVariantList>{{1}}));

        const int limit = 20;
        db->setQueueLimit(limit);
        QString error;
        server->query("BEGIN", &error);
        QCOMPARE(error, QString());
        server->query("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", &error);
        QCOMPARE(error, QString());
        const int values = 60;
        for (int i = 1; i <= values; ++i)
            from->simulateValue("t", "v" + QString::number(i));
        QTRY_COMPARE(to->writes().size(), values + 1);
        QCOMPARE(to->writes().last().second, "v" + QString::number(values));
        QVERIFY(db->queuedValueCount() <= limit);
        server->query("COMMIT", &error);
        QCOMPARE(error, QString());

        QTRY_COMPARE(db->queuedValueCount(), 0);
        const qint64 stored = server->query("SELECT count(*) FROM " + table).value(0).value(0).toLongLong() - 1;
        QVERIFY(DriverTestKit::waitForLogMarker(sql_name));
        QCOMPARE(stored, limit);
        QCOMPARE(refusedInLog(sql_name), values - limit);
        manager.RemoveAllProtocols();
    }
};

QTEST_GUILESS_MAIN(TestSqlPostgres)
#include "tst_sql_postgres.moc"

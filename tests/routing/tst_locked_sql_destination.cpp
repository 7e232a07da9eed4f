// An SQL destination whose table another session locks, stopped while values wait for it,
// through a private PostgreSQL server on 127.0.0.1. Per case: the write queue stays within its
// limit, the stop (the program's stop and the removal of the connection) ends within two
// seconds without waiting for the other session, what was stored keeps its order, and the
// "Values dropped" lines count exactly the values taken in and not stored.
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>
#include <atomic>

#include "DriverTestKit.h"
#include "PostgresServer.h"
#include "ProtocolManager.h"
#include "SqlDatabaseClient.h"
#include "SqlProbe.h"
#include "TestSupport.h"

namespace {

constexpr ProtocolType kSql = 10;
constexpr int kQueueLimit = 40;
constexpr int kValues = 300;
// The program's whole stop, termination signal to exit, has two seconds.
constexpr qint64 kStopBoundMs = 2000;

} // namespace

class TestLockedSqlDestination : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        postgres = std::make_unique<PostgresServer>();
        skipReason = postgres->startForTests();
    }

    void stopWhileAnotherSessionLocksTheTable_data()
    {
        QTest::addColumn<bool>("releasedBeforeStop"); // the other session lets go before the stop
        QTest::newRow("locked through the stop") << false;
        QTest::newRow("released before the stop") << true;
    }

    void stopWhileAnotherSessionLocksTheTable()
    {
        if (!skipReason.isEmpty())
            QF_SKIP_PEER(skipReason);
        QFETCH(bool, releasedBeforeStop);
        const QString name = DriverTestKit::connectionName() + (releasedBeforeStop ? "/released" : "/locked");
        const QString table = releasedBeforeStop ? QStringLiteral("LiveReleased") : QStringLiteral("LiveLocked");
        ProtocolData data;
        data.name = name;
        data.customData = postgres->connectionSettings();
        TagData tag;
        tag.name = table;
        data.SetTag(tag);

        ProtocolManager manager;
        manager.CreateProtocol(name, kSql, data);
        const auto connection = manager.Protocol(name);
        auto *sql = static_cast<SqlDatabaseClient *>(connection.get());
        sql->setQueueLimit(kQueueLimit);
        connection->Connect().waitForFinished();
        QTRY_VERIFY_WITH_TIMEOUT(TestSupport::await(connection->GetProperties()).status == ConnectionState::Connected,
                                 15000);
        // The first value makes the table.
        QVERIFY(TestSupport::await(connection->Publish(table, "0", "src::v")));

        // The other session, on a thread of its own: it holds the lock until told to let go,
        // at most kHoldMs, so a stop that waits for it ends late instead of never.
        constexpr int kHoldMs = 10000;
        std::atomic<int> locked{0}; // 1 locked, -1 failed
        QSemaphore release;
        std::unique_ptr<QThread> other(QThread::create([&] {
            SqlProbe locker(QStringLiteral("locker_%1").arg(releasedBeforeStop), postgres->qtDriver(),
                            PostgresServer::kDatabase, PostgresServer::kUser, PostgresServer::kPassword);
            locker.setPort(postgres->port());
            QString lock_error;
            locker.query("BEGIN", &lock_error);
            locker.query(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(postgres->quoted(table)),
                         &lock_error);
            locked = lock_error.isEmpty() ? 1 : -1;
            release.tryAcquire(1, kHoldMs);
            locker.query("ROLLBACK");
        }));
        other->start();
        QTRY_VERIFY_WITH_TIMEOUT(locked != 0, 15000);
        QCOMPARE(locked.load(), 1);
        QString error;

        int most_queued = 0;
        for (int i = 1; i <= kValues; ++i) {
            connection->Publish(table, QString::number(i), "src::v");
            most_queued = std::max(most_queued, sql->queuedValueCount());
        }
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name, "SQL table locked by another session") > 0, 15000);
        most_queued = std::max(most_queued, sql->queuedValueCount());
        QVERIFY2(most_queued <= kQueueLimit, qPrintable(QString::number(most_queued)));
        if (releasedBeforeStop) {
            release.release();
            QTRY_COMPARE_WITH_TIMEOUT(sql->queuedValueCount(), 0, 15000);
        }

        QElapsedTimer stopping;
        stopping.start();
        manager.StopAllProtocols(1200);
        manager.RemoveAllProtocols();
        const qint64 stop_ms = stopping.elapsed();
        release.release();
        QVERIFY(other->wait(kHoldMs + 5000));
        QVERIFY2(stop_ms < kStopBoundMs, qPrintable(QStringLiteral("the stop took %1 ms").arg(stop_ms)));

        QList<qint64> stored;
        for (const QVariantList &row :
             postgres->query(QStringLiteral("SELECT value FROM %1 ORDER BY ctid").arg(postgres->quoted(table)), &error))
            stored.append(row.value(0).toLongLong());
        QCOMPARE(error, QString());
        QVERIFY(!stored.isEmpty() && stored.takeFirst() == 0);
        QVERIFY2(std::is_sorted(stored.cbegin(), stored.cend()), "the values stored lost their order");
        QVERIFY(releasedBeforeStop ? !stored.isEmpty() : stored.isEmpty());

        qint64 dropped = 0;
        static const QRegularExpression count(QStringLiteral("details=dropped=(\\d+)"));
        QVERIFY(DriverTestKit::waitForLogMarker(name));
        for (const QString &line : DriverTestKit::loggedLines(name)) {
            if (line.contains("] Values dropped (code=VALUES_DROPPED"))
                dropped += count.match(line).captured(1).toLongLong();
            else if (line.contains("[ERROR]") && !line.contains("SQL table locked by another session")
                     && !line.contains("end of test marker"))
                QFAIL(qPrintable(line));
        }
        QVERIFY2(dropped == kValues - stored.size(),
                 qPrintable(QStringLiteral("taken in %1, stored %2, counted as dropped %3")
                                .arg(kValues)
                                .arg(stored.size())
                                .arg(dropped)));
    }

    void cleanupTestCase() { postgres.reset(); }

private:
    std::unique_ptr<PostgresServer> postgres;
    QString skipReason;
};

QTEST_MAIN(TestLockedSqlDestination)
#include "tst_locked_sql_destination.moc"

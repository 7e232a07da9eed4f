/*
 * Checks how ProtocolThreadPool spreads connections over threads. Up to fifty connections share a
 * pool thread, while one that says it needs its own thread gets one alone. Releasing a connection
 * moves it back to the thread the caller names, and a thread left with no connections is stopped
 * and its entry dropped. Names can also be renamed within the pool. Every object is held by a
 * shared_ptr with ProtocolIf's own deleter and is released to the test thread before the pool
 * stops its threads.
 */
#include <QtTest>

#include "ProtocolThreadPool.h"
#include "TestProtocol.h"

class TestThreadPool : public QObject
{
    Q_OBJECT
    static std::shared_ptr<ProtocolIf> make(const QString &name)
    {
        ProtocolData data;
        data.name = name;
        // Owned through ProtocolIf's own deleter, as every object handed to the pool in these
        // tests is.
        return std::shared_ptr<ProtocolIf>(new TestProtocol(data, nullptr), &ProtocolIf::CustomProtocolDeleter);
    }

    // A connection whose work blocks its thread, as a database client does.
    class BlockingProtocol : public TestProtocol
    {
    public:
        using TestProtocol::TestProtocol;
        // Returning true is all it takes for the pool to give this connection a thread alone, as
        // the first test shows.
        bool needsOwnThread() const override { return true; }
    };

private Q_SLOTS:
    // A connection that blocks its thread gets one alone, in the middle of others too; the
    // others keep filling the shared thread.
    void blockingConnectionGetsAThreadOfItsOwn()
    {
        ProtocolThreadPool pool;
        QMap<QString, std::shared_ptr<ProtocolIf>> objects;
        // The two blocking connections come between shared ones, so the shared entry must keep
        // filling around them.
        for (const QString &name : QStringList{"a", "db1", "b", "db2", "c"}) {
            ProtocolData data;
            data.name = name;
            // The cast gives both branches of the conditional the common ProtocolIf pointer type.
            ProtocolIf *object = name.startsWith("db") ? new BlockingProtocol(data, nullptr)
                                                       : static_cast<ProtocolIf *>(new TestProtocol(data, nullptr));
            objects.insert(name, std::shared_ptr<ProtocolIf>(object, &ProtocolIf::CustomProtocolDeleter));
            pool.AssignProtocol(name, objects.value(name));
        }
        QCOMPARE(pool.entries().size(), 3);
        // Entries keep the order they were made in: the shared thread first, then one per blocking
        // connection in the order assigned.
        QCOMPARE(pool.entries().at(0)->names, (QStringList{"a", "b", "c"}));
        QCOMPARE(pool.entries().at(1)->names, QStringList{"db1"});
        QCOMPARE(pool.entries().at(2)->names, QStringList{"db2"});
        QVERIFY(objects.value("db1")->thread() != objects.value("a")->thread());
        QVERIFY(objects.value("db1")->thread() != objects.value("db2")->thread());
        for (const QString &name : objects.keys())
            pool.ReleaseProtocol(name, objects.value(name), QThread::currentThread());
        QVERIFY(pool.entries().isEmpty());
    }


    void spreadsFiftyPerThreadAndStopsEmptiedThreads()
    {
        ProtocolThreadPool pool;
        QMap<QString, std::shared_ptr<ProtocolIf>> objects;
        for (int i = 0; i < 120; ++i) {
            // Padded to three digits, so 7 gives c007, and all 120 names sort in the order they
            // were assigned.
            const QString name = QStringLiteral("c%1").arg(i, 3, 10, QChar('0'));
            objects.insert(name, make(name));
            pool.AssignProtocol(name, objects.value(name));
        }
        // 120 connections fill two threads of fifty and leave 20 on a third.
        QCOMPARE(pool.entries().size(), 3);
        QCOMPARE(pool.entries().at(0)->names.size(), 50);
        QCOMPARE(pool.entries().at(2)->names.size(), 20);
        for (const auto &entry : pool.entries()) {
            QVERIFY(entry->thread->isRunning());
            QCOMPARE(entry->thread->objectName(), "ProtocolPoolThread");
        }
        QCOMPARE(objects.value("c000")->thread(), pool.entries().at(0)->thread.get());
        QCOMPARE(objects.value("c119")->thread(), pool.entries().at(2)->thread.get());

        // Room in the first thread is used before the newest one.
        pool.ReleaseProtocol("c010", objects.value("c010"), QThread::currentThread());
        QCOMPARE(objects.value("c010")->thread(), QThread::currentThread());
        // The gap c010 left in the first thread is filled before the third thread, which also has
        // room.
        pool.AssignProtocol("c010", objects.value("c010"));
        QCOMPARE(objects.value("c010")->thread(), pool.entries().at(0)->thread.get());

        // Emptying the last thread stops it and drops its entry; the others keep running.
        std::shared_ptr<QThread> third = pool.entries().at(2)->thread;
        for (int i = 100; i < 120; ++i) {
            // No padding is needed here: 100 to 119 already have three digits and match the names
            // made above.
            const QString name = QStringLiteral("c%1").arg(i);
            pool.ReleaseProtocol(name, objects.value(name), QThread::currentThread());
            QCOMPARE(objects.value(name)->thread(), QThread::currentThread());
        }
        QCOMPARE(pool.entries().size(), 2);
        QVERIFY(third->isFinished());
        QVERIFY(pool.entries().at(0)->thread->isRunning());

        // Renaming.
        QVERIFY(pool.RenameProtocol("c001", "c001"));
        // Renaming onto a name already in the pool fails, while renaming to the same name
        // succeeds.
        QVERIFY(!pool.RenameProtocol("c001", "c002"));
        QVERIFY(pool.RenameProtocol("c001", "renamed"));
        QCOMPARE(pool.entries().at(0)->names.last(), "renamed");
        QVERIFY(!pool.RenameProtocol("ghost", "x"));

        // Bring every object home before the pool stops its threads.
        while (!pool.entries().isEmpty()) {
            const QString name = pool.entries().first()->names.first();
            // The object renamed in the pool is still keyed as c001 in the test's map.
            pool.ReleaseProtocol(name, objects.value(name == "renamed" ? "c001" : name), QThread::currentThread());
        }
        pool.StopAll();
        QVERIFY(pool.entries().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestThreadPool)
#include "tst_thread_pool.moc"

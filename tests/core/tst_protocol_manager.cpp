#include <QUuid>
#include <QtTest>

#include "MessageCapture.h"
#include "ProtocolManager.h"
#include "TestLogReader.h"
#include "TestProtocol.h"
#include "TestSupport.h"

using TestSupport::await;
using TestSupport::linkTo;

namespace {
// Connection data with one tag "t" per entry of links (tag name -> its links).
ProtocolData connection(const QString &name, const QMap<QString, QList<LinkData>> &tags, ProtocolType type = TestProtocol::kType)
{
    ProtocolData data;
    data.name = name;
    data.type = type;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it) {
        TagData tag;
        tag.name = it.key();
        for (const LinkData &link : it.value())
            tag.links.insert(link.linkName, link);
        data.SetTag(tag);
    }
    return data;
}

} // namespace

class TestProtocolManager : public QObject
{
    Q_OBJECT
    std::unique_ptr<ProtocolManager> manager;

    TestProtocol *create(const ProtocolData &data)
    {
        manager->CreateProtocol(data.name, data.type, data);
        auto *protocol = qobject_cast<TestProtocol *>(manager->Protocol(data.name).get());
        await(protocol->Connect());
        return protocol;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        TestProtocol::registerType();
        // A Modbus-typed variant of the test type, for read-only registers.
        ProtocolIf::RegisterProtocol("MODBUS_TCP_CLIENT", 2, [](const ProtocolData &d, QObject *p) -> ProtocolIf * {
            return new TestProtocol(d, p);
        });
    }

    void init() { manager = std::make_unique<ProtocolManager>(); }
    void cleanup() { manager.reset(); }

    void emptyManager()
    {
        QCOMPARE(manager->ProtocolCount(), 0);
        QVERIFY(manager->ExportConfig().isEmpty());
        manager->ConnectAllProtocols();
        manager->DisconnectAllProtocols();
        manager->RemoveAllProtocols();
        manager->CreateProtocol("x", 99, ProtocolData());
        QCOMPARE(manager->ProtocolCount(), 0);
        QString name = "ghost";
        manager->UpdateProtocol(name, ProtocolData(), true);
        QCOMPARE(name, "ghost");
    }

    void valuesTravelAlongAChainInOrder()
    {
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        auto *b = create(connection("B", {{"t", {linkTo("C", "t")}}}));
        auto *c = create(connection("C", {{"t", {}}}));
        b->echoWrites = true;
        QVERIFY(a->thread() != QThread::currentThread());
        for (int i = 0; i < 50; ++i)
            a->simulateValue("t", QString::number(i));
        QTRY_COMPARE(c->writes().size(), 50);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(c->writes().at(i).second, QString::number(i));
        QCOMPARE(b->writes().size(), 50);
    }

    void oneTagRoutedAtFullSpeed()
    {
        // The router hands values on while the destination finishes the earlier ones on its
        // own thread: whatever tracks a publish must not be touched by both threads at once.
        // This source cannot be made to wait, so what the destination's inbox cannot hold is
        // dropped and counted; what is written keeps its order.
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        auto *b = create(connection("B", {{"t", {}}}));
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        while (clock.elapsed() < 3000) {
            for (int i = 0; i < 200; ++i)
                a->simulateValue("t", QString::number(sent++));
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE_WITH_TIMEOUT(b->writes().size() + b->droppedValueCount(), qint64(sent), 60000);
        const auto writes = b->writes();
        QVERIFY(!writes.isEmpty());
        for (qsizetype i = 1; i < writes.size(); ++i)
            QVERIFY(writes.at(i).second.toInt() > writes.at(i - 1).second.toInt());
    }

    void overtakenValuesAreCountedNotWritten()
    {
        // Values of A wait in B's inbox while a newer value of B's tag arises in B: that one
        // wins wherever it goes, so the older ones are not written, and each is counted.
        // Named for this run: the log is shared with copies of the test running beside it.
        const QString run = QUuid::createUuid().toString(QUuid::Id128).left(8);
        auto *a = create(connection("OvertakenA" + run, {{"t", {linkTo("OvertakenB" + run, "t")}}}));
        auto *b = create(connection("OvertakenB" + run, {{"t", {}}}));
        QCOMPARE(a->thread(), b->thread());
        QMetaObject::invokeMethod(
            b,
            [a, b] {
                for (int i = 1; i <= 3; ++i)
                    a->simulateValue("t", QString::number(i)); // routed now, handled later
                b->simulateValue("t", "newer");
            },
            Qt::BlockingQueuedConnection);
        // A last value of A arises after B's and is written.
        a->simulateValue("t", "4");
        QTRY_COMPARE(b->writes().size(), 1);
        QCOMPARE(b->writes().first(), qMakePair(QString("t"), QString("4")));
        QCOMPARE(b->droppedValueCount(), 3);
        // Counted by that reason in the connection's "Values dropped" lines, notices: crossing
        // values settle that way by design.
        const auto overtakenInLog = [&run] {
            const QRegularExpression line(
                QStringLiteral("\\[protocol name OvertakenB%1\\] [^ ]+ \\[LEVEL=INFO\\] \\[INFO\\] Values dropped "
                               "\\(code=VALUES_DROPPED details=dropped=(\\d+) overtaken=(\\d+) total")
                    .arg(run));
            int dropped = 0;
            for (auto it = line.globalMatch(TestLogReader::todaysLog()); it.hasNext();) {
                const auto match = it.next();
                if (match.captured(1) != match.captured(2))
                    return -1;
                dropped += match.captured(1).toInt();
            }
            return dropped;
        };
        QTRY_COMPARE_WITH_TIMEOUT(overtakenInLog(), 3, 10000);
    }

    void twoWayLinkWritesEachValueOnce()
    {
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        auto *b = create(connection("B", {{"t", {linkTo("A", "t")}}}));
        a->echoWrites = true;
        b->echoWrites = true;
        a->simulateValue("t", "1");
        a->simulateValue("t", "2");
        QTRY_COMPARE(b->writes().size(), 2);
        // B's echo of each value goes back to A, which already holds it: no write, no loop.
        // A value from C afterwards proves the queue has drained past those echoes.
        auto *c = create(connection("C", {{"t", {linkTo("A", "x")}}}));
        c->simulateValue("t", "done");
        QTRY_COMPARE(a->writes().size(), 1);
        QCOMPARE(a->writes().first(), qMakePair(QString("x"), QString("done")));
        QCOMPARE(b->writes().size(), 2);
    }

    // The link skipped is told on the warning output of the links' category, which Qt's
    // logging rules can turn off.
    void echoAvoidanceSkipsTheLinkTheValueCameFrom_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("told");
        QTest::newRow("default rules") << QString() << true;
        QTest::newRow("the links' warnings off") << "quenderfall.links.warning=false" << false;
    }
    void echoAvoidanceSkipsTheLinkTheValueCameFrom()
    {
        QFETCH(QString, rules);
        QFETCH(bool, told);
        QLoggingCategory::setFilterRules(rules);
        const auto default_rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        MessageCapture::install();
        const auto uninstall = qScopeGuard([] { MessageCapture::uninstall(); });
        const qsizetype before = MessageCapture::entries().size();
        // A script result on B carries the sender key; the router skips B.t -> A.t.
        auto *a = create(connection("A", {{"t", {}}}));
        auto *b = create(connection("B", {{"t", {linkTo("A", "t"), linkTo("C", "t")}}}));
        auto *c = create(connection("C", {{"t", {}}}));
        Q_UNUSED(b);
        QMetaObject::invokeMethod(manager.get(), "ProtocolValueChanged", Q_ARG(QString, "B"), Q_ARG(QString, "t"),
                                  Q_ARG(QString, "v"), Q_ARG(std::optional<QString>, QString("A::t")));
        QTRY_COMPARE(c->writes().size(), 1);
        QVERIFY(a->writes().isEmpty());
        // Told (or not) on the router's way to C's write.
        QStringList skipped;
        for (const MessageCapture::Entry &entry : MessageCapture::entries().mid(before)) {
            if (entry.text.contains("Skipping link forwarding"))
                skipped << QStringLiteral("%1 %2: %3").arg(entry.type).arg(entry.category, entry.text);
        }
        const QString line = QStringLiteral("%1 quenderfall.links: Skipping link forwarding to avoid echo loop: "
                                            "source: \"B::t\" destination: \"A::t\"")
                                 .arg(QtWarningMsg);
        QCOMPARE(skipped, told ? QStringList{line} : QStringList());
    }

    void missingDestinationIsLoggedAndTheLinkStays()
    {
        auto *a = create(connection("A", {{"t", {linkTo("Nowhere", "x")}}}));
        a->simulateValue("t", "1");
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains("LINK_DESTINATION_UNAVAILABLE"), 10000);
        QVERIFY(TestLogReader::todaysLog().contains("details=source=A::t destination=Nowhere::x"));
        QVERIFY(await(a->GetProperties()).GetTag("t").links.contains("Nowhere::x"));
    }

    void readOnlyDestinationRemovesExactlyThatLink()
    {
        ProtocolData plc = connection("Plc", {{"ro", {}}, {"rw", {}}}, 2);
        plc.TagAt("ro").customData.insert("RegisterType", 3);
        plc.TagAt("rw").customData.insert("RegisterType", 4);
        auto *destination = create(plc);
        auto *a = create(connection("A", {{"t", {linkTo("Plc", "ro"), linkTo("Plc", "rw")}}}));
        QSignalSpy messages(manager.get(), &ProtocolManager::ShowMessageToUser);
        a->simulateValue("t", "5");
        QTRY_COMPARE(messages.count(), 1);
        // The value the read-only tag refused is counted.
        QCOMPARE(destination->droppedValueCount(), qint64(1));
        QCOMPARE(messages.first().at(0).toString(), "Invalid tag link");
        QCOMPARE(messages.first().at(1).toString(), "Tried to write to an unwriteable register, removing link");
        QTRY_COMPARE(await(a->GetProperties()).GetTag("t").links.keys(), QStringList{"Plc::rw"});
        QCOMPARE(destination->writes(), (QList<QPair<QString, QString>>{{"rw", "5"}}));
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains("LINK_PUBLISH_FAILED"), 10000);
    }

    void valueOfARemovedConnectionIsIgnored()
    {
        auto *b = create(connection("B", {{"t", {}}}));
        auto *c = create(connection("C", {{"t", {linkTo("B", "t")}}}));
        create(connection("A", {{"t", {linkTo("B", "t")}}}));
        // A's object outlives its removal here: what it announces then goes nowhere, and
        // nothing is routed on its behalf by name.
        const std::shared_ptr<ProtocolIf> removed = manager->Protocol("A");
        manager->RemoveProtocol("A");
        QVERIFY(!manager->ProtocolExists("A"));
        await(qobject_cast<TestProtocol *>(removed.get())->simulateValue("t", "from A"));
        QMetaObject::invokeMethod(manager.get(), "ProtocolValueChanged", Q_ARG(QString, "A"), Q_ARG(QString, "t"),
                                  Q_ARG(QString, "from A again"), Q_ARG(std::optional<QString>, std::nullopt));
        c->simulateValue("t", "from C");
        QTRY_COMPARE(b->writes().size(), 1);
        QCOMPARE(b->writes().first().second, "from C");
    }

    void linkChangesWhileValuesFlow()
    {
        // Every value goes by the links A's tag had when it arose: all of B's values come
        // before all of C's, none is lost, none goes to both.
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        auto *b = create(connection("B", {{"t", {}}}));
        auto *c = create(connection("C", {{"t", {}}}));
        const int values = 4000;
        for (int i = 0; i < values; ++i) {
            a->simulateValue("t", QString::number(i));
            if (i == values / 2) {
                ProtocolData changed = connection("A", {{"t", {linkTo("C", "t")}}});
                changed.modified = true;
                changed.status = ConnectionState::Connected;
                QString name = "A";
                manager->UpdateProtocol(name, changed, false);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(b->writes().size() + c->writes().size(), values, 30000);
        QVERIFY(!b->writes().isEmpty());
        QVERIFY(!c->writes().isEmpty());
        int next = 0;
        for (const auto &write : b->writes() + c->writes())
            QCOMPARE(write.second, QString::number(next++));
        // A connection taken out while values flow to it gets none after its removal.
        auto *d = create(connection("D", {{"t", {linkTo("C", "t")}}}));
        for (int i = 0; i < 2000; ++i) {
            d->simulateValue("t", QString("d%1").arg(i));
            if (i == 1000)
                manager->RemoveProtocol("C");
        }
        QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains("details=source=D::t destination=C::t"), 10000);
    }

    void crossedWritesAtBothEndsSettleOnOneValue()
    {
        // Both ends of a two-way pair change at once, again and again; each end's device
        // reports back what is written to it. Whatever crosses, the pair ends up holding
        // one value: the one that arose last.
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        auto *b = create(connection("B", {{"t", {linkTo("A", "t")}}}));
        a->echoWrites = true;
        b->echoWrites = true;
        for (int round = 0; round < 200; ++round) {
            a->simulateValue("t", QString("a%1").arg(round));
            await(b->simulateValue("t", QString("b%1").arg(round)));
            QTRY_COMPARE(await(a->GetProperties()).GetTag("t").value, QString("b%1").arg(round));
            QTRY_COMPARE(await(b->GetProperties()).GetTag("t").value, QString("b%1").arg(round));
        }
    }

    void crossedWritesInARingSettleOnOneValue()
    {
        // A -> B -> C -> A over one-way links; A and B change at once, round after round.
        // A value older than what a tag has had is not passed on, so the ring ends on the
        // value that arose last and goes quiet instead of circulating.
        const QStringList names{"A", "B", "C"};
        QList<TestProtocol *> ring;
        for (int i = 0; i < names.size(); ++i)
            ring << create(connection(names.at(i), {{"t", {linkTo(names.at((i + 1) % names.size()), "t")}}}));
        std::atomic<int> announced{0};
        for (TestProtocol *node : std::as_const(ring)) {
            node->echoWrites = true;
            connect(node, &ProtocolIf::ValueChanged, this, [&announced] { ++announced; }, Qt::DirectConnection);
        }
        await(ring[0]->simulateValue("t", "start"));
        for (int round = 0; round < 50; ++round) {
            ring[0]->simulateValue("t", QString("a%1").arg(round));
            ring[1]->simulateValue("t", QString("b%1").arg(round));
        }
        const QString last = "b49";
        for (TestProtocol *node : std::as_const(ring))
            QTRY_COMPARE(await(node->GetProperties()).GetTag("t").value, last);
        // Quiet: two more passes through every queue of the ring change nothing.
        auto drain = [&] {
            for (int pass = 0; pass < 2; ++pass) {
                for (TestProtocol *node : std::as_const(ring))
                    await(node->GetProperties());
            }
        };
        drain();
        const int settled = announced;
        const int writes = ring[0]->writes().size() + ring[1]->writes().size() + ring[2]->writes().size();
        drain();
        QCOMPARE(int(announced), settled);
        QCOMPARE(ring[0]->writes().size() + ring[1]->writes().size() + ring[2]->writes().size(), writes);
        for (TestProtocol *node : std::as_const(ring))
            QCOMPARE(await(node->GetProperties()).GetTag("t").value, last);
    }

    void lateEchoOfAnOlderWriteKeepsTheNewerValue()
    {
        // M writes S's value to its peer; before the peer reports it back, a newer value
        // arises at the peer. The late report of the older write does not take its place:
        // M keeps the newer value, gives it to the peer again, and S has it too.
        auto *s = create(connection("S", {{"t", {linkTo("M", "t")}}}));
        auto *m = create(connection("M", {{"t", {linkTo("S", "t")}}}));
        s->echoWrites = true;
        await(s->simulateValue("t", "older"));
        QTRY_COMPARE(m->writes(), (QList<QPair<QString, QString>>{{"t", "older"}}));
        await(m->simulateValue("t", "newer"));
        QTRY_COMPARE(await(s->GetProperties()).GetTag("t").value, QString("newer"));
        await(m->simulateValue("t", "older"));
        QCOMPARE(await(m->GetProperties()).GetTag("t").value, QString("newer"));
        QCOMPARE(m->writes(), (QList<QPair<QString, QString>>{{"t", "older"}, {"t", "newer"}}));
        // The peer reports the value given again: nothing changes, nothing is sent.
        await(m->simulateValue("t", "newer"));
        await(s->GetProperties());
        QCOMPARE(s->writes(), (QList<QPair<QString, QString>>{{"t", "newer"}}));
        QCOMPARE(m->writes().size(), 2);
    }

    void renameKeepsTheObjectAndItsData()
    {
        auto *a = create(connection("A", {{"t", {}}}));
        await(a->simulateValue("t", "kept"));
        ProtocolData data = await(a->GetProperties());
        data.name = "Renamed";
        data.modified = true;
        data.status = ConnectionState::Connected;
        QString name = "A";
        manager->UpdateProtocol(name, data, true);
        QCOMPARE(name, "Renamed");
        QVERIFY(!manager->ProtocolExists("A"));
        QCOMPARE(manager->Protocol("Renamed").get(), a);
        QCOMPARE(manager->ProtocolCount(), 1);
        // Status Connected in the data connects again after the apply.
        QTRY_COMPARE(await(a->GetProperties()).status, 1);
        QCOMPARE(await(a->GetProperties()).name, "Renamed");
    }

    void getProtocolDataCallsBackLater()
    {
        create(connection("A", {{"t", {}}}));
        bool called = false;
        manager->GetProtocolData("A", [&](ProtocolData data) {
            called = true;
            QCOMPARE(data.name, "A");
        });
        QVERIFY(!called);
        QTRY_VERIFY(called);
        manager->GetProtocolData("ghost", [](ProtocolData) { QFAIL("called for a missing connection"); });
    }

    void removingConnectionsWithValuesInFlight()
    {
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        auto *b = create(connection("B", {{"t", {linkTo("A", "t")}}}));
        a->echoWrites = true;
        b->echoWrites = true;
        for (int i = 0; i < 500; ++i) {
            a->simulateValue("t", QString::number(i));
            b->simulateValue("t", QString::number(-i));
        }
        manager->RemoveProtocol("B");
        QCoreApplication::processEvents();
        manager->RemoveProtocol("A");
        QCOMPARE(manager->ProtocolCount(), 0);
        QTRY_VERIFY(manager->ThreadPool().entries().isEmpty());
    }

    void removedWhileItsTimersRun_data()
    {
        QTest::addColumn<bool>("keptAlive");
        QTest::newRow("deleted at once") << false;
        QTest::newRow("kept by a holder") << true;
    }

    void removedWhileItsTimersRun()
    {
        // B is not connected: what is routed to it is dropped. The first drop is logged at
        // once; the line for the next one waits on a timer of B's (one line a second), and
        // B is removed, moved off its thread, while that timer runs. Deleted at once, nothing
        // of B may outlive it (the sanitizer build reports what does); kept alive, its timer
        // still runs on its new thread and the held line comes.
        QFETCH(bool, keptAlive);
        auto *a = create(connection("A", {{"t", {linkTo("B", "t")}}}));
        manager->CreateProtocol("B", TestProtocol::kType, connection("B", {{"t", {}}}));
        auto *b = qobject_cast<TestProtocol *>(manager->Protocol("B").get());
        // Two passes through B's queue: the line of what B dropped so far has been taken.
        auto drained = [b] {
            await(b->GetProperties());
            await(b->GetProperties());
        };
        a->simulateValue("t", "1");
        QTRY_COMPARE(b->droppedValueCount(), qint64(1));
        drained();
        a->simulateValue("t", "2");
        QTRY_COMPARE(b->droppedValueCount(), qint64(2));
        drained();
        const std::shared_ptr<ProtocolIf> holder = keptAlive ? manager->Protocol("B") : nullptr;
        manager->RemoveProtocol("B");
        QVERIFY(!manager->ProtocolExists("B"));
        if (keptAlive) {
            QCOMPARE(holder->thread(), QThread::currentThread());
            QTRY_VERIFY_WITH_TIMEOUT(TestLogReader::todaysLog().contains("dropped=1 not_connected=1 total=2"), 10000);
        }
    }

    void destructionStopsEveryThread()
    {
        for (int i = 0; i < 60; ++i)
            create(connection(QString("c%1").arg(i), {{"t", {}}}));
        QCOMPARE(manager->ThreadPool().entries().size(), 2);
        std::shared_ptr<QThread> first = manager->ThreadPool().entries().first()->thread;
        manager.reset();
        QVERIFY(first->isFinished());
    }
};

QTEST_GUILESS_MAIN(TestProtocolManager)
#include "tst_protocol_manager.moc"

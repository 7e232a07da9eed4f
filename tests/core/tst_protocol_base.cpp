#include <QTemporaryDir>
#include <QtTest>

#include "ConnectionSecrets.h"
#include "TestProtocol.h"
#include "TestSupport.h"
#include "WorkerThread.h"

using TestSupport::await;

namespace {
ProtocolData modbusData(const QString &name = "Plc")
{
    ProtocolData data;
    data.name = name;
    data.type = 2; // Modbus TCP client: register-typed tags
    for (int rt = 1; rt <= 4; ++rt) {
        TagData tag;
        tag.name = QStringLiteral("rt%1").arg(rt);
        tag.customData.insert("RegisterType", rt);
        data.SetTag(tag);
    }
    return data;
}

// A value routed to tag "rt4" from "A::x", at a new place.
RoutedPublish routedToRt4(const QString &value, const QVariantMap &script = {})
{
    RoutedPublish publish;
    publish.holder = "rt4";
    publish.value = value;
    publish.provenance = ValueProvenance{ValueOrder::nextOrigin(), "A::x", 0};
    publish.scriptConfig = script;
    return publish;
}

// A driver that stores its writes later, as a database client commits them (PeerEcho::Stores):
// each write waits with its provenance until the test stores it, also across a lost session
// (a commit whose answer was lost), and is stored at the reconnect before the session is up.
class StoringDriver : public ProtocolBase
{
public:
    explicit StoringDriver(const ProtocolData &data) : ProtocolBase(data, nullptr, PeerEcho::Stores) {}
    void up() { reportConnected(); }
    void lose() { reportConnectionLost(); }
    void storeAll()
    {
        for (; !waiting.empty(); waiting.pop_front())
            reportStored(waiting.front().value, data.TagAt(waiting.front().tag), waiting.front().provenance);
    }
    qsizetype written() const { return writes; }
    qsizetype echoesWaiting() { return valueOrder().waitingEchoes(); }

protected:
    void WriteValue(const QString &tag, const QString &value) override
    {
        ++writes;
        waiting.push_back(Write{tag, value, writing()});
    }
    void DisconnectFromPeer() override {}
    void ConnectToPeer() override {}

private:
    struct Write
    {
        QString tag;
        QString value;
        ValueProvenance provenance;
    };
    std::deque<Write> waiting;
    qsizetype writes = 0;
};

} // namespace

class TestProtocolBase : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestSupport::WorkerThread> worker;
    TestProtocol *protocol = nullptr;

    TestProtocol *make(const ProtocolData &data)
    {
        protocol = new TestProtocol(data, nullptr);
        protocol->moveToThread(worker.get());
        return protocol;
    }

    // Holds the connection's thread until let_go is released: what is asked of it meanwhile
    // waits behind.
    bool holdThread(QSemaphore &let_go)
    {
        const auto held = std::make_shared<QSemaphore>();
        QMetaObject::invokeMethod(protocol, [held, &let_go] {
            held->release();
            let_go.acquire();
        });
        return held->tryAcquire(1, 10000);
    }

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<std::optional<QString>>(); }

    void init()
    {
        worker = std::make_unique<TestSupport::WorkerThread>();
    }

    void cleanup()
    {
        TestSupport::deleteOnOwnThread(protocol);
        protocol = nullptr;
        worker.reset();
    }

    void defaultsAndHandedSettings()
    {
        ProtocolData data = modbusData();
        data.status = 1;
        data.modified = true;
        data.SetCustomValue("Timeout", 5000);
        make(data);
        const ProtocolData props = await(protocol->GetProperties());
        QCOMPARE(props.status, 0);
        QVERIFY(!props.modified);
        QCOMPARE(props.customData.value("Timeout").toInt(), 5000);
        QCOMPARE(props.customData.value("BufferWhileDisconnected").toBool(), false);
        QCOMPARE(props.customData.value("BufferWhileDisconnectedSize").toInt(), 500);
        QCOMPARE(protocol->connectCalls(), 0);
    }

    void futuresFollowTheThreadRule()
    {
        // Own thread: finished when the call returns.
        TestProtocol local(modbusData(), nullptr);
        QFuture<ProtocolData> direct = local.GetProperties();
        QVERIFY(direct.isFinished());

        // Other thread: only after that thread's loop ran the work.
        make(modbusData());
        QSemaphore hold;
        QMetaObject::invokeMethod(protocol, [&hold] { hold.acquire(); }, Qt::QueuedConnection);
        QFuture<ProtocolData> queued = protocol->GetProperties();
        QVERIFY(!queued.isFinished());
        hold.release();
        QCOMPARE(await(queued).name, "Plc");
    }

    void applyingData()
    {
        make(modbusData());
        QSignalSpy changed(protocol, &ProtocolBase::ProtocolDataChanged);
        QSignalSpy status(protocol, &ProtocolIf::ProtocolStatusChanged);

        ProtocolData unflagged = modbusData("Other");
        await(protocol->SetProtocolData(unflagged));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(await(protocol->GetProperties()).name, "Plc");

        await(protocol->Connect());
        QCOMPARE(protocol->connectCalls(), 1);
        await(protocol->Connect()); // already connected: nothing
        QCOMPARE(protocol->connectCalls(), 1);

        // Status 0 while connected: user-requested disconnect, stays down.
        ProtocolData down = modbusData();
        down.modified = true;
        await(protocol->SetProtocolData(down));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(protocol->disconnectCalls(), 1);
        QTRY_COMPARE(status.count(), 2);
        QCOMPARE(status.at(1).at(1).toString(), "Disconnected");
        QCOMPARE(status.at(1).at(2).toBool(), true);
        QCOMPARE(await(protocol->GetProperties()).status, 0);

        // Status 1: applied, then connected once.
        protocol->autoConnect = false;
        ProtocolData up = modbusData();
        up.modified = true;
        up.status = 1;
        await(protocol->SetProtocolData(up));
        QCOMPARE(protocol->connectCalls(), 2);
        const ProtocolData props = await(protocol->GetProperties());
        QCOMPARE(props.status, 0);
        QVERIFY(!props.modified);
    }

    // Its secrets are known to the message handler from its first connect, follow its
    // settings, and go with it.
    void secretsFollowTheConnection()
    {
        ProtocolData data = modbusData();
        data.SetCustomValue("Pass", "first-pw");
        make(data);
        await(protocol->Connect());
        QVERIFY(ConnectionSecrets::all().contains("first-pw"));
        ProtocolData changed = modbusData();
        changed.SetCustomValue("Pass", "second-pw");
        changed.modified = true;
        await(protocol->SetProtocolData(changed));
        QCOMPARE(ConnectionSecrets::all().filter("-pw"), QStringList{"second-pw"});
        TestSupport::deleteOnOwnThread(protocol);
        protocol = nullptr;
        QCOMPARE(ConnectionSecrets::all().filter("-pw"), QStringList());
    }

    void publishing_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("written");
        QTest::newRow("discrete inputs are read-only") << "rt1" << false << false;
        QTest::newRow("coils") << "rt2" << true << true;
        QTest::newRow("input registers are read-only") << "rt3" << false << false;
        QTest::newRow("holding registers") << "rt4" << true << true;
        QTest::newRow("unknown tag is added and written") << "new" << true << true;
    }
    void publishing()
    {
        QFETCH(QString, tag);
        QFETCH(bool, accepted);
        QFETCH(bool, written);
        make(modbusData());
        await(protocol->Connect());
        QCOMPARE(await(protocol->Publish(tag, "7", "A::x")), accepted);
        QCOMPARE(protocol->writes().size(), written ? 1 : 0);
    }

    void unchangedTextIsNotWritten()
    {
        make(modbusData());
        await(protocol->Connect());
        await(protocol->simulateValue("rt4", "5"));
        QVERIFY(await(protocol->Publish("rt4", "5", "A::x")));
        QVERIFY(protocol->writes().isEmpty());
        // Case matters: "five" and "Five" are different texts.
        await(protocol->simulateValue("rt4", "five"));
        QVERIFY(await(protocol->Publish("rt4", "Five", "A::x")));
        QCOMPARE(protocol->writes().size(), 1);
        // A publish never changes the stored value itself.
        QCOMPARE(await(protocol->GetProperties()).GetTag("rt4").value, "five");
    }

    void tagUpdatesAnnounceChangesOnly()
    {
        make(modbusData());
        QSignalSpy values(protocol, &ProtocolIf::ValueChanged);
        for (const char *v : {"1", "1", "2", "2", "1"})
            await(protocol->simulateValue("rt4", v));
        QTRY_COMPARE(values.count(), 3);
        QVERIFY(!values.at(0).at(3).value<std::optional<QString>>().has_value());
        QVERIFY(await(protocol->GetProperties()).GetTag("rt4").timestamp.isValid());
    }

    void bufferKeepsNewestAndReplaysFirst_data()
    {
        QTest::addColumn<QVariant>("size");
        QTest::addColumn<int>("capacity");
        QTest::newRow("3") << QVariant(3) << 3;
        QTest::newRow("zero gives 1") << QVariant(0) << 1;
        QTest::newRow("negative gives 1") << QVariant(-5) << 1;
        QTest::newRow("text gives 1") << QVariant("many") << 1;
    }
    void bufferKeepsNewestAndReplaysFirst()
    {
        QFETCH(QVariant, size);
        QFETCH(int, capacity);
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        data.SetCustomValue("BufferWhileDisconnectedSize", size);
        make(data);
        protocol->autoConnect = false;
        for (int i = 1; i <= 5; ++i)
            QVERIFY(await(protocol->Publish("rt4", QString::number(i), "A::x")));
        QVERIFY(protocol->writes().isEmpty());

        // Another receiver of "Connected" must already see the replayed writes.
        QList<int> writes_seen_by_receiver;
        connect(protocol, &ProtocolIf::ProtocolStatusChanged, protocol,
                [&](const QString &, const QString &value, bool) {
                    if (value == "Connected")
                        writes_seen_by_receiver.append(protocol->writes().size());
                }, Qt::DirectConnection);
        await(protocol->simulateConnected());
        QList<QPair<QString, QString>> expected;
        for (int i = 5 - capacity + 1; i <= 5; ++i)
            expected.append({"rt4", QString::number(i)});
        QCOMPARE(protocol->writes(), expected);
        QCOMPARE(writes_seen_by_receiver, QList<int>{capacity});
    }

    // Writes still on their way when the peer was lost go back in front of what waits in the
    // buffer already (a replay under way, values routed since), in their order; past the
    // capacity the oldest go, counted.
    void unsentWritesGoBackInFront()
    {
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        data.SetCustomValue("BufferWhileDisconnectedSize", 4);
        make(data);
        protocol->autoConnect = false;
        QVERIFY(await(protocol->Publish("rt4", "5", "A::x")));
        QVERIFY(await(protocol->Publish("rt4", "6", "A::x")));
        await(protocol->simulateLossWithUnsent({{"rt4", "2"}, {"rt4", "3"}, {"rt4", "4"}}));
        QCOMPARE(protocol->droppedValueCount(), 1);
        await(protocol->simulateConnected());
        QCOMPARE(protocol->writes(),
                 (QList<QPair<QString, QString>>{{"rt4", "3"}, {"rt4", "4"}, {"rt4", "5"}, {"rt4", "6"}}));
    }

    // A value replayed from the buffer keeps the place it took when it was routed: a value
    // routed after it, waiting in the inbox while the buffer is replayed, is newer and is
    // written after it, not dropped as overtaken.
    void aReplayedValueKeepsItsPlace_data()
    {
        QTest::addColumn<bool>("putBack"); // the value was on its way to the peer at the loss
        QTest::newRow("buffered while down") << false;
        QTest::newRow("put back in front of the buffer at the loss") << true;
    }
    void aReplayedValueKeepsItsPlace()
    {
        QFETCH(bool, putBack);
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        protocol->autoConnect = false;
        const auto route = [this](const QString &value) { protocol->PublishRouted(routedToRt4(value)); };
        if (putBack)
            await(protocol->simulateLossWithUnsent({{"rt4", "1"}}));
        else
            route("1");
        // The connection comes up while a newer value waits in its inbox.
        QSemaphore let_go;
        QVERIFY(holdThread(let_go));
        const QFuture<void> up = protocol->simulateConnected();
        route("2");
        let_go.release();
        await(up);
        QTRY_COMPARE(protocol->writes(), (QList<QPair<QString, QString>>{{"rt4", "1"}, {"rt4", "2"}}));
        QCOMPARE(protocol->droppedValueCount(), 0);
    }

    // The replay leaves no place behind it: a value published directly after it takes a new
    // one, and overtakes a value routed before it that arrives later.
    void aReplayLeavesNoPlaceBehind()
    {
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        protocol->autoConnect = false;
        protocol->PublishRouted(routedToRt4("1"));
        await(protocol->simulateConnected());
        const RoutedPublish older = routedToRt4("3");
        QVERIFY(await(protocol->Publish("rt4", "4", "A::x")));
        protocol->PublishRouted(older);
        QTRY_COMPARE(protocol->droppedValueCount(), 1);
        QCOMPARE(protocol->writes(), (QList<QPair<QString, QString>>{{"rt4", "1"}, {"rt4", "4"}}));
    }

    // A value that arose at the peer during an outage and comes only at the reconnect (a
    // broker's retained message) takes its place before the values buffered for its tag
    // meanwhile: the buffered value's report then is the tag's newest, not a stale echo that
    // gives the peer the older value back. A tag with nothing buffered takes it as any new
    // value; one that holds a value newer than its place leaves it, counted.
    void aValueOfTheOutageComesBeforeTheBufferedOnes_data()
    {
        // How 300 waited for the peer during the outage: "" not at all, "buffered", or "put
        // back" in front of the buffer at the loss.
        QTest::addColumn<QString>("waited");
        // The tag took 500 of the peer's own after 300 was routed, before it was buffered.
        QTest::addColumn<bool>("newerHeld");
        QTest::addColumn<QStringList>("announced");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<int>("dropped");
        QTest::newRow("nothing buffered") << "" << false << QStringList{"250"} << QStringList() << 0;
        QTest::newRow("before the buffered value") << "buffered" << false << QStringList{"250", "300"}
                                                   << QStringList{"300"} << 0;
        QTest::newRow("before the value put back") << "put back" << false << QStringList{"250", "300"}
                                                   << QStringList{"300"} << 0;
        QTest::newRow("older than the tag's value") << "buffered" << true << QStringList{"500"}
                                                    << QStringList{"300", "500"} << 1;
    }
    void aValueOfTheOutageComesBeforeTheBufferedOnes()
    {
        QFETCH(QString, waited);
        QFETCH(bool, newerHeld);
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        protocol->autoConnect = false;
        QSignalSpy values(protocol, &ProtocolIf::ValueChanged);
        // Its place is taken when it is routed.
        const RoutedPublish routed = routedToRt4("300");
        if (newerHeld)
            await(protocol->simulateValue("rt4", "500"));
        if (waited == "buffered")
            protocol->PublishRouted(routed);
        else if (waited == "put back")
            await(protocol->simulateLossWithUnsent({{"rt4", "300"}}));
        await(protocol->simulateConnected());
        await(protocol->simulateValueOfOutage("rt4", "250"));
        // The peer reports what was written at the reconnect.
        for (const auto &[tag, value] : protocol->writes())
            await(protocol->simulateValue(tag, value));
        QStringList announced;
        for (const QList<QVariant> &args : std::as_const(values))
            announced << args.at(2).toString();
        QTEST(announced, "announced");
        QStringList written;
        for (const auto &write : protocol->writes())
            written << write.second;
        QTEST(written, "written");
        QTEST(int(protocol->droppedValueCount()), "dropped");
    }

    // Settings applied while values wait in the buffer drop them (counted): a value of the
    // outage then takes a new place, newer than a value routed meanwhile that arrives later.
    void settingsAppliedForgetTheOutage()
    {
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        protocol->autoConnect = false;
        protocol->PublishRouted(routedToRt4("300"));
        data.modified = true;
        await(protocol->SetProtocolData(data));
        const RoutedPublish meanwhile = routedToRt4("7");
        await(protocol->simulateConnected());
        await(protocol->simulateValueOfOutage("rt4", "250"));
        protocol->PublishRouted(meanwhile);
        QTRY_COMPARE(protocol->droppedValueCount(), 2); // reconfigured, then overtaken
        QVERIFY(protocol->writes().isEmpty());
    }

    // What waits in a connection at a stop (its inbox, its disconnected buffer, its script
    // runs) is counted once, wherever the program's deadline falls: before the stop reached
    // the connection's thread (counted from there, what the thread held as lost at most),
    // right as the stop marks itself begun, or not at all.
    void stopCountsWhatWaitsWhereverTheDeadlineFalls_data()
    {
        QTest::addColumn<QString>("deadline");
        QTest::newRow("before the stop reached the thread") << "before";
        QTest::newRow("as the stop marks itself begun") << "begun";
        QTest::newRow("after the stop's own count") << "none";
    }
    void stopCountsWhatWaitsWhereverTheDeadlineFalls()
    {
        QFETCH(QString, deadline);
        constexpr int kRuns = 3;
        constexpr int kBuffered = 4;
        constexpr int kInbox = 5;
        QTemporaryDir folder;
        QFile slow(folder.filePath("slow.sh"));
        QVERIFY(slow.open(QIODevice::WriteOnly) && slow.write("sleep 60\n") > 0);
        slow.close();
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        await(protocol->Connect());
        int routed = 0;
        const auto route = [&](const QVariantMap &script) {
            protocol->PublishRouted(routedToRt4(QString::number(++routed), script));
        };
        const auto lengths = [this] {
            ProtocolBase::QueueLengths now;
            QMetaObject::invokeMethod(protocol, [&] { now = protocol->queueLengths(); }, Qt::BlockingQueuedConnection);
            return now;
        };
        // Link script runs that wait: one running, the others queued.
        const QVariantMap script{{"ScriptName", "slow"}, {"ScriptCommand", "sh"}, {"ScriptPath", slow.fileName()},
                                 {"ScriptEnabled", true}, {"ScriptTimeout", 120000}};
        for (int i = 0; i < kRuns; ++i)
            route(script);
        QTRY_COMPARE(lengths().scripts, qint64(kRuns));
        // The peer is lost: values wait in the buffer.
        protocol->autoConnect = false;
        await(protocol->simulateLoss());
        for (int i = 0; i < kBuffered; ++i)
            route(QVariantMap());
        QTRY_COMPARE(lengths().inbox, qint64(0));
        if (deadline == "begun") {
            TestProtocol *target = protocol;
            QMetaObject::invokeMethod(
                protocol, [target] { target->setStopBegunHook([target] { target->CountCutShortStop(); }); },
                Qt::BlockingQueuedConnection);
        }
        // The stop is asked while the thread is busy; values routed meanwhile wait in the inbox.
        QSemaphore let_go;
        QVERIFY(holdThread(let_go));
        const QFuture<void> stopped = protocol->Stop();
        for (int i = 0; i < kInbox; ++i)
            route(QVariantMap());
        if (deadline == "before")
            protocol->CountCutShortStop();
        let_go.release();
        await(stopped);
        QCOMPARE(protocol->droppedValueCount(), qint64(kRuns + kBuffered + kInbox));
    }

    void bufferIsDroppedOnApplyAndReplayedRefusalsStaySilent()
    {
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        protocol->autoConnect = false;
        // Status 2 counts as not connected too, and a read-only tag is accepted while down.
        QVERIFY(await(protocol->Publish("rt1", "1", "A::x")));
        await(protocol->simulateConnected());
        QVERIFY(protocol->writes().isEmpty());
        await(protocol->simulateLoss());

        QVERIFY(await(protocol->Publish("rt4", "9", "A::x")));
        data.modified = true;
        await(protocol->SetProtocolData(data));
        await(protocol->simulateConnected());
        QVERIFY(protocol->writes().isEmpty());
    }

    // What the driver is handed with each write (ProtocolBase::writing()): the place and the
    // sender it was routed or published with, the moment it reached the connection (a
    // buffered one: before the reconnect that replays it; a publish: when it was asked for,
    // while the thread was busy), and for a rewrite of the tag's newer value over a stale
    // echo, that value's place and a stamp of its own.
    void writesCarryTheirProvenance()
    {
        ProtocolData data = modbusData();
        data.SetCustomValue("BufferWhileDisconnected", true);
        make(data);
        protocol->autoConnect = false;
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        const RoutedPublish buffered = routedToRt4("1");
        protocol->PublishRouted(buffered);
        QTRY_COMPARE(protocol->queueLengths().inbox, 0);
        const qint64 before_reconnect = QDateTime::currentMSecsSinceEpoch();
        await(protocol->simulateConnected());
        const RoutedPublish routed = routedToRt4("2");
        protocol->PublishRouted(routed);
        QVERIFY(await(protocol->Publish("rt4", "3", "B::y")));
        QTRY_COMPARE(protocol->writes().size(), 3);
        // The tag takes a newer value of its own; the peer then reports the older write.
        await(protocol->simulateValue("rt4", "4"));
        await(protocol->simulateValue("rt4", "3"));
        QTRY_COMPARE(protocol->writes().size(), 4);
        QSemaphore busy;
        QVERIFY(holdThread(busy));
        const QFuture<bool> asked = protocol->Publish("rt4", "5", "C::z");
        const qint64 asked_by = QDateTime::currentMSecsSinceEpoch();
        // The thread goes on later than the publish was asked for.
        QThread::msleep(5);
        busy.release();
        QVERIFY(await(asked));
        QCOMPARE(protocol->writeProvenances().value(4).sender, QString("C::z"));
        QVERIFY(protocol->writeProvenances().value(4).arrivedAtMs <= asked_by);
        const qint64 end = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(protocol->writes().value(3), (QPair<QString, QString>{"rt4", "4"}));
        const QList<ValueProvenance> written = protocol->writeProvenances();
        QCOMPARE(written.at(0).origin, buffered.provenance.origin);
        QCOMPARE(written.at(0).sender, QString("A::x"));
        QVERIFY(written.at(0).arrivedAtMs >= start && written.at(0).arrivedAtMs <= before_reconnect);
        QCOMPARE(written.at(1).origin, routed.provenance.origin);
        QVERIFY(written.at(2).origin > routed.provenance.origin);
        QCOMPARE(written.at(2).sender, QString("B::y"));
        QVERIFY(written.at(3).origin > written.at(2).origin);
        QCOMPARE(written.at(3).sender, QString("Plc::rt4"));
        for (const ValueProvenance &write : written)
            QVERIFY(write.arrivedAtMs >= start && write.arrivedAtMs <= end);
    }

    // A store settled after a reconnect (its session lost with it, the buffer on) is the store
    // of the value routed: announced with its sender as the link to skip, at its place, so
    // that the values routed after it (buffered, or routed before the reconnect and handled
    // after it) are not overtaken by it; its write waits until stored, across the session's end.
    void storeSettledAfterReconnectKeepsItsPlaceAndSender()
    {
        ProtocolData data;
        data.name = "Db";
        TagData tag;
        tag.name = "t";
        data.SetTag(tag);
        data.SetCustomValue("BufferWhileDisconnected", true);
        StoringDriver db(data);
        QSignalSpy announced(&db, &ProtocolIf::ValueChanged);
        const auto route = [&db](const QString &value, quint64 origin) {
            RoutedPublish publish;
            publish.holder = "t";
            publish.value = value;
            publish.provenance = ValueProvenance{origin, "A::x", 0};
            db.PublishRouted(publish);
        };
        db.up();
        route("a", ValueOrder::nextOrigin());
        QTRY_COMPARE(db.written(), 1);
        db.lose();
        QCOMPARE(db.echoesWaiting(), 1);
        route("b", ValueOrder::nextOrigin());
        const quint64 before_reopen = ValueOrder::nextOrigin();
        QTRY_COMPARE(db.queueLengths().inbox, 0);
        db.storeAll();
        db.up();
        route("c", before_reopen);
        QTRY_COMPARE(db.written(), 3);
        db.storeAll();
        QStringList values;
        for (const QList<QVariant> &args : std::as_const(announced)) {
            values << args.at(2).toString();
            QCOMPARE(args.at(3).value<std::optional<QString>>(), std::optional<QString>("A::x"));
        }
        QCOMPARE(values, (QStringList{"a", "b", "c"}));
        QCOMPARE(db.droppedValueCount(), 0);
        QCOMPARE(db.echoesWaiting(), 0);
    }

    void removeLinkOfMissingTagAddsNothing()
    {
        make(modbusData());
        await(protocol->RemoveLinkFromTag("ghost", "B::x"));
        QVERIFY(!await(protocol->GetProperties()).HasTag("ghost"));
    }
};

QTEST_GUILESS_MAIN(TestProtocolBase)
#include "tst_protocol_base.moc"

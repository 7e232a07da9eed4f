// What a connection keeps while its peer cannot be reached: the capacity its settings give,
// the oldest value dropped and counted past it, values put back in front in their order,
// the places told to OutagePlaces, the replay oldest first with each value's arrival.
#include <QtTest>

#include "DisconnectedBuffer.h"
#include "ProtocolData.h"
#include "ValueOrder.h"

namespace {
struct Fixture
{
    ProtocolData data;
    // "reason:holder x count", one line per call of the drop counter.
    QStringList drops;
    DisconnectedBuffer buffer{[this]() -> const ProtocolData & { return data; },
                              [this](DroppedValues::Reason reason, qint64 count, const QString &holder) {
                                  drops << QStringLiteral("%1:%2x%3")
                                               .arg(DroppedValues::reasonName(reason), holder)
                                               .arg(count);
                              }};

    explicit Fixture(const QVariant &capacity, bool enabled = true)
    {
        data.SetCustomValue("BufferWhileDisconnected", enabled);
        if (capacity.isValid())
            data.SetCustomValue("BufferWhileDisconnectedSize", capacity);
    }
    // "t@10": a value of tag t at place 10 (its text "t@10"); kept at the back, or with
    // ahead a run of them put back in front.
    void run(const QStringList &steps)
    {
        for (const QString &step : steps) {
            if (step.startsWith("ahead ")) {
                std::deque<PendingPublish> entries;
                for (const QString &one : step.mid(6).split(u',', Qt::SkipEmptyParts))
                    entries.push_back(PendingPublish{one.section(u'@', 0, 0), one, QVariantMap(),
                                                     ValueProvenance{one.section(u'@', 1).toULongLong(), "A::x", 7}});
                buffer.putAhead(std::move(entries));
            } else {
                buffer.keep(step.section(u'@', 0, 0), step, ValueProvenance{step.section(u'@', 1).toULongLong(), "A::x", 7},
                            QVariantMap());
            }
        }
    }
    // The values waiting, oldest first, taken by a replay.
    QStringList replayAll()
    {
        QStringList values;
        buffer.replay([] { return true; }, [] { return false; },
                      [&values](const PendingPublish &entry) { values << entry.value; });
        return values;
    }
};
} // namespace

class TestDisconnectedBuffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void capacityAndDrops_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("drops");
        QTest::newRow("within the capacity")
            << 3 << QStringList{"t@10", "u@20", "t@30"} << QStringList{"t@10", "u@20", "t@30"} << QStringList{};
        QTest::newRow("past it the oldest goes, counted")
            << 2 << QStringList{"t@10", "u@20", "v@30", "w@40"} << QStringList{"v@30", "w@40"}
            << QStringList{"buffer_full:tx1", "buffer_full:ux1"};
        QTest::newRow("a capacity of one keeps the newest")
            << 1 << QStringList{"t@10", "u@20"} << QStringList{"u@20"} << QStringList{"buffer_full:tx1"};
        QTest::newRow("put back in front, in their order")
            << 5 << QStringList{"t@30", "ahead u@10,v@20"} << QStringList{"u@10", "v@20", "t@30"} << QStringList{};
        QTest::newRow("put back past the capacity: the oldest of them go")
            << 3 << QStringList{"t@40", "u@50", "ahead a@10,b@20,c@30"} << QStringList{"c@30", "t@40", "u@50"}
            << QStringList{"buffer_full:ax1", "buffer_full:bx1"};
        QTest::newRow("put back into a full buffer, then one more kept")
            << 2 << QStringList{"t@30", "ahead a@10", "u@40"} << QStringList{"t@30", "u@40"}
            << QStringList{"buffer_full:ax1"};
        QTest::newRow("nothing put back") << 2 << QStringList{"t@10", "ahead "} << QStringList{"t@10"}
                                          << QStringList{};
    }
    void capacityAndDrops()
    {
        QFETCH(int, capacity);
        QFETCH(QStringList, steps);
        Fixture f(capacity);
        f.run(steps);
        QTEST(f.drops, "drops");
        QFETCH(QStringList, kept);
        QCOMPARE(f.buffer.size(), kept.size());
        QCOMPARE(f.replayAll(), kept);
        QVERIFY(f.buffer.empty());
    }

    // The capacity the settings give: a number from 1 to a million; anything else keeps one.
    void capacityFromSettings_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("capacity");
        QTest::newRow("a number") << QVariant(7) << 7;
        QTest::newRow("a number as text") << QVariant("12") << 12;
        QTest::newRow("zero") << QVariant(0) << 1;
        QTest::newRow("negative") << QVariant(-5) << 1;
        QTest::newRow("not a number") << QVariant("many") << 1;
        QTest::newRow("missing") << QVariant() << 1;
        QTest::newRow("past the bound") << QVariant(5000000) << 1000000;
        QTest::newRow("at the bound") << QVariant(1000000) << 1000000;
    }
    void capacityFromSettings()
    {
        QFETCH(QVariant, setting);
        Fixture f(setting);
        QTEST(DisconnectedBuffer::capacity(f.data), "capacity");
    }

    void defaults()
    {
        ProtocolData data;
        QCOMPARE(DisconnectedBuffer::enabled(data), false);
        DisconnectedBuffer::applyDefaults(data);
        QCOMPARE(DisconnectedBuffer::enabled(data), false);
        QCOMPARE(DisconnectedBuffer::capacity(data), 500);
        // What is set stays.
        data.SetCustomValue("BufferWhileDisconnected", true);
        data.SetCustomValue("BufferWhileDisconnectedSize", 3);
        DisconnectedBuffer::applyDefaults(data);
        QCOMPARE(DisconnectedBuffer::enabled(data), true);
        QCOMPARE(DisconnectedBuffer::capacity(data), 3);
    }

    // Not asked to buffer: the value is dropped as not connected, and leaves no place.
    void offDropsAsNotConnected()
    {
        Fixture f(5, false);
        f.run({"t@10"});
        QVERIFY(f.buffer.empty());
        QCOMPARE(f.drops, QStringList{"not_connected:tx1"});
        f.buffer.outagePlaces().connected();
        QCOMPARE(f.buffer.outagePlaces().placeOfValueOfOutage("t"), quint64(0));
    }

    // The places of what was buffered, kept or put back, are the outage's once the
    // connection is up; a value pushed out past the capacity still counts (it was routed
    // during the outage).
    void placesToldToOutagePlaces_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<quint64>("place");
        QTest::newRow("kept") << QStringList{"t@10", "t@20"} << ValueOrder::placeJustBefore(10);
        QTest::newRow("put back, older") << QStringList{"t@20", "ahead t@10"} << ValueOrder::placeJustBefore(10);
        QTest::newRow("pushed out") << QStringList{"t@10", "u@20", "u@30"} << ValueOrder::placeJustBefore(10);
        QTest::newRow("another tag's") << QStringList{"u@10"} << quint64(0);
    }
    void placesToldToOutagePlaces()
    {
        QFETCH(QStringList, steps);
        Fixture f(2);
        f.run(steps);
        f.buffer.outagePlaces().connected();
        QTEST(f.buffer.outagePlaces().placeOfValueOfOutage("t"), "place");
    }

    // A value keeps its provenance; a publish made directly (place 0) takes a new place,
    // later than any taken before, and one not yet stamped (put back or kept) arrives now.
    void provenanceCompleted()
    {
        Fixture f(5);
        const quint64 before = ValueOrder::nextOrigin();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        f.buffer.keep("t", "1", ValueProvenance{0, "", 0}, QVariantMap());
        f.buffer.keep("t", "2", ValueProvenance{40, "A::x", 111}, QVariantMap());
        f.buffer.putAhead({PendingPublish{"t", "0", QVariantMap(), ValueProvenance{30, "A::y", 0}}});
        std::vector<ValueProvenance> seen;
        f.buffer.replay([] { return true; }, [] { return false; },
                        [&seen](const PendingPublish &entry) { seen.push_back(entry.provenance); });
        QCOMPARE(seen.size(), size_t(3));
        QCOMPARE(seen[0].origin, quint64(30));
        QVERIFY(seen[0].arrivedAtMs >= now);
        QVERIFY(seen[1].origin > before);
        QVERIFY(seen[1].arrivedAtMs >= now);
        QCOMPARE(seen[2], (ValueProvenance{40, "A::x", 111}));
    }

    // The replay hands values over oldest first with their own arrival, stops with what is
    // left when it must wait (false) or the connection is down (true), and keeps the
    // values' script configuration and sender.
    void replay()
    {
        Fixture f(5);
        QVariantMap script{{"ScriptName", "s"}};
        f.buffer.putAhead({PendingPublish{"t", "1", script, ValueProvenance{10, "A::x", 111}},
                           PendingPublish{"t", "2", QVariantMap(), ValueProvenance{20, "A::y", 222}},
                           PendingPublish{"u", "3", QVariantMap(), ValueProvenance{30, "A::z", 333}}});
        QStringList seen;
        int turns = 0;
        const auto write = [&](const PendingPublish &entry) {
            seen << QStringLiteral("%1=%2 %3 %4 %5")
                        .arg(entry.holder, entry.value, entry.provenance.sender)
                        .arg(entry.provenance.arrivedAtMs)
                        .arg(entry.scriptConfig.value("ScriptName").toString());
        };
        QCOMPARE(f.buffer.replay([] { return true; }, [&turns] { return ++turns > 1; }, write), false);
        QCOMPARE(seen, QStringList{"t=1 A::x 111 s"});
        QCOMPARE(f.buffer.size(), 2);
        QCOMPARE(f.buffer.replay([] { return false; }, [] { return false; }, write), true);
        QCOMPARE(f.buffer.size(), 2);
        QCOMPARE(f.buffer.replay([] { return true; }, [] { return false; }, write), true);
        QCOMPARE(seen, (QStringList{"t=1 A::x 111 s", "t=2 A::y 222 ", "u=3 A::z 333 "}));
    }

    // New settings: what waits is dropped as reconfigured (one count, naming the newest), and
    // the places are forgotten; a plain clear leaves the places to the outage.
    void reconfiguredAndClear()
    {
        Fixture f(5);
        f.run({"t@10", "u@20"});
        f.buffer.reconfigured();
        QVERIFY(f.buffer.empty());
        QCOMPARE(f.drops, QStringList{"reconfigured:ux2"});
        f.buffer.outagePlaces().connected();
        QCOMPARE(f.buffer.outagePlaces().placeOfValueOfOutage("t"), quint64(0));
        f.buffer.reconfigured();
        QCOMPARE(f.drops.size(), 1);

        f.run({"t@30"});
        f.buffer.clear();
        QVERIFY(f.buffer.empty());
        f.buffer.outagePlaces().connected();
        QCOMPARE(f.buffer.outagePlaces().placeOfValueOfOutage("t"), ValueOrder::placeJustBefore(30));
    }
};

QTEST_GUILESS_MAIN(TestDisconnectedBuffer)
#include "tst_disconnected_buffer.moc"

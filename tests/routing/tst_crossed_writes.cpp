// Values written at two places of a linked loop at once, through real peers on 127.0.0.1:
// a ring of Modbus TCP servers linked one way, and an MQTT topic (through a mosquitto broker)
// linked both ways with a Modbus TCP server register. Whatever crosses, every place ends on
// one value, the value that arose last, and the connections go quiet: counted, once the
// values agree, as no further announcement while every connection's queue is passed
// through again. Peers that never report writes back (the program's OPC UA server, a TCP
// peer) linked both ways with a register: a value their client sends travels back, also
// when the same text was routed to them before. A register linked both ways with a client
// of another server, which that server's other client writes: the client's reading of the
// other client's value is that value, not the echo of an older write of the same text.
// Values a Modbus table words its own way ("true" read back as "1") are still echoes. A web
// service's late answer to an older write is not written back over a newer value.
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>
#include <mosquitto.h>

#include "CuttingProxy.h"
#include "DriverTestKit.h"
#include "HttpTestServer.h"
#include "ModbusTestKit.h"
#include "MosquittoBroker.h"
#include "MqttFixedHeader.h"
#include "MqttTestPackets.h"
#include "OpcUaTestClient.h"
#include "ProtocolManager.h"
#include "TestSupport.h"

using namespace ModbusTestKit;
using TestSupport::linkTo;

namespace {
constexpr ProtocolType kTcpServer = 1;
constexpr ProtocolType kMqtt = 5;
constexpr ProtocolType kSocket = 6;
constexpr ProtocolType kOpcUaServer = 11;

ProtocolData modbusServer(const QString &name, quint16 port, const QString &link_to, const QString &link_tag)
{
    QVariantMap settings = serverTables();
    settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(port)}, {"id", 1}});
    TagData hr = tag("hr", 4, 0);
    const LinkData link = linkTo(link_to, link_tag);
    hr.links.insert(link.linkName, link);
    return connection(name, settings, {hr});
}

constexpr ProtocolType kTcpClient = 2;
constexpr ProtocolType kOpcUaClient = 8;
constexpr ProtocolType kRest = 9;

// A master of its own on one server: writes holding register 0 (function 6), the request
// sent at once, the reply read later.
class RegisterWriter
{
public:
    bool open(quint16 port)
    {
        socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
        return socket_.waitForConnected(5000);
    }
    void send(quint16 value)
    {
        const quint16 id = ++transaction_;
        const char request[] = {char(id >> 8), char(id), 0, 0, 0, 6, 1, 6, 0, 0, char(value >> 8), char(value)};
        socket_.write(request, sizeof request);
        socket_.flush();
        ++expected_;
    }
    // Waits for the replies of everything sent, running the test's events meanwhile (the
    // program's server may need them to go on); false only if they never come.
    bool replied()
    {
        const qint64 size = qint64(expected_) * 12;
        if (!QTest::qWaitFor([&] { return socket_.bytesAvailable() >= size; }, 60000))
            return false;
        socket_.read(size);
        expected_ = 0;
        return true;
    }

private:
    QTcpSocket socket_;
    quint16 transaction_ = 0;
    int expected_ = 0;
};

// A client of the broker with its own network thread: publishes at once and keeps the last
// message of its subscription.
class TopicPeer
{
public:
    explicit TopicPeer(quint16 port, const QByteArray &id = "crossed-writes-peer")
    {
        client_ = mosquitto_new(id.constData(), true, this);
        mosquitto_message_callback_set(client_, [](mosquitto *mosq, void *self, const mosquitto_message *message) {
            auto *peer = static_cast<TopicPeer *>(self);
            QMutexLocker lock(&peer->mutex_);
            peer->last_ = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
            peer->received_.append(QString::fromUtf8(peer->last_));
            if (!peer->answerTo_.isEmpty() && peer->last_ == peer->answerTo_) {
                peer->answerTo_.clear();
                for (const QByteArray &answer : std::as_const(peer->answers_))
                    mosquitto_publish(mosq, nullptr, message->topic, int(answer.size()), answer.constData(), 0, false);
            }
        });
        connected_ = mosquitto_connect(client_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
            && mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
    }
    ~TopicPeer()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool subscribe(const char *topic) { return connected_ && mosquitto_subscribe(client_, nullptr, topic, 0) == 0; }
    void publish(const char *topic, const QByteArray &payload)
    {
        mosquitto_publish(client_, nullptr, topic, int(payload.size()), payload.constData(), 0, false);
    }
    // Publishes the payloads, back to back, to the same topic on the network thread as soon
    // as a message of that text arrives (once).
    void answerOnce(const QByteArray &to, const QList<QByteArray> &payloads)
    {
        QMutexLocker lock(&mutex_);
        answerTo_ = to;
        answers_ = payloads;
    }
    // Whether the library still holds publishes that its socket has not taken.
    bool sending() const { return mosquitto_want_write(client_); }
    int socket() const { return mosquitto_socket(client_); }
    QString last() const
    {
        QMutexLocker lock(&mutex_);
        return QString::fromUtf8(last_);
    }
    // Every message of the subscription, in order.
    QStringList received() const
    {
        QMutexLocker lock(&mutex_);
        return received_;
    }

private:
    mosquitto *client_ = nullptr;
    bool connected_ = false;
    mutable QMutex mutex_;
    QByteArray last_;
    QStringList received_;
    QByteArray answerTo_;
    QList<QByteArray> answers_;
};

// A broker of the test's own that breaks MQTT on purpose, as a broker that loses messages
// for its client may: it accepts one client and its subscriptions, hands back to the client
// only one of every `every` of its publishes (the others' echoes are dropped) and never
// answers an unsubscribe (unless it answers proofs, as MQTT has it). The test sends values
// of other clients through it, and may hold it: it then reads nothing of the client until
// released, so that what the test sends meanwhile comes before the echoes of the backlog,
// next to each other. It keeps the payloads of pair/t in the order it handled them.
class ForgetfulBroker : public QTcpServer
{
public:
    explicit ForgetfulBroker(int every, bool answers_proofs = false) : every_(every), answersProofs_(answers_proofs)
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            client_ = nextPendingConnection();
            connect(client_, &QTcpSocket::readyRead, this, [this] {
                if (!held_)
                    answer();
            });
        });
    }
    void hold() { held_ = true; }
    void release()
    {
        held_ = false;
        answer();
    }
    // Ends the client's connection (what it had not read of the client is lost); the next
    // connection is answered.
    void cut()
    {
        held_ = false;
        buffer_.clear();
        client_->abort();
    }
    // A message of another client.
    void sendOther(const QByteArray &topic, const QByteArray &payload)
    {
        if (topic == "pair/t")
            handled.append(payload);
        client_->write(MqttTestPackets::publish(0, topic, payload));
    }
    QList<QByteArray> handled;
    int subscriptions = 0;
    int publishes = 0; // the client's

private:
    void answer()
    {
        buffer_ += client_->readAll();
        for (;;) {
            const MqttFixedHeader header = MqttFixedHeader::parse(buffer_.constData(), buffer_.size());
            if (header.state != MqttFixedHeader::State::Complete || buffer_.size() < header.packetBytes())
                return;
            const QByteArray packet = buffer_.left(header.packetBytes());
            const QByteArray body = packet.mid(header.headerBytes);
            buffer_.remove(0, header.packetBytes());
            if (header.type == 1) { // CONNECT
                client_->write(QByteArray("\x20\x02\x00\x00", 4));
            } else if (header.type == 8) { // SUBSCRIBE: SUBACK with its packet id, QoS 0 granted
                client_->write(QByteArray("\x90\x03", 2) + body.left(2) + char(0));
                ++subscriptions;
            } else if (header.type == 12) { // PINGREQ
                client_->write(QByteArray("\xD0\x00", 2));
            } else if (header.type == 10 && answersProofs_) { // UNSUBSCRIBE: UNSUBACK with its packet id
                client_->write(QByteArray("\xB0\x02", 2) + body.left(2));
            } else if (header.type == MqttFixedHeader::kPublish) {
                const int topic_bytes = quint8(body.at(0)) << 8 | quint8(body.at(1));
                if (body.mid(2, topic_bytes) == "pair/t")
                    handled.append(body.mid(2 + topic_bytes));
                if (++publishes % every_ == every_ / 2)
                    client_->write(packet);
            }
        }
    }
    int every_;
    bool answersProofs_;
    bool held_ = false;
    QTcpSocket *client_ = nullptr;
    QByteArray buffer_;
};

// A broker of the test and a connection of the program to it, whose tag "t" (topic pair/t)
// links to the given destination tag; tag "probe" (topic pair/probe) links nowhere.
ProtocolData topicConnection(const QString &name, quint16 broker_port, const LinkData &link, bool buffer,
                             const QString &client_id = QStringLiteral("crossed-writes-program"))
{
    ProtocolData mqtt;
    mqtt.name = name;
    mqtt.SetCustomValue("Ip", "127.0.0.1");
    mqtt.SetCustomValue("Port", broker_port);
    mqtt.SetCustomValue("id", client_id);
    mqtt.SetCustomValue("BufferWhileDisconnected", buffer);
    TagData t;
    t.name = "t";
    t.customData.insert("Variable", "pair/t");
    t.links.insert(link.linkName, link);
    mqtt.SetTag(t);
    TagData probe;
    probe.name = "probe";
    probe.customData.insert("Variable", "pair/probe");
    mqtt.SetTag(probe);
    return mqtt;
}
} // namespace

class TestCrossedWrites : public QObject, public ManagerFixture
{
    Q_OBJECT

    // Announcements of the given tags by the manager's connections, counted where they are made.
    std::atomic<int> announced{0};
    void countAnnouncements(const QString &name, const QString &tag_name)
    {
        QObject::connect(manager->Protocol(name).get(), &ProtocolIf::ValueChanged, this,
                         [this, tag_name](const QString &, const QString &holder) {
                             if (holder == tag_name)
                                 ++announced;
                         },
                         Qt::DirectConnection);
    }
    // Stops every connection as the program's stop does: the crossing and its settling left
    // no error line (values overtaken as it settled are counted in notices).
    void stopWithoutErrorLines(const QStringList &names)
    {
        manager->StopAllProtocols(5000);
        for (const QString &name : names) {
            QVERIFY(DriverTestKit::waitForLogMarker(name));
            for (const QString &line : DriverTestKit::loggedLines(name))
                QVERIFY2(!line.contains("[LEVEL=ERROR]") || line.contains("end of test marker"), qPrintable(line));
        }
    }
    // Runs once through every connection's queue.
    void passThrough(const QStringList &names)
    {
        for (const QString &name : names)
            TestSupport::await(manager->Protocol(name)->GetProperties());
    }
    // A topic pair and another client of its broker: the values of both ends and the last
    // message the client received.
    QString pairEnds(const QString &topic_side, const QString &register_side, const TopicPeer &peer) const
    {
        return value(*manager, topic_side, "t") + u' ' + value(*manager, register_side, "hr") + u' ' + peer.last();
    }
    // The three agree, and still agree after a message behind everything on the broker has
    // arrived and both queues have been passed through, with nothing announced meanwhile.
    bool pairSettled(const QString &topic_side, const QString &register_side, TopicPeer &peer)
    {
        const auto agree = [&] {
            const QString topic_value = value(*manager, topic_side, "t");
            return !topic_value.isEmpty() && topic_value == value(*manager, register_side, "hr")
                && topic_value == peer.last();
        };
        if (!agree())
            return false;
        const int before = announced;
        const QString marker = QStringLiteral("mark%1").arg(++probes);
        peer.publish("pair/probe", marker.toUtf8());
        if (!QTest::qWaitFor([&] { return value(*manager, topic_side, "probe") == marker; }, 5000))
            return false;
        passThrough({topic_side, register_side, topic_side, register_side});
        return announced == before && agree();
    }
    int probes = 0;
    // The values one tag of a connection took, in order, from recordTaken on (the test's
    // function and its connections' end).
    QMutex takenMutex;
    QHash<QString, QStringList> takenValues; // by connection
    QString firstRecorded;
    void recordTaken(const QString &name, const QString &tag_name)
    {
        if (firstRecorded.isEmpty())
            firstRecorded = name;
        QObject::connect(manager->Protocol(name).get(), &ProtocolIf::ValueChanged, this,
                         [this, name, tag_name](const QString &, const QString &holder, const QString &text) {
                             QMutexLocker lock(&takenMutex);
                             if (holder == tag_name)
                                 takenValues[name].append(text);
                         },
                         Qt::DirectConnection);
    }
    // What the tag of the connection (the first one recorded when not given) took.
    QStringList taken(const QString &name = QString())
    {
        QMutexLocker lock(&takenMutex);
        return takenValues.value(name.isEmpty() ? firstRecorded : name);
    }
    // What the register took, told apart: the master's writes (in order), values of other
    // clients (each once at most), and anything else, an old value handed to it again.
    struct Taken
    {
        qsizetype masterWrites = 0;
        QStringList others;
        int old = 0;
    };
    Taken takenBesides(const QStringList &written, const QStringList &others, const QString &name = QString())
    {
        Taken took;
        QStringList unseen = others;
        for (const QString &text : taken(name)) {
            if (took.masterWrites < written.size() && text == written.at(took.masterWrites))
                ++took.masterWrites;
            else if (unseen.removeOne(text))
                took.others.append(text);
            else
                ++took.old;
        }
        if (took.old > 0)
            qInfo("old values handed to the register: %d", took.old);
        return took;
    }
    // A topic linked both ways with a register: tag "t" of an MQTT connection to a broker of
    // the test, and holding register "hr" of a Modbus TCP server of the program with a master
    // of its own; with a mosquitto broker, another client subscribed to the topic.
    struct TopicPair
    {
        QString topicSide;
        QString registerSide;
        RegisterWriter writer;
        std::unique_ptr<TopicPeer> peer;
    };
    // The master writes 2, 3, ... count + 1 (coming round after 65535), sent ahead of their
    // replies, at most 5,000 at a time.
    static void writeCounting(RegisterWriter &writer, int count, QStringList &written)
    {
        for (int i = 0; i < count; ++i) {
            writer.send(quint16(2 + i));
            written.append(QString::number(quint16(2 + i)));
            if ((i + 1) % 5000 == 0)
                QVERIFY(writer.replied());
        }
        QVERIFY(writer.replied());
    }
    // buffer: the topic's connection buffers the values routed to it while disconnected.
    // client_id: the topic connection's (with a mosquitto broker, another client then joins
    // only for the default one).
    void openTopicPair(TopicPair &pair, const QString &label, quint16 broker_port, const MosquittoBroker *mosquitto,
                       bool buffer = false, const QString &client_id = QStringLiteral("crossed-writes-program"))
    {
        pair.topicSide = DriverTestKit::connectionName() + u'/' + label + "Topic";
        pair.registerSide = DriverTestKit::connectionName() + u'/' + label + "Register";
        create(kMqtt,
               topicConnection(pair.topicSide, broker_port, linkTo(pair.registerSide, "hr"), buffer, client_id));
        const quint16 modbus_port = TestSupport::freeTcpPort();
        create(kTcpServer, modbusServer(pair.registerSide, modbus_port, pair.topicSide, "t"));
        connectAndWait(pair.registerSide);
        connectAndWait(pair.topicSide);
        if (mosquitto) {
            QVERIFY(mosquitto->waitForSubscriptions(client_id, 2));
            if (client_id == QStringLiteral("crossed-writes-program")) {
                pair.peer = std::make_unique<TopicPeer>(mosquitto->port());
                QVERIFY(pair.peer->subscribe("pair/t"));
                QVERIFY(mosquitto->waitForSubscriptions("crossed-writes-peer", 1));
            }
        }
        countAnnouncements(pair.topicSide, "t");
        countAnnouncements(pair.registerSide, "hr");
        QVERIFY(pair.writer.open(modbus_port));
    }

    // A topic pair whose connection reaches the broker through the relay, the register's values
    // recorded; mqtt311: the relay refuses MQTT 5, so the connection speaks 3.1.1.
    void openRelayedPair(TopicPair &pair, const QString &label, const MosquittoBroker &broker, CuttingProxy &relay,
                         bool mqtt311)
    {
        QVERIFY(relay.port() != 0);
        relay.refuseMqtt5(mqtt311);
        openTopicPair(pair, label, relay.port(), &broker);
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");
    }

    // A topic pair on a broker that keeps the copy 100 of the topic, taken by both ends at
    // the first connection as the starting state; the register's values are recorded from
    // then on, and the master writes 200 through the link.
    // port: where the connection finds the broker (0: its own port).
    void openRetainedPair(TopicPair &pair, const MosquittoBroker &broker, const QString &label, bool buffer,
                          quint16 port = 0)
    {
        QVERIFY(broker.publish("pair/t", "100", true));
        openTopicPair(pair, label, port != 0 ? port : broker.port(), &broker, buffer);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString("100"));
        QTRY_COMPARE(value(*manager, pair.topicSide, "t"), QString("100"));
        recordTaken(pair.registerSide, "hr");
        pair.writer.send(200);
        QVERIFY(pair.writer.replied());
        QTRY_COMPARE(pair.peer->last(), QString("200"));
        QTRY_COMPARE(value(*manager, pair.topicSide, "t"), QString("200"));
    }
    // The topic's connection, once lost, connects again only when the flag answered is set
    // (it is cleared here): it spends no attempt while the machine seems off the network.
    std::shared_ptr<std::atomic<bool>> holdReconnection(const QString &topic_side)
    {
        auto online = std::make_shared<std::atomic<bool>>(false);
        auto *topic_connection = static_cast<ProtocolBase *>(manager->Protocol(topic_side).get());
        QMetaObject::invokeMethod(
            topic_connection,
            [topic_connection, online] {
                topic_connection->setReconnectTiming(DriverTestKit::shortSeries());
                topic_connection->setNetworkOnlineCheck([online] { return online->load(); });
            },
            Qt::BlockingQueuedConnection);
        return online;
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        mosquitto_lib_init();
    }
    void cleanupTestCase() { mosquitto_lib_cleanup(); }
    void init()
    {
        setUp();
        announced = 0;
        probes = 0;
        takenValues.clear();
        firstRecorded.clear();
    }
    void cleanup() { tearDown(); }

    void ringOfModbusServers()
    {
        // A -> B -> C -> A, one-way links between holding registers 0. Named for this run, so
        // that their logs hold this run's lines only.
        const QString run = DriverTestKit::connectionName();
        const QStringList names{run + "/RingA", run + "/RingB", run + "/RingC"};
        const QList<quint16> ports = {TestSupport::freeTcpPort(), TestSupport::freeTcpPort(), TestSupport::freeTcpPort()};
        for (int i = 0; i < 3; ++i) {
            create(kTcpServer, modbusServer(names.at(i), ports.at(i), names.at((i + 1) % 3), "hr"));
            connectAndWait(names.at(i));
            countAnnouncements(names.at(i), "hr");
        }
        RegisterWriter at_a;
        RegisterWriter at_b;
        QVERIFY(at_a.open(ports.at(0)));
        QVERIFY(at_b.open(ports.at(1)));

        // One write goes round once.
        at_a.send(1);
        QVERIFY(at_a.replied());
        for (const QString &name : names)
            QTRY_COMPARE(value(*manager, name, "hr"), QString("1"));

        // Crossed writes at A and B, round after round.
        const int rounds = 10;
        for (int round = 0; round < rounds; ++round) {
            at_a.send(quint16(1000 + round));
            at_b.send(quint16(2000 + round));
            QVERIFY(at_a.replied());
            QVERIFY(at_b.replied());
        }
        auto agree = [&] {
            const QString a = value(*manager, names.at(0), "hr");
            return a == value(*manager, names.at(1), "hr") && a == value(*manager, names.at(2), "hr");
        };
        // Agreeing, and still agreeing after a pass through every queue that announced nothing.
        auto settled = [&] {
            if (!agree())
                return false;
            const int before = announced;
            passThrough(names + names);
            return announced == before && agree();
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 15000);
        const int settled_count = announced;
        const QString final_value = value(*manager, names.at(0), "hr");
        passThrough(names + names);
        QCOMPARE(int(announced), settled_count);
        // The value that arose last: one of the last round's two.
        QVERIFY2(final_value == QString::number(1000 + rounds - 1) || final_value == QString::number(2000 + rounds - 1),
                 qPrintable(final_value));
        for (const QString &name : names)
            QCOMPARE(value(*manager, name, "hr"), final_value);
        stopWithoutErrorLines(names);
    }

    void topicAndRegisterBothWays()
    {
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair pair;
        openTopicPair(pair, "Pair", broker.port(), &broker);
        if (QTest::currentTestFailed())
            return;
        const QString &topic_side = pair.topicSide;
        const QString &register_side = pair.registerSide;
        TopicPeer &peer = *pair.peer;
        RegisterWriter &writer = pair.writer;

        const int rounds = 200;
        const auto ends = [&] { return pairEnds(topic_side, register_side, peer); };
        const auto settled = [&] { return pairSettled(topic_side, register_side, peer); };
        // Bursts of crossed rounds, each followed by its settling: which value wins a
        // crossing depends on timing, so one burst may happen to end well. The pair ends on
        // a value of the last round: which of its two arose last depends on timing too.
        for (int burst = 0; burst < 3; ++burst) {
            int last = 0;
            for (int round = 0; round < rounds; ++round) {
                last = burst * rounds + round;
                peer.publish("pair/t", QByteArray::number(30000 + last));
                writer.send(quint16(1000 + last));
                QVERIFY(writer.replied());
            }
            QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(ends()), 20000);
            QVERIFY2(settled(), qPrintable(ends()));
            const QString final_value = value(*manager, register_side, "hr");
            QVERIFY2(final_value == QString::number(1000 + last) || final_value == QString::number(30000 + last),
                     qPrintable(ends()));
        }
        stopWithoutErrorLines({topic_side, register_side});
    }

    void stalledBrokerThenAnotherValue_data()
    {
        // writes: how many the master makes while the broker stands still (2, 3, ...: of
        // 3,000, the first 1,976 are pushed out of the kept writes and recorded). others:
        // values of other clients, one client each: texts no write had, or those of writes
        // still on their way (whose echoes come after the values). resumed: when they publish:
        // while the broker stands still (-1), or once it went on and the first of them has
        // received that many messages (0: at once), next to each other among the program's
        // echoes. before (while the broker stands still): messages of another topic each of
        // those clients sends before its value; going on, the broker takes one message of
        // each client in turn, so that the values come after about as many of the program's
        // publishes. first, last: where among the program's echoes the values must come for
        // the row to show what it is meant to (last -1: anywhere).
        QTest::addColumn<int>("writes");
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<int>("resumed");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        // mqtt311: the connection speaks 3.1.1 (a proxy before the broker refuses MQTT 5, and
        // holds what the broker does not read), so its echoes are told by their text.
        QTest::addColumn<bool>("mqtt311");
        QTest::newRow("at the start of the drain") << 3000 << QStringList{"60000"} << -1 << 0 << 0 << 500 << false;
        QTest::newRow("amid the writes pushed out") << 3000 << QStringList{"60000"} << -1 << 1000 << 500 << 1900 << false;
        QTest::newRow("at the end of the drain") << 3000 << QStringList{"60000"} << -1 << 2900 << 1976 << 3000 << false;
        QTest::newRow("a recorded write's text, at the start of the drain")
            << 3000 << QStringList{"1500"} << -1 << 0 << 0 << 500 << false;
        QTest::newRow("a kept write's text, amid the drain") << 3000 << QStringList{"2800"} << -1 << 1000 << 500 << 1900 << false;
        // 60000 is the text of three of the writes, a whole turn of the counter apart.
        QTest::newRow("a counter that comes round, a text of three waiting writes")
            << 200000 << QStringList{"60000"} << -1 << 0 << 0 << -1 << true;
        QTest::newRow("two waiting writes' texts, rising, at the resume")
            << 5000 << QStringList{"2501", "2502"} << 0 << 0 << 0 << 2400 << false;
        QTest::newRow("two waiting writes' texts, falling, at the resume")
            << 5000 << QStringList{"2502", "2501"} << 0 << 0 << 0 << 2400 << false;
        QTest::newRow("two waiting writes' texts, rising, amid the drain")
            << 5000 << QStringList{"3501", "3502"} << 2000 << 0 << 1000 << 3400 << false;
    }

    void stalledBrokerThenAnotherValue()
    {
        // A topic linked both ways with a register. The broker stands still while a master
        // writes the register 2, 3, ... (the program publishes each); other clients publish
        // their values meanwhile or as the broker goes on. The broker handles them among the
        // program's writes: both ends and the broker end on the value it handled last, and the
        // register never steps back, also when the values have the texts of writes whose echoes
        // are still to come: it takes other clients' values only, each once at most.
        QFETCH(int, writes);
        QFETCH(QStringList, others);
        QFETCH(int, resumed);
        QFETCH(int, before);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(bool, mqtt311);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        std::unique_ptr<CuttingProxy> relay;
        if (mqtt311) {
            relay = std::make_unique<CuttingProxy>(broker.port());
            QVERIFY(relay->port() != 0);
            relay->refuseMqtt5(true);
        }
        TopicPair pair;
        openTopicPair(pair, "Stall", relay ? relay->port() : broker.port(), &broker);
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");
        // Each value after the first comes from a client of its own.
        std::vector<std::unique_ptr<TopicPeer>> clients;
        for (qsizetype i = 1; i < others.size(); ++i) {
            clients.push_back(std::make_unique<TopicPeer>(broker.port(), "crossed-writes-other-" + QByteArray::number(i)));
            QVERIFY(clients.back()->subscribe("pair/probe"));
        }

        QVERIFY(broker.pause());
        QStringList written;
        writeCounting(pair.writer, writes, written);
        // Generous for a slow machine: each write is answered, routed and published.
        const int patience = 20000 + writes / 5;
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.registerSide, "hr"), written.constLast(), patience);
        passThrough({pair.topicSide, pair.topicSide});
        const auto publishOthers = [&] {
            pair.peer->publish("pair/t", others.constFirst().toUtf8());
            for (size_t i = 0; i < clients.size(); ++i)
                clients[i]->publish("pair/t", others.at(qsizetype(i) + 1).toUtf8());
        };
        if (resumed < 0) {
            for (int i = 0; i < before; ++i) {
                pair.peer->publish("pair/filler", "x");
                for (const std::unique_ptr<TopicPeer> &client : clients)
                    client->publish("pair/filler", "x");
            }
            publishOthers();
            QTRY_VERIFY(!pair.peer->sending());
            for (const std::unique_ptr<TopicPeer> &client : clients)
                QTRY_VERIFY(!client->sending());
            QVERIFY(broker.resume());
        } else {
            QVERIFY(broker.resume());
            if (resumed > 0) {
                // Amid the drain: the broker stands still again while the values are sent, so
                // that a busy machine's late publishes still come among the waiting echoes.
                QTRY_VERIFY_WITH_TIMEOUT(pair.peer->received().size() >= resumed, patience);
                QVERIFY(broker.pause());
            }
            publishOthers();
            if (resumed > 0) {
                QTRY_VERIFY(!pair.peer->sending());
                for (const std::unique_ptr<TopicPeer> &client : clients)
                    QTRY_VERIFY(!client->sending());
                QVERIFY(broker.resume());
            }
        }

        QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                  qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)),
                                  patience + 10000);
        const Taken took = takenBesides(written, others);
        QVERIFY2(took.old == 0, qPrintable(QStringLiteral("%1 old values handed to the register").arg(took.old)));
        QVERIFY2(took.masterWrites == written.size(), qPrintable(QString::number(took.masterWrites)));
        // The broker's order decides which arose last: the values came before the echoes of
        // their texts (the first message of each text is another client's), and the last write
        // arose after them unless its echo came before them.
        const QStringList received = pair.peer->received();
        QString arose_last = written.constLast();
        for (const QString &other : std::as_const(others)) {
            if (received.indexOf(other) > received.lastIndexOf(arose_last))
                arose_last = other;
        }
        QCOMPARE(value(*manager, pair.registerSide, "hr"), arose_last);
        if (arose_last != written.constLast())
            QCOMPARE(took.others.constLast(), arose_last);
        if (last >= 0) {
            // Among the echoes: the other clients' values come where the row means them to.
            for (const QString &other : std::as_const(others)) {
                const qsizetype at = received.indexOf(other);
                QVERIFY2(at >= first && at <= last, qPrintable(QStringLiteral("%1 at %2").arg(other).arg(at)));
            }
        }
        stopWithoutErrorLines({pair.topicSide, pair.registerSide});
    }

    void burstThenAWaitingWritesText_data()
    {
        // writes: the master's burst, 2, 3, ...; others: the numbers of the writes whose
        // texts other clients publish, one each, at once.
        QTest::addColumn<int>("writes");
        QTest::addColumn<QList<int>>("others");
        QTest::newRow("200 writes, the text of the 150th") << 200 << QList<int>{150};
        QTest::newRow("20 writes, the text of the 15th") << 20 << QList<int>{15};
        QTest::newRow("200 writes, the texts of the 150th and 151st") << 200 << QList<int>{150, 151};
        QTest::newRow("200 writes, the texts of the 151st and 150th") << 200 << QList<int>{151, 150};
    }

    void burstThenAWaitingWritesText()
    {
        // The pair with a broker that never stands still: the master writes a burst, and as
        // soon as the echo of its first write reaches the other client, that client publishes
        // the texts of later writes, whose echoes are still to come (each value from a client of
        // its own, when the echo reaches it). The register takes the
        // master's writes, and the other client's values once each at most, and nothing else
        // (no older write again), and both ends end on the value that arose last.
        QFETCH(int, writes);
        QFETCH(QList<int>, others);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair pair;
        openTopicPair(pair, "Burst", broker.port(), &broker);
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");

        QStringList written;
        for (int i = 0; i < writes; ++i)
            written.append(QString::number(2 + i));
        QStringList values_of_others;
        QList<QByteArray> payloads;
        for (const int other : std::as_const(others)) {
            values_of_others.append(written.at(other - 1));
            payloads.append(values_of_others.constLast().toUtf8());
        }
        // Each value from a client of its own, all as soon as the echo arrives.
        pair.peer->answerOnce(written.constFirst().toUtf8(), {payloads.constFirst()});
        std::vector<std::unique_ptr<TopicPeer>> clients;
        for (qsizetype i = 1; i < payloads.size(); ++i) {
            const QByteArray id = "crossed-writes-other-" + QByteArray::number(i);
            clients.push_back(std::make_unique<TopicPeer>(broker.port(), id));
            QVERIFY(clients.back()->subscribe("pair/t"));
            QVERIFY(broker.waitForSubscriptions(QString::fromLatin1(id), 1));
            clients.back()->answerOnce(written.constFirst().toUtf8(), {payloads.at(i)});
        }
        for (int i = 0; i < writes; ++i)
            pair.writer.send(quint16(2 + i));
        QVERIFY(pair.writer.replied());
        QTRY_VERIFY_WITH_TIMEOUT(pair.peer->received().contains(written.constFirst()), 10000);

        QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                  qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)), 20000);
        // The other client's values came in among the master's writes or after them.
        const Taken took = takenBesides(written, values_of_others);
        QVERIFY2(took.old == 0, qPrintable(QStringLiteral("%1 old values handed to the register: %2")
                                               .arg(took.old)
                                               .arg(taken().join(u' '))));
        QVERIFY2(took.masterWrites == written.size(), qPrintable(taken().join(u' ')));
        QCOMPARE(value(*manager, pair.registerSide, "hr"), taken().constLast());
        stopWithoutErrorLines({pair.topicSide, pair.registerSide});
        // The broker handles the other clients' values among the burst: before the echoes of
        // later writes they are overtaken where they come (or, on a busy machine whose master
        // was still writing when they came, at the register). Either way they were counted.
        QVERIFY2(!took.others.isEmpty() || DriverTestKit::droppedLogged(pair.registerSide, "overtaken") > 0
                     || DriverTestKit::droppedLogged(pair.topicSide, "overtaken") > 0,
                 qPrintable(taken().join(u' ')));
    }

    void brokerThatDropsEchoesAndNeverProves()
    {
        // The same pair with a broker that hands back one of every 100 publishes and never
        // answers the unsubscribe that tells what it has passed. After 3,000 writes (the last
        // echo handed back is of the 2,950th), values of another client come: each is the
        // broker's newest and reaches the register.
        ForgetfulBroker broker(100);
        QVERIFY(broker.isListening());
        TopicPair pair;
        openTopicPair(pair, "Forgetful", broker.serverPort(), nullptr);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(broker.subscriptions, 2);
        recordTaken(pair.registerSide, "hr");

        const int writes = 3000;
        QStringList written;
        writeCounting(pair.writer, writes, written);
        QTRY_COMPARE_WITH_TIMEOUT(broker.publishes, writes, 20000);
        // Without answers the broker's order is never known: what the reports left in doubt is
        // settled without it once the broker, silent, has long left a proof unanswered.
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.topicSide, "t"), QString::number(1 + 2950), 30000);
        const QStringList others{"60001", "60002", "60003"};
        for (const QString &other : others) {
            broker.sendOther("pair/t", other.toUtf8());
            QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.registerSide, "hr"), other, 20000);
            QCOMPARE(value(*manager, pair.topicSide, "t"), other);
        }
        // Once a message behind them has come and the queues were passed through, nothing
        // more was published: the broker's newest value is the last one.
        broker.sendOther("pair/probe", "mark");
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.topicSide, "probe"), QString("mark"), 10000);
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        QCOMPARE(broker.publishes, writes);
        QCOMPARE(broker.handled.constLast(), others.constLast().toUtf8());
        QCOMPARE(taken(), written + others);
    }

    void heldBrokerThenTwoWaitingWritesTexts_data()
    {
        // others: two values of other clients, with the texts of writes on their way.
        QTest::addColumn<QStringList>("others");
        QTest::newRow("rising") << QStringList{"2501", "2502"};
        QTest::newRow("falling") << QStringList{"2502", "2501"};
    }

    void heldBrokerThenTwoWaitingWritesTexts()
    {
        // The pair with a broker of the test's own that echoes every publish and answers the
        // proofs, held while the master writes 2, ... 5001: the two values of other clients
        // come next to each other at its resume, before the backlog's echoes: the broker
        // handled them first. The register never steps back to them nor to an older value,
        // and everything ends on the master's last write, which the broker handled last.
        QFETCH(QStringList, others);
        ForgetfulBroker broker(1, true);
        QVERIFY(broker.isListening());
        TopicPair pair;
        openTopicPair(pair, "Held", broker.serverPort(), nullptr);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(broker.subscriptions, 2);
        recordTaken(pair.registerSide, "hr");

        broker.hold();
        const int writes = 5000;
        QStringList written;
        writeCounting(pair.writer, writes, written);
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.registerSide, "hr"), written.constLast(), 30000);
        passThrough({pair.topicSide, pair.topicSide});
        for (const QString &other : std::as_const(others))
            broker.sendOther("pair/t", other.toUtf8());
        broker.release();
        QTRY_COMPARE_WITH_TIMEOUT(broker.publishes, writes, 30000);
        const auto settled = [&] {
            const QString end = value(*manager, pair.registerSide, "hr");
            return end == value(*manager, pair.topicSide, "t") && end.toUtf8() == broker.handled.constLast();
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 30000);
        broker.sendOther("pair/probe", "mark");
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.topicSide, "probe"), QString("mark"), 10000);
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        QVERIFY(settled());
        const Taken took = takenBesides(written, others);
        QVERIFY2(took.old == 0, qPrintable(QStringLiteral("%1 old values handed to the register").arg(took.old)));
        QCOMPARE(took.masterWrites, written.size());
        QCOMPARE(value(*manager, pair.registerSide, "hr"), written.constLast());
        QCOMPARE(took.others, QStringList());
    }

    void retainedCopyAtReconnect_data()
    {
        // A topic whose broker keeps the copy 100 (retained), linked both ways with a
        // register; the master writes 200 (published, not retained). buffer: the topic's
        // connection buffers while disconnected; outage: what the master writes while the
        // broker is away (0: nothing); changed: the copy another client retains meanwhile
        // (empty: none). registerTook: the register's values from the 200 on; topicEnd: the
        // topic tag's value at the end.
        QTest::addColumn<bool>("buffer");
        QTest::addColumn<int>("outage");
        QTest::addColumn<QString>("changed");
        QTest::addColumn<QStringList>("registerTook");
        QTest::addColumn<QString>("topicEnd");
        QTest::newRow("plain") << false << 0 << QString() << QStringList{"200"} << "200";
        // Not buffered, the write is dropped (and counted): the topic keeps its last value.
        QTest::newRow("a write during the outage") << false << 300 << QString() << QStringList{"200", "300"} << "200";
        QTest::newRow("a write during the outage, buffered")
            << true << 300 << QString() << QStringList{"200", "300"} << "300";
        QTest::newRow("the copy changed during the outage")
            << false << 0 << QStringLiteral("400") << QStringList{"200", "400"} << "400";
    }

    void retainedCopyAtReconnect()
    {
        // The broker restarts with its stored copy and delivers it again when the program
        // subscribes anew: the copy taken before is no new value, one that changed is.
        QFETCH(bool, buffer);
        QFETCH(int, outage);
        QFETCH(QString, changed);
        QFETCH(QStringList, registerTook);
        QFETCH(QString, topicEnd);
        QTemporaryDir store;
        MosquittoBroker broker(TestSupport::freeTcpPort());
        broker.keepPersistence(store.path());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair pair;
        openRetainedPair(pair, broker, "Retained", buffer);
        if (QTest::currentTestFailed())
            return;

        // The broker goes away, saving its copy (still 100); the program connects again only
        // once the outage's values are in place.
        const auto online = holdReconnection(pair.topicSide);
        pair.peer.reset();
        QVERIFY(broker.stop());
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        if (outage != 0) {
            pair.writer.send(quint16(outage));
            QVERIFY(pair.writer.replied());
            QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString::number(outage));
            passThrough({pair.registerSide, pair.topicSide});
        }
        QVERIFY(broker.start());
        if (!changed.isEmpty())
            QVERIFY(broker.publish("pair/t", changed.toUtf8(), true));
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);
        QVERIFY(broker.waitForSubscriptions("crossed-writes-program", 2));
        // A message of another client sent now comes after the copies delivered for the
        // subscriptions; once it is in, what the copy brought (or not) is routed.
        QVERIFY(broker.publish("pair/probe", "behind the copies"));
        QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind the copies"));
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), registerTook.constLast());
        QTRY_COMPARE(value(*manager, pair.topicSide, "t"), topicEnd);
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        // The register never stepped back to the copy.
        QCOMPARE(taken(), registerTook);
        QCOMPARE(value(*manager, pair.registerSide, "hr"), registerTook.constLast());

        manager->StopAllProtocols(5000);
        QVERIFY(DriverTestKit::waitForLogMarker(pair.topicSide));
        QCOMPARE(DriverTestKit::countLogged(pair.topicSide, "MQTT retained message already taken"),
                 changed.isEmpty() ? 1 : 0);
        QCOMPARE(DriverTestKit::droppedLogged(pair.topicSide, "not_connected"), qint64(outage != 0 && !buffer));
    }

    void retainedCopyAndABufferedWrite_data()
    {
        // A topic whose broker keeps the copy 100, linked both ways with a register; the
        // master writes 200 through the link. Then the program is cut off from the broker:
        // its socket cut, or the broker restarted with its stored copies. Meanwhile another
        // client retains 250 on the topic and the master writes 300, buffered for the topic,
        // in either order: the time the copy arose is not known to the program.
        QTest::addColumn<bool>("socketCut");
        QTest::addColumn<bool>("copyFirst");
        QTest::newRow("socket cut, the copy changed first") << true << true;
        QTest::newRow("socket cut, the write first") << true << false;
        QTest::newRow("broker restarted, the copy changed first") << false << true;
        QTest::newRow("broker restarted, the write first") << false << false;
    }

    void retainedCopyAndABufferedWrite()
    {
        // The copy delivered at the reconnect arose before the buffered write: the register
        // never steps back through it, and both ends end on the buffered value.
        QFETCH(bool, socketCut);
        QFETCH(bool, copyFirst);
        QTemporaryDir store;
        MosquittoBroker broker(TestSupport::freeTcpPort());
        broker.keepPersistence(store.path());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair pair;
        openRetainedPair(pair, broker, "Outage", true);
        if (QTest::currentTestFailed())
            return;

        // The program connects again only once the outage's values are in place.
        const auto online = holdReconnection(pair.topicSide);
        if (socketCut) {
            QCOMPARE(TestSupport::cutConnectionsTo(broker.port(), {pair.peer->socket()}), 1);
        } else {
            pair.peer.reset();
            QVERIFY(broker.stop());
        }
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        const auto changeCopy = [&] {
            if (!socketCut)
                QVERIFY(broker.start());
            QVERIFY(broker.publish("pair/t", "250", true));
        };
        const auto writeBuffered = [&] {
            pair.writer.send(300);
            QVERIFY(pair.writer.replied());
            QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString("300"));
            passThrough({pair.registerSide, pair.topicSide});
        };
        if (copyFirst) {
            changeCopy();
            writeBuffered();
        } else {
            writeBuffered();
            changeCopy();
        }
        if (QTest::currentTestFailed())
            return;
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);
        // Two subscriptions at each connection to this broker.
        QVERIFY(broker.waitForSubscriptions("crossed-writes-program", socketCut ? 4 : 2));
        // A message of another client sent now comes after the copies delivered for the
        // subscriptions and the echo of the buffered write.
        QVERIFY(broker.publish("pair/probe", "behind the copies"));
        QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind the copies"));
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        QTRY_COMPARE(value(*manager, pair.topicSide, "t"), QString("300"));
        QCOMPARE(value(*manager, pair.registerSide, "hr"), QString("300"));
        if (pair.peer)
            QCOMPARE(pair.peer->last(), QString("300"));
        // The register never stepped back to the copy: it came before the buffered write's
        // echo, the broker had it first, and it was counted as overtaken where it came.
        QCOMPARE(taken(), (QStringList{"200", "300"}));
        manager->StopAllProtocols(5000);
        QVERIFY(DriverTestKit::waitForLogMarker(pair.registerSide));
        QVERIFY(DriverTestKit::waitForLogMarker(pair.topicSide));
        QCOMPARE(DriverTestKit::droppedLogged(pair.registerSide), 0);
        QCOMPARE(DriverTestKit::droppedLogged(pair.topicSide, "overtaken"), 1);
        // Besides, nothing but what the cut may have cost: the 200, which the broker had not
        // proven it took.
        QCOMPARE(DriverTestKit::droppedLogged(pair.topicSide),
                 1 + DriverTestKit::droppedLogged(pair.topicSide, "unconfirmed_at_most"));
    }

    void deviceRetainedThenLive_data()
    {
        // How the program's connection to the broker ends and comes back: the broker
        // restarted with its stored copies, or the program's own socket cut.
        QTest::addColumn<bool>("restart");
        QTest::newRow("the broker restarts") << true;
        QTest::newRow("the program's socket is cut") << false;
    }

    void deviceRetainedThenLive()
    {
        // A device publishes its state retained (300), then another value live (400): the
        // program takes both (the first forwarded live). At a reconnect the broker delivers its
        // copy, 300, again: a text the tag took live since the copy was last delivered, so no
        // new value. The register stays on 400, and so does the topic.
        QFETCH(bool, restart);
        QTemporaryDir store;
        MosquittoBroker broker(TestSupport::freeTcpPort());
        broker.keepPersistence(store.path());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair pair;
        openTopicPair(pair, "Device", broker.port(), &broker);
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");
        QVERIFY(broker.publish("pair/t", "300", true));
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString("300"));
        QVERIFY(broker.publish("pair/t", "400"));
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString("400"));
        QCOMPARE(value(*manager, pair.topicSide, "t"), QString("400"));

        const auto online = holdReconnection(pair.topicSide);
        if (restart) {
            pair.peer.reset();
            QVERIFY(broker.stop());
            QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
            QVERIFY(broker.start());
        } else {
            QString why;
            if (!broker.cutClient("crossed-writes-program", &why))
                QF_SKIP_PEER(why);
            QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        }
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);
        QVERIFY(broker.waitForSubscriptions("crossed-writes-program", restart ? 2 : 4));
        // A message sent now comes after the copies delivered for the subscriptions.
        QVERIFY(broker.publish("pair/probe", "behind the copies"));
        QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind the copies"));
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        QCOMPARE(taken(), (QStringList{"300", "400"}));
        QCOMPARE(value(*manager, pair.topicSide, "t"), QString("400"));

        manager->StopAllProtocols(5000);
        QVERIFY(DriverTestKit::waitForLogMarker(pair.topicSide));
        QCOMPARE(DriverTestKit::countLogged(pair.topicSide, "MQTT retained message already taken"), 1);
    }

    void copyRetainedWithTheTagsText_data()
    {
        // mqtt311: a proxy before mosquitto refuses MQTT 5, so the connection speaks 3.1.1.
        QTest::addColumn<bool>("mqtt311");
        QTest::newRow("MQTT 5") << false;
        QTest::newRow("MQTT 3.1.1") << true;
    }

    void copyRetainedWithTheTagsText()
    {
        // The master writes 500 (published, echoed); a device confirms it by publishing 500
        // retained; the master writes 600 (published, echoed); the connection is cut. At the
        // reconnect the broker delivers its copy 500: a text the tag held when the device's
        // live message came, and live messages came after it, so no new value. The register
        // keeps 600, and so do the topic and the broker.
        QFETCH(bool, mqtt311);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        CuttingProxy relay(broker.port());
        TopicPair pair;
        openRelayedPair(pair, "OwnText", broker, relay, mqtt311);
        if (QTest::currentTestFailed())
            return;
        // Each step is in once a message published behind it has come.
        const auto behind = [&](const QByteArray &probe) {
            QVERIFY(broker.publish("pair/probe", probe));
            QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString::fromUtf8(probe));
        };
        pair.writer.send(500);
        QVERIFY(pair.writer.replied());
        QTRY_VERIFY(pair.peer->received().contains("500"));
        behind("after 500");
        QVERIFY(broker.publish("pair/t", "500", true));
        behind("after the copy");
        pair.writer.send(600);
        QVERIFY(pair.writer.replied());
        QTRY_VERIFY(pair.peer->received().contains("600"));
        behind("after 600");

        const auto online = holdReconnection(pair.topicSide);
        QCOMPARE(relay.cut(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);
        behind("behind the copies");
        passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
        QCOMPARE(value(*manager, pair.registerSide, "hr"), QString("600"));
        QCOMPARE(value(*manager, pair.topicSide, "t"), QString("600"));
        QCOMPARE(pair.peer->received().constLast(), QString("600"));
        QCOMPARE(taken(), (QStringList{"500", "600"}));
    }

    void reconnectWhileTheBacklogEchoes_data()
    {
        // buffer: the topic's connection buffers while disconnected; draining: the cut comes
        // once the broker has gone on and echoes the backlog (else while it stands still,
        // holding it); outage: what the master writes while the connection is down (0:
        // nothing).
        QTest::addColumn<bool>("buffer");
        QTest::addColumn<bool>("draining");
        QTest::addColumn<int>("outage");
        QTest::newRow("held by the broker") << false << false << 0;
        QTest::newRow("held by the broker, buffered") << true << false << 0;
        QTest::newRow("amid the echoes") << false << true << 0;
        QTest::newRow("amid the echoes, buffered") << true << true << 0;
        QTest::newRow("amid the echoes, buffered, a write during the outage") << true << true << 7777;
    }

    void reconnectWhileTheBacklogEchoes()
    {
        // The pair; the broker stands still while a master writes 2, 3, ... 3001 and the
        // program publishes each; the program's own socket is cut before the broker has
        // handled them all. The connection comes back: the newest write, whose echo never
        // came, is published once more (not the run the cut lost), unless a newer value was
        // written since; both ends and the broker end on the newest value, and the register
        // took nothing but the master's values.
        QFETCH(bool, buffer);
        QFETCH(bool, draining);
        QFETCH(int, outage);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair pair;
        openTopicPair(pair, "Backlog", broker.port(), &broker, buffer);
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");

        QVERIFY(broker.pause());
        QStringList written;
        const int writes = 3000;
        writeCounting(pair.writer, writes, written);
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.registerSide, "hr"), written.constLast(), 30000);
        passThrough({pair.topicSide, pair.topicSide});
        const auto online = holdReconnection(pair.topicSide);
        if (draining) {
            QVERIFY(broker.resume());
            QTRY_VERIFY_WITH_TIMEOUT(pair.peer->received().size() >= 10, 10000);
        }
        QString why;
        if (!broker.cutClient("crossed-writes-program", &why))
            QF_SKIP_PEER(why);
        if (!draining)
            QVERIFY(broker.resume());
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        if (outage != 0) {
            pair.writer.send(quint16(outage));
            QVERIFY(pair.writer.replied());
            written.append(QString::number(outage));
            QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), written.constLast());
            passThrough({pair.registerSide, pair.topicSide});
        }
        // What the cut lost is the broker's to tell: everything it had of the connection is
        // handled before it logs the end.
        QVERIFY(broker.waitForClientGone("crossed-writes-program", 20000));
        const QString published = QStringLiteral("Received PUBLISH from crossed-writes-program (d0, q0, r0, m0, 'pair/t'");
        const qsizetype handled = broker.log().count(published);
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);

        QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                  qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)), 20000);
        QCOMPARE(value(*manager, pair.registerSide, "hr"), written.constLast());
        QCOMPARE(taken(), written);
        // Once more at most, whatever the cut lost (and the outage's value).
        const qsizetype again = broker.log().count(published) - handled;
        QVERIFY2(again <= (outage != 0 ? 2 : 1), qPrintable(QString::number(again)));
        qInfo("the broker handled %lld of the %d writes before the cut, %lld publishes after it", qlonglong(handled),
              writes, qlonglong(again));
    }

    void valueHeldAtASessionsEnd_data()
    {
        // scripted: the test's own broker (it holds what the program sends, and closes the
        // connection), else mosquitto behind a relay that throws the program's packets away
        // and then cuts; other: another client's value, the text of a write still on its way
        // (in doubt) or a new one.
        QTest::addColumn<bool>("scripted");
        QTest::addColumn<QString>("other");
        QTest::newRow("scripted broker, a waiting write's text") << true << "12";
        QTest::newRow("scripted broker, a new text") << true << "60000";
        QTest::newRow("mosquitto, a waiting write's text") << false << "12";
        QTest::newRow("mosquitto, a new text") << false << "60000";
    }

    void valueHeldAtASessionsEnd()
    {
        // The pair; the broker never gets the master's writes 2 ... 21 (held, or thrown away),
        // another client's value comes while they are on their way, and the connection is cut.
        // The broker handled that value after every write of the program's it confirmed: it is
        // kept after the reconnect, handed to the register once, and both ends and the broker
        // end on it; no write older than it is published again over it.
        QFETCH(bool, scripted);
        QFETCH(QString, other);
        std::unique_ptr<ForgetfulBroker> script;
        std::unique_ptr<MosquittoBroker> mosquitto;
        std::unique_ptr<CuttingProxy> relay;
        TopicPair pair;
        if (scripted) {
            script = std::make_unique<ForgetfulBroker>(1, true);
            QVERIFY(script->isListening());
            openTopicPair(pair, "HeldScript", script->serverPort(), nullptr);
        } else {
            mosquitto = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
            if (!mosquitto->start())
                QF_SKIP_PEER("mosquitto did not start");
            relay = std::make_unique<CuttingProxy>(mosquitto->port());
            QVERIFY(relay->port() != 0);
            openTopicPair(pair, "HeldRelay", relay->port(), mosquitto.get());
        }
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");
        const auto online = holdReconnection(pair.topicSide);
        if (scripted)
            script->hold();
        else
            relay->dropSent();
        QStringList written;
        writeCounting(pair.writer, 20, written);
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), written.constLast());
        passThrough({pair.topicSide, pair.topicSide});
        // The value, and a message behind it: once that is in, the value came.
        if (scripted) {
            script->sendOther("pair/t", other.toUtf8());
            script->sendOther("pair/probe", "behind");
        } else {
            pair.peer->publish("pair/t", other.toUtf8());
            pair.peer->publish("pair/probe", "behind");
        }
        QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind"));
        const qsizetype handled_before = scripted ? script->handled.size() : pair.peer->received().size();
        if (scripted)
            script->cut();
        else
            relay->cut();
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);

        if (scripted) {
            QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), other);
            QTRY_COMPARE(script->handled.constLast(), other.toUtf8());
            script->sendOther("pair/probe", "behind again");
            QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind again"));
            passThrough({pair.topicSide, pair.registerSide, pair.topicSide, pair.registerSide});
            // What the broker took after the cut: the value again, nothing older.
            QCOMPARE(script->handled.mid(handled_before), (QList<QByteArray>{other.toUtf8()}));
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                      qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)), 20000);
            QCOMPARE(pair.peer->received().mid(handled_before), QStringList{other});
        }
        QCOMPARE(value(*manager, pair.topicSide, "t"), other);
        QCOMPARE(value(*manager, pair.registerSide, "hr"), other);
        QCOMPARE(taken(), written + QStringList{other});
    }

    void catchUpAfterTheCopies()
    {
        // The pair on a broker that keeps the copy 100; the master writes 200, then 300, which
        // the broker never gets (thrown away by the relay), and the connection is cut. Another
        // client retains 250 while the program is away. At the reconnect the catch-up waits
        // for the broker's copy: the tag took a changed copy, so no older write goes out over
        // it; the other clients see nothing from the program after the cut.
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        CuttingProxy relay(broker.port());
        QVERIFY(relay.port() != 0);
        TopicPair pair;
        openRetainedPair(pair, broker, "Copies", false, relay.port());
        if (QTest::currentTestFailed())
            return;
        const auto online = holdReconnection(pair.topicSide);
        relay.dropSent();
        pair.writer.send(300);
        QVERIFY(pair.writer.replied());
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString("300"));
        passThrough({pair.topicSide, pair.topicSide});
        relay.cut();
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        QVERIFY(broker.publish("pair/t", "250", true));
        QTRY_COMPARE(pair.peer->last(), QString("250"));
        const qsizetype seen_before = pair.peer->received().size();
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                  qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)), 20000);
        QCOMPARE(value(*manager, pair.registerSide, "hr"), QString("250"));
        QCOMPARE(pair.peer->received().mid(seen_before), QStringList());
        QCOMPARE(taken(), (QStringList{"200", "300", "250"}));
    }

    void echoesDroppedThenACut_data()
    {
        // mqtt311: a proxy before mosquitto refuses MQTT 5, so the connection speaks 3.1.1.
        QTest::addColumn<bool>("mqtt311");
        QTest::newRow("MQTT 5") << false;
        QTest::newRow("MQTT 3.1.1") << true;
    }

    void echoesDroppedThenACut()
    {
        // No other client publishes on the topic. A master writes the register 2 ... 3001
        // (pipelined), and the broker is given the publishes only once every write was made;
        // on the way to the program the echoes of 252 ... 300 are dropped, 301 comes, and from
        // the first dropped echo on nothing else of the broker's passes (its answers to the
        // proofs, its further echoes) until the connection is cut. So the 301 comes while
        // 252 ... 3001 wait and nothing shows where the broker stands among them. On MQTT 5
        // the 301 is the echo of its write: the register is never handed it back, and the
        // broker ends on the master's last write. On 3.1.1 it may as well be another client's
        // value with that text, which no later write overtook: kept at the reconnect (the
        // register is handed 301, the broker given it again), counted as doubtful and told in
        // one warning. Were the publishes not held back, the 301 would come before most
        // writes were made, and a write made after it settles it.
        QFETCH(bool, mqtt311);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        CuttingProxy relay(broker.port());
        TopicPair pair;
        openRelayedPair(pair, "DroppedEchoes", broker, relay, mqtt311);
        if (QTest::currentTestFailed())
            return;
        const auto online = holdReconnection(pair.topicSide);
        // Set on the proxy's thread at the first dropped echo and once the 301 passed; from
        // the first on only publishes pass, from the second only the probes.
        auto dropping = std::make_shared<std::atomic<bool>>(false);
        auto passed = std::make_shared<std::atomic<bool>>(false);
        relay.filterReceived([dropping, passed](quint8 type, const QByteArray &topic, const QByteArray &payload) {
            if (type != MqttFixedHeader::kPublish)
                return !*dropping;
            if (topic != "pair/t")
                return true;
            if (*passed)
                return false;
            const int text = payload.toInt();
            if (text == 301)
                passed->store(true);
            if (text >= 252 && text <= 300) {
                dropping->store(true);
                return false;
            }
            return true;
        });
        relay.holdSent();
        QStringList written;
        writeCounting(pair.writer, 3000, written);
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, pair.registerSide, "hr"), written.constLast(), 30000);
        relay.releaseSent();
        QTRY_VERIFY_WITH_TIMEOUT(passed->load(), 30000);
        // Published once the 301 passed, so it comes after it: once it is in, the 301 came.
        pair.peer->publish("pair/probe", "behind 301");
        QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind 301"));
        QCOMPARE(relay.cut(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 0, 10000);
        relay.filterReceived({});
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(status(*manager, pair.topicSide), 1, 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                  qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)), 30000);
        const QString end = mqtt311 ? QStringLiteral("301") : written.constLast();
        QCOMPARE(value(*manager, pair.registerSide, "hr"), end);
        QCOMPARE(pair.peer->last(), end);
        QCOMPARE(taken(), mqtt311 ? written + QStringList{end} : written);
        manager->StopAllProtocols(5000);
        QVERIFY(DriverTestKit::waitForLogMarker(pair.topicSide));
        QCOMPARE(DriverTestKit::droppedLogged(pair.topicSide, "doubtful_at_most"), mqtt311 ? 1 : 0);
        QCOMPARE(DriverTestKit::countLogged(pair.topicSide, "Value kept after a reconnect may be an echo"),
                 mqtt311 ? 1 : 0);
    }

    void crossingInTheBrokersOrder_data()
    {
        // otherFirst: the broker handles another client's 5000 before the program's 5001,
        // which a master wrote after it (held in the relay until the program has the 5000);
        // else after it.
        QTest::addColumn<bool>("otherFirst");
        QTest::newRow("the other client's value first") << true;
        QTest::newRow("the master's write first") << false;
    }

    void crossingInTheBrokersOrder()
    {
        // The broker's order decides which of two crossing values arose last: the pair ends
        // on the one the broker handled last, and the register is never stepped back.
        QFETCH(bool, otherFirst);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        CuttingProxy relay(broker.port());
        QVERIFY(relay.port() != 0);
        TopicPair pair;
        openTopicPair(pair, "Crossing", relay.port(), &broker);
        if (QTest::currentTestFailed())
            return;
        recordTaken(pair.registerSide, "hr");
        if (otherFirst)
            relay.holdSent();
        pair.writer.send(5001);
        QVERIFY(pair.writer.replied());
        QTRY_COMPARE(value(*manager, pair.registerSide, "hr"), QString("5001"));
        passThrough({pair.registerSide, pair.topicSide});
        if (otherFirst) {
            pair.peer->publish("pair/t", "5000");
            pair.peer->publish("pair/probe", "behind");
            QTRY_COMPARE(value(*manager, pair.topicSide, "probe"), QString("behind"));
            relay.releaseSent();
        } else {
            QTRY_VERIFY(pair.peer->received().contains("5001"));
            pair.peer->publish("pair/t", "5000");
        }
        const QString last = otherFirst ? QStringLiteral("5001") : QStringLiteral("5000");
        QTRY_VERIFY2_WITH_TIMEOUT(pairSettled(pair.topicSide, pair.registerSide, *pair.peer),
                                  qPrintable(pairEnds(pair.topicSide, pair.registerSide, *pair.peer)), 20000);
        QCOMPARE(value(*manager, pair.registerSide, "hr"), last);
        QCOMPARE(pair.peer->received().constLast(), last);
        QCOMPARE(taken(), otherFirst ? QStringList{"5001"} : (QStringList{"5001", "5000"}));
        manager->StopAllProtocols(5000);
        QVERIFY(DriverTestKit::waitForLogMarker(pair.topicSide));
        QCOMPARE(DriverTestKit::droppedLogged(pair.topicSide, "overtaken"), otherFirst ? 1 : 0);
    }

    void twoConnectionsOnOneTopic_data()
    {
        // Two connections of the program to one broker, each with its topic tag linked both
        // ways with a register of a server of its own, whose masters write at once: rounds of
        // one write each, 0.5 ms apart (alternating), or bursts of writes sent ahead of their
        // replies (pipelined).
        QTest::addColumn<bool>("pipelined");
        QTest::addColumn<int>("rounds");
        QTest::newRow("alternating") << false << 200;
        QTest::newRow("pipelined") << true << 200;
    }

    void twoConnectionsOnOneTopic()
    {
        // Both end on the broker's last value of the topic, and neither register is handed
        // one of its own older values back (only the other's values, each once at most).
        QFETCH(bool, pipelined);
        QFETCH(int, rounds);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        TopicPair a;
        TopicPair b;
        openTopicPair(a, "FirstOfTwo", broker.port(), &broker);
        openTopicPair(b, "SecondOfTwo", broker.port(), &broker, false, QStringLiteral("crossed-writes-second"));
        if (QTest::currentTestFailed())
            return;
        recordTaken(a.registerSide, "hr");
        recordTaken(b.registerSide, "hr");
        QStringList written_a;
        QStringList written_b;
        for (int i = 0; i < rounds; ++i) {
            a.writer.send(quint16(10000 + i));
            written_a.append(QString::number(10000 + i));
            if (!pipelined)
                QThread::usleep(500);
            b.writer.send(quint16(20000 + i));
            written_b.append(QString::number(20000 + i));
            if (!pipelined) {
                QThread::usleep(500);
                QVERIFY(a.writer.replied());
                QVERIFY(b.writer.replied());
            }
        }
        QVERIFY(a.writer.replied());
        QVERIFY(b.writer.replied());
        const QStringList names{a.topicSide, a.registerSide, b.topicSide, b.registerSide};
        const auto ends = [&] {
            return pairEnds(a.topicSide, a.registerSide, *a.peer) + u' ' + value(*manager, b.topicSide, "t") + u' '
                + value(*manager, b.registerSide, "hr");
        };
        const auto settled = [&] {
            const QString last = a.peer->last();
            const auto agree = [&] {
                return value(*manager, a.registerSide, "hr") == last && value(*manager, b.registerSide, "hr") == last
                    && value(*manager, a.topicSide, "t") == last && value(*manager, b.topicSide, "t") == last;
            };
            if (!agree())
                return false;
            const int before = announced;
            passThrough(names + names);
            return announced == before && agree() && a.peer->last() == last;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(ends()), 30000);
        const Taken took_a = takenBesides(written_a, written_b, a.registerSide);
        const Taken took_b = takenBesides(written_b, written_a, b.registerSide);
        qInfo("the broker's last value %s; register A took %lld of its own and %lld others (%lld old), B %lld and "
              "%lld (%lld old)",
              qPrintable(a.peer->last()), qlonglong(took_a.masterWrites), qlonglong(took_a.others.size()),
              qlonglong(took_a.old), qlonglong(took_b.masterWrites), qlonglong(took_b.others.size()),
              qlonglong(took_b.old));
        QVERIFY2(took_a.old == 0 && took_b.old == 0,
                 qPrintable(QStringLiteral("old values handed back: %1 to A, %2 to B").arg(took_a.old).arg(took_b.old)));
        stopWithoutErrorLines(names);
    }

    void peerThatNeverEchoesBothWays_data()
    {
        QTest::addColumn<ProtocolType>("type");
        QTest::newRow("OPC UA server") << kOpcUaServer;
        QTest::newRow("TCP peer") << kSocket;
    }

    void peerThatNeverEchoesBothWays()
    {
        // A register linked both ways with a tag whose peer never reports what is written to
        // it: a master writes 50, then 60; the peer's own client then sends 50, a text routed
        // to it before. It is the newest value, and travels back to the register. Then the
        // master writes 60 again and the client 50 again: a text the client itself sent before.
        // It travels too.
        QFETCH(ProtocolType, type);
        const QString register_side = DriverTestKit::connectionName() + "/EchoRegister";
        const QString peer_side = DriverTestKit::connectionName() + "/EchoPeer";
        const quint16 modbus_port = TestSupport::freeTcpPort();
        create(kTcpServer, modbusServer(register_side, modbus_port, peer_side, "sp"));

        ProtocolData peer_data;
        peer_data.name = peer_side;
        TagData sp;
        sp.name = "sp";
        const LinkData back = linkTo(register_side, "hr");
        sp.links.insert(back.linkName, back);
        QTcpServer tcp_peer;
        const quint16 opcua_port = TestSupport::freeTcpPort();
        if (type == kOpcUaServer) {
            peer_data.customData = {{"Ip", "127.0.0.1"}, {"Port", opcua_port}, {"ServerIterateIntervalMs", 5}};
        } else {
            QVERIFY(tcp_peer.listen(QHostAddress::LocalHost, 0));
            peer_data.customData = {{"Ip", "127.0.0.1"}, {"Port", QString::number(tcp_peer.serverPort())}};
            sp.customData.insert("Variable", "sp");
        }
        peer_data.SetTag(sp);
        create(type, peer_data);
        connectAndWait(register_side);
        connectAndWait(peer_side);

        // The peer's own client, and what it sees of the tag.
        OpcUaTestClient opcua;
        std::unique_ptr<QTcpSocket> tcp;
        QByteArray tcp_received;
        const QString node = QStringLiteral("ns=2;s=sp");
        if (type == kOpcUaServer) {
            QCOMPARE(opcua.connect(QStringLiteral("opc.tcp://127.0.0.1:%1").arg(opcua_port)), UA_STATUSCODE_GOOD);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(tcp_peer.hasPendingConnections(), 10000);
            tcp.reset(tcp_peer.nextPendingConnection());
            tcp->setParent(nullptr);
        }
        const auto peerHolds = [&](const QString &text) {
            if (type == kOpcUaServer)
                return opcua.read(node).text == text;
            tcp_received += tcp->readAll();
            return tcp_received.endsWith("{\"sp\":\"" + text.toUtf8() + "\"}");
        };

        RegisterWriter master;
        QVERIFY(master.open(modbus_port));
        for (const quint16 setpoint : {50, 60}) {
            master.send(setpoint);
            QVERIFY(master.replied());
            QTRY_VERIFY_WITH_TIMEOUT(peerHolds(QString::number(setpoint)), 10000);
        }
        for (int round = 0; round < 2; ++round) {
            if (type == kOpcUaServer) {
                QCOMPARE(opcua.writeString(node, "50"), UA_STATUSCODE_GOOD);
            } else {
                tcp->write("{\"sp\":\"50\"}\n");
                QVERIFY(tcp->waitForBytesWritten(5000));
            }
            QTRY_COMPARE_WITH_TIMEOUT(value(*manager, register_side, "hr"), QString("50"), 10000);
            QCOMPARE(value(*manager, peer_side, "sp"), QString("50"));
            // And the other way again: the master's next value reaches the peer.
            master.send(60);
            QVERIFY(master.replied());
            QTRY_VERIFY_WITH_TIMEOUT(peerHolds("60"), 10000);
        }
        stopWithoutErrorLines({register_side, peer_side});
    }

    void polledEndBothWays_data()
    {
        QTest::addColumn<ProtocolType>("type");
        QTest::newRow("Modbus client") << kTcpClient;
        QTest::newRow("OPC UA client") << kOpcUaClient;
    }

    void polledEndBothWays()
    {
        // A register of server B linked both ways with a tag of a client that reads server X
        // (polled, or monitored). A master writes x, then x + 1 to B, both routed to X; once
        // X holds x + 1, another client writes x to X directly. That x is X's own newest
        // value, not the echo of the earlier write of x: every place ends on it.
        QFETCH(ProtocolType, type);
        const QString b_side = "PolledB";
        const QString client_side = "PolledC";
        const QString x_side = "PolledX";
        const quint16 b_port = TestSupport::freeTcpPort();
        const quint16 x_port = TestSupport::freeTcpPort();
        create(kTcpServer, modbusServer(b_side, b_port, client_side, "c"));

        const LinkData back = linkTo(b_side, "hr");
        ProtocolData client_data;
        client_data.name = client_side;
        TagData c;
        if (type == kTcpClient) {
            QVariantMap x_settings = serverTables();
            x_settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(x_port)}, {"id", 1}});
            create(kTcpServer, connection(x_side, x_settings, {tag("x", 4, 0)}));
            client_data.customData = {{"Ip", "127.0.0.1"}, {"Port", QString::number(x_port)}, {"PollingTime", 100},
                                      {"Timeout", 5000}};
            c = tag("c", 4, 0, 1);
        } else {
            ProtocolData x_data;
            x_data.name = x_side;
            x_data.customData = {{"Ip", "127.0.0.1"}, {"Port", x_port}, {"ServerIterateIntervalMs", 5}};
            TagData x;
            x.name = "x";
            x_data.SetTag(x);
            create(kOpcUaServer, x_data);
            client_data.customData = {{"Ip", QStringLiteral("opc.tcp://127.0.0.1:%1").arg(x_port)}};
            c.name = "c";
            c.customData.insert("Variable", "ns=2;s=x");
        }
        c.links.insert(back.linkName, back);
        client_data.SetTag(c);
        connectAndWait(x_side);
        create(type, client_data);
        connectAndWait(b_side);
        connectAndWait(client_side);

        // The other client of X.
        RegisterWriter x_master;
        OpcUaTestClient x_client;
        if (type == kTcpClient)
            QVERIFY(x_master.open(x_port));
        else
            QCOMPARE(x_client.connect(QStringLiteral("opc.tcp://127.0.0.1:%1").arg(x_port)), UA_STATUSCODE_GOOD);
        RegisterWriter b_master;
        QVERIFY(b_master.open(b_port));

        const auto ends = [&] {
            return QStringLiteral("B=%1 C=%2 X=%3")
                .arg(value(*manager, b_side, "hr"), value(*manager, client_side, "c"), value(*manager, x_side, "x"));
        };
        for (int round = 0; round < 20; ++round) {
            const quint16 x = quint16(100 + 10 * round);
            b_master.send(x);
            b_master.send(x + 1);
            QVERIFY(b_master.replied());
            QTRY_COMPARE_WITH_TIMEOUT(value(*manager, x_side, "x"), QString::number(x + 1), 10000);
            if (type == kTcpClient) {
                x_master.send(x);
                QVERIFY(x_master.replied());
            } else {
                QCOMPARE(x_client.writeString("ns=2;s=x", QByteArray::number(x)), UA_STATUSCODE_GOOD);
            }
            const QString expected = QStringLiteral("B=%1 C=%1 X=%1").arg(x);
            QTRY_COMPARE_WITH_TIMEOUT(ends(), expected, 10000);
        }
    }

    void peerWordsTheValueItsOwnWay_data()
    {
        // The text a user publishes, the table it is written to (coils 2, holding registers
        // 4), the text the table reports, and whether the topic's partner polls the
        // program's server through a client or is that server.
        QTest::addColumn<QString>("published");
        QTest::addColumn<int>("registerType");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<bool>("polled");
        QTest::newRow("true to a coil") << "true" << 2 << "1" << false;
        QTest::newRow("050 to a register") << "050" << 4 << "50" << false;
        QTest::newRow("true to a polled coil") << "true" << 2 << "1" << true;
        QTest::newRow("050 to a polled register") << "050" << 4 << "50" << true;
    }

    void peerWordsTheValueItsOwnWay()
    {
        // A topic linked both ways with a Modbus entry: what the entry reports of a
        // published value is its echo in the table's words, and nothing is published back.
        QFETCH(QString, published);
        QFETCH(int, registerType);
        QFETCH(QString, reported);
        QFETCH(bool, polled);
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        const QString topic_side = "WordsTopic";
        const QString entry_side = "WordsEntry";
        const quint16 modbus_port = TestSupport::freeTcpPort();
        TagData entry = tag("e", registerType, 0, polled ? 1 : 0);
        const LinkData to_topic = linkTo(topic_side, "t");
        entry.links.insert(to_topic.linkName, to_topic);
        QVariantMap server_settings = serverTables();
        server_settings.insert({{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)}, {"id", 1}});
        QStringList names{topic_side, entry_side};
        if (polled) {
            create(kTcpServer, connection("WordsServer", server_settings, {tag("e", registerType, 0)}));
            connectAndWait("WordsServer");
            create(kTcpClient, connection(entry_side,
                                          {{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)},
                                           {"PollingTime", 50}, {"Timeout", 5000}},
                                          {entry}));
            names.append("WordsServer");
        } else {
            create(kTcpServer, connection(entry_side, server_settings, {entry}));
        }
        // The peer listens from the start: a polled entry's first reading (0) goes to the
        // topic whenever the first poll comes, and is seen before anything is published.
        TopicPeer peer(broker.port());
        QVERIFY(peer.subscribe("pair/t"));
        QVERIFY(broker.waitForSubscriptions("crossed-writes-peer", 1));
        create(kMqtt, topicConnection(topic_side, broker.port(), linkTo(entry_side, "e"), false));
        connectAndWait(topic_side);
        connectAndWait(entry_side);
        QVERIFY(broker.waitForSubscriptions("crossed-writes-program", 2));
        const QString first = polled ? QStringLiteral("0 | ") : QString();
        if (polled)
            QTRY_COMPARE_WITH_TIMEOUT(peer.received().join(" | "), QStringLiteral("0"), 10000);

        peer.publish("pair/t", published.toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, entry_side, "e"), reported, 10000);
        // Once the entry reported it, a message behind everything on the broker has come
        // and every queue was passed through.
        peer.publish("pair/probe", "mark");
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, topic_side, "probe"), QString("mark"), 10000);
        passThrough(names + names);
        QCOMPARE(peer.received().join(" | "), first + published);
        QCOMPARE(value(*manager, topic_side, "t"), published);
    }

    void serviceAnswersBothWays()
    {
        // A register linked both ways with a tag of a web service that answers each write
        // with the value it took, 100 ms later. A master writes a, then b at once: a's answer
        // comes after b was routed to the service, and is older than b; it must not be
        // written back to the register, which the master set to b.
        HttpTestServer service;
        QVERIFY(service.listen());
        service.handler = [](const HttpTestRequest &request) {
            HttpTestResponse response = HttpTestResponse::json(
                QJsonDocument(QJsonObject{{"value", request.json().value("sp").toString()}})
                    .toJson(QJsonDocument::Compact));
            response.delayMs = 100;
            return response;
        };
        const QString register_side = "AnsweredRegister";
        const QString service_side = "AnsweringService";
        const quint16 modbus_port = TestSupport::freeTcpPort();
        create(kTcpServer, modbusServer(register_side, modbus_port, service_side, "sp"));
        ProtocolData service_data;
        service_data.name = service_side;
        service_data.customData = {{"Ip", service.baseUrl()}, {"Timeout", 5000}};
        TagData sp;
        sp.name = "sp";
        sp.customData = {{"Variable", "/sp"}, {"Method", "PUT"}};
        const LinkData back = linkTo(register_side, "hr");
        sp.links.insert(back.linkName, back);
        service_data.SetTag(sp);
        create(kRest, service_data);
        connectAndWait(register_side);
        connectAndWait(service_side);

        // What the register announces, in order: every value its table took.
        recordTaken(register_side, "hr");
        RegisterWriter master;
        QVERIFY(master.open(modbus_port));
        master.send(501);
        master.send(502);
        QVERIFY(master.replied());
        QTRY_COMPARE_WITH_TIMEOUT(value(*manager, service_side, "sp"), QString("502"), 10000);
        QCOMPARE(service.requests.size(), 2);
        passThrough({service_side, register_side, service_side, register_side});
        QCOMPARE(value(*manager, register_side, "hr"), QString("502"));
        QCOMPARE(taken(), (QStringList{"501", "502"}));
    }
};

QTEST_MAIN(TestCrossedWrites)
#include "tst_crossed_writes.moc"

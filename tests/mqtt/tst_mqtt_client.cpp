// The "MQTT" connection against a real mosquitto broker on 127.0.0.1, with the broker's
// command-line clients as independent peers: settings, subscriptions and received
// messages, values along tag links through the protocol manager, credentials, a broker
// that is not there yet, a broker that dies, and a disconnect the user asks for.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <mosquitto.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConnectionSecrets.h"
#include "CuttingProxy.h"
#include "DriverTestKit.h"
#include "MosquittoBroker.h"
#include "MqttClient.h"
#include "MqttFixedHeader.h"
#include "MqttTestPackets.h"
#include "MqttTestPeer.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"
#include "TestSupport.h"

namespace {
constexpr ProtocolType kMqtt = 5;
const QString kClientId = QStringLiteral("qf-test-client");

TagData topicTag(const QString &name, const QString &topic, const QString &value = QString())
{
    TagData tag;
    tag.name = name;
    tag.value = value;
    tag.customData.insert(QStringLiteral("Variable"), topic);
    return tag;
}

void link(TagData &tag, const QString &protocol, const QString &destination)
{
    LinkData l;
    l.destinationProtocol = protocol;
    l.destinationTag = destination;
    l.key();
    tag.links.insert(l.linkName, l);
}

// Local socket pairs made by the process, each with the thread that made it and the inodes
// of its two ends, recorded by the socketpair below (the program's and its libraries' calls
// reach it before the C library's).
struct MadePair
{
    QThread *thread;
    ino_t inodes[2];
};
QMutex madePairsMutex;
QList<MadePair> madePairs;

QList<MadePair> pairsMadeOn(QThread *thread)
{
    QMutexLocker lock(&madePairsMutex);
    QList<MadePair> made;
    for (const MadePair &pair : std::as_const(madePairs)) {
        if (pair.thread == thread)
            made.append(pair);
    }
    return made;
}

// Whether a descriptor of this process is the socket of inode.
bool socketOpen(ino_t inode)
{
    const QByteArray link = "socket:[" + QByteArray::number(quint64(inode)) + ']';
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    return std::any_of(fds.cbegin(), fds.cend(), [&link](const QString &fd) {
        char target[64] = {};
        const ssize_t n = ::readlink(("/proc/self/fd/" + fd.toLatin1()).constData(), target, sizeof target - 1);
        return n > 0 && QByteArray(target, n) == link;
    });
}
// The most bytes waiting unread in any socket of this process connected to port of the
// loopback.
qint64 unreadFrom(quint16 port)
{
    qint64 most = 0;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &fd_text : fds) {
        const int fd = fd_text.toInt();
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int unread = 0;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port && ::ioctl(fd, FIONREAD, &unread) == 0)
            most = qMax<qint64>(most, unread);
    }
    return most;
}
} // namespace

extern "C" int socketpair(int domain, int type, int protocol, int sv[2])
{
    using Real = int (*)(int, int, int, int[2]);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "socketpair"));
    const int rc = real(domain, type, protocol, sv);
    struct stat first = {};
    struct stat second = {};
    if (rc == 0 && domain == AF_UNIX && ::fstat(sv[0], &first) == 0 && ::fstat(sv[1], &second) == 0) {
        QMutexLocker lock(&madePairsMutex);
        madePairs.append(MadePair{QThread::currentThread(), {first.st_ino, second.st_ino}});
    }
    return rc;
}

namespace {
// A broker of the test's own that speaks just enough MQTT 3.1.1 to accept the client and its
// subscriptions, then sends what the test gives it: it can send what mosquitto never would,
// one byte per TCP segment, or each packet's fixed header apart from the rest of the packet.
// It keeps the first byte of every PUBLISH the client sends. A CONNECT that asks for MQTT 5
// it answers as the test says (by default as any other, in 3.1.1's form).
class HandWrittenBroker : public QTcpServer
{
public:
    enum class Mqtt5 {
        AnsweredAs311,   // a CONNACK in 3.1.1's form, the connection taken
        VersionRefused,  // "unacceptable protocol version", then the connection closed
        Closed,          // the connection closed at once
    };
    Mqtt5 mqtt5 = Mqtt5::AnsweredAs311;
    int connects = 0;    // CONNECTs the broker was sent
    int mqtt5Connects = 0;
    enum class Segments {
        AsWritten,
        BytePerSegment,
        // The fixed header, a moment later the rest of the packet, a moment later the next one.
        HeaderApart,
        // A PUBLISH's fixed header, its topic's length and the topic's first byte, a moment
        // later the rest of the packet; other packets whole.
        TopicApart,
    };
    // Sent once the client has subscribed count topics.
    HandWrittenBroker(int count, QByteArray packets, Segments segments = Segments::AsWritten)
        : subscriptions_(count), packets_(std::move(packets)), segments_(segments)
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = nextPendingConnection();
            client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(client, &QTcpSocket::readyRead, this, [this, client] { answer(client); });
        });
    }
    static QByteArray packet(quint8 first, const QByteArray &body) { return MqttTestPackets::packet(first, body); }
    static QByteArray publish(int qos, const QByteArray &topic, const QByteArray &payload)
    {
        return MqttTestPackets::publish(qos, topic, payload);
    }
    // A SUBACK of remaining_length bytes: a packet id no subscription has, then return codes.
    static QByteArray suback(int remaining_length)
    {
        return packet(0x90, QByteArray("\x7F\x7F", 2) + QByteArray(remaining_length - 2, '\0'));
    }
    QList<quint8> publishedFirstBytes;

private:
    void answer(QTcpSocket *client)
    {
        buffer_ += client->readAll();
        for (;;) {
            const MqttFixedHeader header = MqttFixedHeader::parse(buffer_.constData(), buffer_.size());
            if (header.state != MqttFixedHeader::State::Complete || buffer_.size() < header.packetBytes())
                return;
            const QByteArray body = buffer_.mid(header.headerBytes, header.remainingLength);
            buffer_.remove(0, header.packetBytes());
            if (header.type == 1) { // CONNECT: its protocol level follows "MQTT" and its length
                ++connects;
                if (body.size() > 6 && body.at(6) == 5) {
                    ++mqtt5Connects;
                    if (mqtt5 != Mqtt5::AnsweredAs311) {
                        if (mqtt5 == Mqtt5::VersionRefused)
                            client->write(QByteArray("\x20\x02\x00\x01", 4));
                        client->disconnectFromHost();
                        buffer_.clear();
                        return;
                    }
                }
                client->write(QByteArray("\x20\x02\x00\x00", 4));
            } else if (header.type == 8) // SUBSCRIBE: SUBACK with its packet id, QoS 0 granted
                client->write(QByteArray("\x90\x03", 2) + body.left(2) + char(0));
            else if (header.type == 12) // PINGREQ
                client->write(QByteArray("\xD0\x00", 2));
            else if (header.type == MqttFixedHeader::kPublish)
                publishedFirstBytes.append(quint8(header.type << 4 | header.flags));
            if (header.type == 8 && --subscriptions_ == 0)
                send(client);
        }
    }
    void send(QTcpSocket *client)
    {
        switch (segments_) {
        case Segments::AsWritten:
            client->write(packets_);
            break;
        case Segments::BytePerSegment:
            // Each byte its own segment: written and pushed out before the next.
            for (const char byte : std::as_const(packets_)) {
                client->write(&byte, 1);
                client->flush();
            }
            break;
        case Segments::HeaderApart:
        case Segments::TopicApart:
            for (qsizetype at = 0; at < packets_.size();) {
                const MqttFixedHeader header = MqttFixedHeader::parse(packets_.constData() + at, packets_.size() - at);
                const qsizetype first = segments_ == Segments::HeaderApart ? header.headerBytes
                                        : header.isPublish()              ? header.headerBytes + 3
                                                                          : header.packetBytes();
                parts_.append(packets_.mid(at, first));
                if (first < header.packetBytes())
                    parts_.append(packets_.mid(at + first, header.packetBytes() - first));
                at += header.packetBytes();
            }
            sendNextPart(client);
            break;
        }
    }
    void sendNextPart(QPointer<QTcpSocket> client)
    {
        if (!client || parts_.isEmpty())
            return;
        client->write(parts_.takeFirst());
        client->flush();
        // The client sees each part alone before the next comes.
        QTimer::singleShot(20, this, [this, client] { sendNextPart(client); });
    }
    int subscriptions_;
    QByteArray packets_;
    Segments segments_;
    QList<QByteArray> parts_;
    QByteArray buffer_;
};

ProtocolData mqttData(const QString &name, const QVariant &host, const QVariant &port)
{
    ProtocolData data;
    data.name = name;
    data.SetCustomValue(QStringLiteral("Ip"), host);
    data.SetCustomValue(QStringLiteral("Port"), port);
    data.SetCustomValue(QStringLiteral("id"), QStringLiteral("  ") + kClientId + QStringLiteral(" "));
    data.SetTag(topicTag(QStringLiteral("a"), QStringLiteral("plant/temp")));
    data.SetTag(topicTag(QStringLiteral("done"), QStringLiteral("plant/done")));
    return data;
}
} // namespace

class TestMqttClient : public QObject
{
    Q_OBJECT
    std::unique_ptr<DriverTestKit> kit;
    std::unique_ptr<MosquittoBroker> broker;

    static QString name() { return DriverTestKit::connectionName(); }

    ProtocolData brokerData() const { return mqttData(name(), QStringLiteral("127.0.0.1"), broker->port()); }

    // Creates the connection (unless made already), connects it and waits until the broker
    // holds its subscriptions.
    void connectClient(const ProtocolData &data, bool create = true)
    {
        if (create)
            QVERIFY(kit->create(kMqtt, data));
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, int(data.tags.size())));
    }

    // Connects to a hand-written broker whose packets end with the end-of-row marker and
    // waits for the marker, so every earlier message is in.
    void receiveAll(const HandWrittenBroker &hostile)
    {
        QVERIFY(hostile.isListening());
        QVERIFY(kit->create(kMqtt, mqttData(name(), "127.0.0.1", hostile.serverPort())));
        kit->connection->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(kit->values.contains("done=1"), 30000);
        kit->values.removeAll("done=1");
    }

    // Publishes the end-of-row marker and waits for it, so every earlier message is in.
    void waitForDone()
    {
        QVERIFY(broker->publish("plant/done", "1"));
        QTRY_VERIFY_WITH_TIMEOUT(kit->values.contains("done=1"), 10000);
        kit->values.removeAll("done=1");
    }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        TestProtocol::registerType();
    }

    void init()
    {
        kit = std::make_unique<DriverTestKit>();
        broker = std::make_unique<MosquittoBroker>(TestSupport::freeTcpPort());
    }

    void cleanup()
    {
        kit.reset();
        broker.reset();
    }

    void settingsAreNormalised_data()
    {
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QVariant("") << "1883";
        QTest::newRow("zero") << QVariant(0) << "1883";
        QTest::newRow("above range") << QVariant(65536) << "1883";
        QTest::newRow("not a number") << QVariant("mqtt") << "1883";
        QTest::newRow("number written back as text") << QVariant(8883) << "8883";
    }
    void settingsAreNormalised()
    {
        QFETCH(QVariant, port);
        QFETCH(QString, expected);
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("MQTT"), kMqtt);
        QVERIFY(kit->create(kMqtt, mqttData(name(), " 127.0.0.1\t", port)));
        QCOMPARE(kit->properties().type, kMqtt);
        QCOMPARE(kit->properties().icon, "qrc:/images/images/mqtt.png");
        kit->connection->Connect().waitForFinished();
        const ProtocolData props = kit->properties();
        QCOMPARE(props.customData.value("Port").typeId(), QMetaType::QString);
        QCOMPARE(props.customData.value("Port").toString(), expected);
        QCOMPARE(props.customData.value("Ip").toString(), "127.0.0.1");
        // The setting keeps its blanks; only the id handed to the library is trimmed.
        QCOMPARE(props.customData.value("id").toString(), "  " + kClientId + " ");
    }

    void refusedSettings_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("message");
        QTest::newRow("blank host") << " \t " << "" << "MQTT host is empty";
        QTest::newRow("password without user") << "127.0.0.1" << "" << "MQTT password provided without username";
    }
    void refusedSettings()
    {
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(QString, message);
        QVERIFY(broker->start());
        ProtocolData data = brokerData();
        data.SetCustomValue("Ip", host);
        data.SetCustomValue("User", user);
        data.SetCustomValue("Pass", "s3cret");
        QVERIFY(kit->create(kMqtt, data));
        kit->connection->Connect().waitForFinished();
        kit->connection->Connect().waitForFinished();
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        // Logged at every connect, never retried by the client itself.
        QCOMPARE(DriverTestKit::countLogged(name(), QStringLiteral("[ERROR] %1 (code=3 details=%2)")
                                                        .arg(message, QString::fromUtf8(mosquitto_strerror(3)))),
                 2);
        QCOMPARE(kit->statuses, QStringList{});
        QCOMPARE(kit->properties().status, 0);
        QVERIFY(!broker->log().contains(kClientId));
    }

    void messagesBecomeTagValues()
    {
        QVERIFY(broker->start());
        ProtocolData data = brokerData();
        data.SetTag(topicTag("b", "plant/temp"));
        data.SetTag(topicTag("caseDiffers", "Plant/Temp"));
        data.SetTag(topicTag("filter", "plant/#"));
        data.SetTag(topicTag("emptied", "plant/empty", "x"));
        connectClient(data);
        // The id was trimmed before it reached the broker.
        QTRY_VERIFY(broker->log().contains("as " + kClientId + " ("));

        // "plant/hum" reaches the client through the filter's subscription but names no tag.
        QVERIFY(broker->publish("plant/temp", "21,5 \u00b0C"));
        QVERIFY(broker->publish("plant/hum", "40"));
        QVERIFY(broker->publish("plant/empty", QByteArray()));
        waitForDone();
        QCOMPARE(kit->values, (QStringList{"a=21,5 \u00b0C", "b=21,5 \u00b0C", "emptied="}));
    }

    // The tags a message finds follow the tags as the user changes them while the connection
    // runs: each row changes the tags of a connection that has taken messages before.
    void messagesFindTheTagsTheConnectionHasNow_data()
    {
        QTest::addColumn<QStringList>("tags");     // "tag=topic" after the change, beside "done"
        QTest::addColumn<QStringList>("expected"); // after "1" on plant/temp and "2" on plant/hum
        // Before: a and b on plant/temp, c on plant/hum.
        QTest::newRow("a topic edited") << QStringList{"a=plant/hum", "b=plant/temp", "c=plant/hum"}
                                        << QStringList{"b=1", "a=2", "c=2"};
        QTest::newRow("a tag removed") << QStringList{"b=plant/temp", "c=plant/hum"} << QStringList{"b=1", "c=2"};
        QTest::newRow("a tag added") << QStringList{"a=plant/temp", "b=plant/temp", "c=plant/hum", "d=plant/hum"}
                                     << QStringList{"a=1", "b=1", "c=2", "d=2"};
        QTest::newRow("a tag renamed") << QStringList{"a2=plant/temp", "b=plant/temp", "c=plant/hum"}
                                       << QStringList{"a2=1", "b=1", "c=2"};
    }
    void messagesFindTheTagsTheConnectionHasNow()
    {
        QFETCH(QStringList, tags);
        QFETCH(QStringList, expected);
        QVERIFY(broker->start());
        ProtocolData data = brokerData();
        data.SetTag(topicTag("b", "plant/temp"));
        data.SetTag(topicTag("c", "plant/hum"));
        connectClient(data);
        QVERIFY(broker->publish("plant/temp", "0"));
        waitForDone();
        QCOMPARE(kit->values, (QStringList{"a=0", "b=0"}));

        ProtocolData changed = brokerData();
        changed.tags.clear();
        changed.SetTag(topicTag("done", "plant/done"));
        for (const QString &entry : std::as_const(tags))
            changed.SetTag(topicTag(entry.section(u'=', 0, 0), entry.section(u'=', 1)));
        changed.status = ConnectionState::Connected;
        changed.modified = true;
        kit->connection->SetProtocolData(changed);
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected(user)", "Connected"}), 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, int(data.tags.size() + changed.tags.size())));
        kit->values.clear();
        QVERIFY(broker->publish("plant/temp", "1"));
        QVERIFY(broker->publish("plant/hum", "2"));
        waitForDone();
        QCOMPARE(kit->values, expected);
    }

    // A connection of 10,000 tags is stopped while a flood of messages waits in its queue:
    // no message still waiting is handed to the tags once the stop's grace is over (they are
    // counted as dropped instead), so the stop ends well within the program's two seconds
    // whatever waits.
    void stopDuringAFloodLeavesWhatWaitsToTheCount_data()
    {
        QTest::addColumn<bool>("noGrace");
        // The connection published before: some of the messages left may be its echoes.
        QTest::addColumn<bool>("published");
        QTest::newRow("no grace: nothing after the stop is asked for") << true << false;
        QTest::newRow("no grace, having published: lost at most") << true << true;
        QTest::newRow("the program's grace: the stop's time") << false << false;
    }
    void stopDuringAFloodLeavesWhatWaitsToTheCount()
    {
        QFETCH(bool, noGrace);
        QFETCH(bool, published);
        constexpr int kTags = 10000;
        constexpr int kFlood = 2000;
        QVERIFY(broker->start());
        ProtocolData data = brokerData();
        for (int i = 0; i < kTags; ++i)
            data.SetTag(topicTag(QStringLiteral("t%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("flood/%1").arg(i)));
        // The last tag in name order is subscribed last: its kept copy arrives once every
        // subscription is made.
        QVERIFY(broker->publish("flood/9999", "ready", true));
        QVERIFY(kit->create(kMqtt, data));
        ProtocolBase *connection = kit->connection;
        if (noGrace) {
            FlowLimits limits;
            limits.stopGraceMs = 0;
            QMetaObject::invokeMethod(connection, [connection, limits] { connection->setFlowLimits(limits); },
                                      Qt::BlockingQueuedConnection);
        }
        connection->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(kit->values.contains("t09999=ready"), 120000);
        if (published) {
            QVERIFY(TestSupport::await(connection->Publish("a", "written", "Other::x")));
            // Its echo is in.
            QTRY_VERIFY_WITH_TIMEOUT(kit->values.contains("a=written"), 10000);
        }

        // The connection's thread waits while the flood fills its socket, then takes it in one
        // batch; at the first value of the batch the stop is asked for.
        QSemaphore held;
        QSemaphore first_value;
        QSemaphore go_on;
        std::atomic<bool> stop_asked{false};
        std::atomic<int> taken_after_stop{0};
        const QMetaObject::Connection watch = QObject::connect(
            connection, &ProtocolIf::ValueChanged, connection,
            [&](const QString &, const QString &, const QString &, const std::optional<QString> &) {
                if (stop_asked.load()) {
                    ++taken_after_stop;
                    return;
                }
                first_value.release();
                go_on.acquire();
            },
            Qt::DirectConnection);
        const auto let_go = qScopeGuard([&] {
            QObject::disconnect(watch);
            stop_asked.store(true);
            go_on.release();
            held.release();
        });
        QSemaphore holding;
        QMetaObject::invokeMethod(connection, [&held, &holding] {
            holding.release();
            held.acquire();
        });
        QVERIFY(holding.tryAcquire(1, 30000));
        MqttTestPeer flooder(broker->port(), "flooder");
        qint64 flood_bytes = 0;
        for (int i = 0; i < kFlood; ++i) {
            const QByteArray topic = "flood/" + QByteArray::number(i % kTags);
            const QByteArray payload = QByteArray::number(i);
            flooder.publish(topic, payload);
            flood_bytes += 2 + 2 + topic.size() + payload.size();
        }
        QTRY_VERIFY_WITH_TIMEOUT(unreadFrom(broker->port()) >= flood_bytes, 30000);
        held.release();
        QVERIFY(first_value.tryAcquire(1, 30000));
        QElapsedTimer clock;
        clock.start();
        const QFuture<void> stop = connection->Stop();
        stop_asked.store(true);
        go_on.release();
        QTRY_VERIFY_WITH_TIMEOUT(stop.isFinished(), 30000);
        const qint64 stop_ms = clock.elapsed();
        if (noGrace) {
            QCOMPARE(taken_after_stop.load(), 0);
            QVERIFY(DriverTestKit::waitForLogMarker(name()));
            const qint64 at_most = DriverTestKit::droppedLogged(name(), "doubtful_at_most");
            if (published)
                QVERIFY2(at_most > 0, "the stop came while messages waited");
            else
                QVERIFY2(at_most == 0 && DriverTestKit::droppedLogged(name(), "stopped") > 0,
                         "the stop came while messages waited, none of them an echo");
        }
        QVERIFY2(stop_ms < 2000, qPrintable(QStringLiteral("%1 ms").arg(stop_ms)));

        // Connected again, it takes messages again.
        QObject::disconnect(watch);
        connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected(user)", "Connected"}), 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, 2 * int(data.tags.size())));
        waitForDone();
    }

    void oversizedPayloadIsSkippedAndCounted_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<int>("messages");
        // The limit is 1000 bytes of payload.
        QTest::newRow("at the limit") << 1000 << true << 1;
        QTest::newRow("one byte over") << 1001 << false << 1;
        // Arrives in many segments; none of it is kept.
        QTest::newRow("a hundred times over") << 100000 << false << 1;
        // Each counted, told at most once a second.
        QTest::newRow("one byte over, many in a row") << 1001 << false << 50;
    }

    void oversizedPayloadIsSkippedAndCounted()
    {
        QFETCH(int, size);
        QFETCH(bool, taken);
        QFETCH(int, messages);
        QVERIFY(broker->start());
        QVERIFY(kit->create(kMqtt, brokerData()));
        ProtocolBase *connection = kit->connection;
        FlowLimits limits;
        limits.receivedValueBytes = 1000;
        QMetaObject::invokeMethod(connection, [connection, limits] { connection->setFlowLimits(limits); },
                                  Qt::BlockingQueuedConnection);
        connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, 2));

        const QByteArray payload(size, 'x');
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < messages; ++i)
            QVERIFY(broker->publish("plant/temp", payload));
        // The next ordinary message still arrives, and nothing else came before it.
        QVERIFY(broker->publish("plant/temp", "21.5"));
        waitForDone();
        const QStringList expected = taken ? QStringList{"a=" + QString::fromLatin1(payload), "a=21.5"}
                                           : QStringList{"a=21.5"};
        QCOMPARE(kit->values, expected);
        QCOMPARE(connection->droppedValueCount(), taken ? 0 : messages);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        const int lines = DriverTestKit::countLogged(name(), QStringLiteral("size=%1 limit=1000 topic=plant/temp").arg(size));
        if (taken)
            QCOMPARE(lines, 0);
        else
            QVERIFY2(lines >= 1 && lines <= clock.elapsed() / 1000 + 1, qPrintable(QString::number(lines)));
        if (!taken)
            QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::droppedLogged(name(), "oversized"), qint64(messages), 15000);
    }

    void qos2MessageIsRefusedAndCounted()
    {
        // No subscription of the program asks for QoS 2, so mosquitto never sends one: a
        // broker of the test's own does, between two ordinary messages of the same topic.
        HandWrittenBroker hostile(2, HandWrittenBroker::publish(0, "plant/temp", "20.5")
                                         + HandWrittenBroker::publish(2, "plant/temp", "refused")
                                         + HandWrittenBroker::publish(0, "plant/temp", "21.5")
                                         + HandWrittenBroker::publish(0, "plant/done", "1"));
        receiveAll(hostile);
        if (QTest::currentTestFailed())
            return;
        // Skipped whole: the message after it is read from its first byte.
        QCOMPARE(kit->values, (QStringList{"a=20.5", "a=21.5"}));
        QCOMPARE(kit->connection->droppedValueCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::countLogged(name(), "[ERROR] MQTT message refused (details=qos=2 topic=plant/temp)"), 1, 10000);
        // Counted in a notice: the refusal is the one error.
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::countLogged(name(), "[LEVEL=INFO] [INFO] Values dropped (code=VALUES_DROPPED "
                                                                     "details=dropped=1 refused=1 total=1 last_tag=a)"),
                                  1, 10000);
        QCOMPARE(kit->statuses, QStringList{"Connected"});
    }

    // A broker that sends every byte in a segment of its own: each packet's header and
    // topic arrive in parts, so the reader sees every packet half there. Messages at QoS 0
    // and 1 arrive whole and in order; a packet other than a message up to the limit for
    // such packets is let through to the library, one beyond it is skipped unread and
    // logged; the messages after either arrive.
    void bytePerSegmentBroker_data()
    {
        QTest::addColumn<QByteArray>("packets");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("refused"); // "" for none
        QByteArray mixed;
        QStringList mixed_values;
        for (int i = 1; i <= 12; ++i) {
            mixed += HandWrittenBroker::publish(i % 2, "plant/temp", QByteArray::number(i));
            mixed_values.append(QStringLiteral("a=%1").arg(i));
        }
        QTest::newRow("messages at QoS 0 and 1") << mixed << mixed_values << "";
        const int limit = int(MqttClient::kControlPacketLimitBytes);
        const auto around = [](const QByteArray &packet) {
            return HandWrittenBroker::publish(0, "plant/temp", "before") + packet
                + HandWrittenBroker::publish(1, "plant/temp", "after");
        };
        QTest::newRow("a SUBACK at the limit") << around(HandWrittenBroker::suback(limit))
                                               << QStringList{"a=before", "a=after"} << "";
        QTest::newRow("a SUBACK over the limit")
            << around(HandWrittenBroker::suback(limit + 1)) << QStringList{"a=before", "a=after"}
            << QStringLiteral("[ERROR] MQTT packet refused (details=type=9 size=%1 limit=%2)").arg(limit + 1).arg(limit);
    }
    void bytePerSegmentBroker()
    {
        QFETCH(QByteArray, packets);
        QFETCH(QString, refused);
        HandWrittenBroker hostile(2, packets + HandWrittenBroker::publish(0, "plant/done", "1"),
                                  HandWrittenBroker::Segments::BytePerSegment);
        receiveAll(hostile);
        if (QTest::currentTestFailed())
            return;
        QTEST(kit->values, "expected");
        QCOMPARE(kit->statuses, QStringList{"Connected"});
        QCOMPARE(kit->connection->droppedValueCount(), 0);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR]") - DriverTestKit::countLogged(name(), "end of test marker"),
                 refused.isEmpty() ? 0 : 1);
        if (!refused.isEmpty())
            QCOMPARE(DriverTestKit::countLogged(name(), refused), 1);
    }

    // Large messages whose fixed header arrives apart from their topic's length, or whose
    // topic is cut, around the payload limit (the broker's own default, 1 MiB): the topic and
    // the payload share the packet's length, so a message at the limit is taken, and one over
    // it is refused with its payload's size and its whole topic.
    void messageCutAfterItsHeader_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<int>("segments");
        const qint64 limit = FlowLimits().receivedValueBytes;
        const int header_apart = int(HandWrittenBroker::Segments::HeaderApart);
        QTest::newRow("the topic's room under the limit") << limit - 12 << true << header_apart;
        QTest::newRow("5 bytes under the limit") << limit - 5 << true << header_apart;
        QTest::newRow("at the limit") << limit << true << header_apart;
        QTest::newRow("one byte over") << limit + 1 << false << header_apart;
        QTest::newRow("one byte over, its topic cut")
            << limit + 1 << false << int(HandWrittenBroker::Segments::TopicApart);
    }
    void messageCutAfterItsHeader()
    {
        QFETCH(qint64, size);
        QFETCH(bool, taken);
        QFETCH(int, segments);
        const QByteArray payload(size, 'x');
        HandWrittenBroker hostile(2,
                                  HandWrittenBroker::publish(0, "plant/temp", payload)
                                      + HandWrittenBroker::publish(0, "plant/temp", "21.5")
                                      + HandWrittenBroker::publish(0, "plant/done", "1"),
                                  HandWrittenBroker::Segments(segments));
        receiveAll(hostile);
        if (QTest::currentTestFailed())
            return;
        const QStringList expected = taken ? QStringList{"a=" + QString::fromLatin1(payload), "a=21.5"}
                                           : QStringList{"a=21.5"};
        QVERIFY(kit->values == expected);
        QCOMPARE(kit->connection->droppedValueCount(), taken ? 0 : 1);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "MQTT payload too large"), taken ? 0 : 1);
        QCOMPARE(DriverTestKit::countLogged(
                     name(), QStringLiteral("size=%1 limit=%2 topic=plant/temp").arg(size).arg(FlowLimits().receivedValueBytes)),
                 taken ? 0 : 1);
    }

    void stopWaitsForTheBroker_data()
    {
        QTest::addColumn<bool>("brokerStopped");
        QTest::newRow("broker keeps up") << false;
        QTest::newRow("broker stopped (SIGSTOP)") << true;
    }

    // Values published right before a stop are on their way (in the library, in the socket):
    // the stop waits for the broker to take them. A broker that does not answer is not
    // waited for long, and what it did not take is counted.
    void stopWaitsForTheBroker()
    {
        QFETCH(bool, brokerStopped);
        QVERIFY(broker->start());
        QVERIFY(kit->create(kMqtt, brokerData()));
        // The row is about the wait for the broker: the echoes of the publishes are taken
        // however long the thread takes for the publishes before the stop (on a busy
        // machine, longer than the grace a stop gives the queue).
        ProtocolBase *connection = kit->connection;
        FlowLimits limits;
        limits.stopGraceMs = 600000;
        QMetaObject::invokeMethod(connection, [connection, limits] { connection->setFlowLimits(limits); },
                                  Qt::BlockingQueuedConnection);
        connectClient(brokerData(), false);
        MqttTestPeer subscriber(broker->port(), "stop-subscriber");
        QVERIFY(subscriber.subscribe("plant/temp"));
        QVERIFY(broker->waitForSubscriptions("stop-subscriber", 1));
        if (brokerStopped)
            QVERIFY(broker->pause());
        // Megabytes: more than the system's socket buffers take at once.
        const int sent = 300;
        for (int i = 0; i < sent; ++i)
            kit->connection->Publish("a", QString::number(i).rightJustified(10000, u'0'), "Other::x");
        QFuture<void> stop = kit->connection->Stop();
        QTRY_VERIFY_WITH_TIMEOUT(stop.isFinished(), 10000);
        const qint64 dropped = kit->connection->droppedValueCount();
        if (brokerStopped)
            QVERIFY(broker->resume());
        // Behind everything the connection sent: the broker read all of it before it saw
        // the connection end.
        kit.reset();
        QTRY_VERIFY_WITH_TIMEOUT(broker->log().contains("Client " + kClientId + " disconnected"), 15000);
        subscriber.publish("plant/temp", "end");
        QTRY_VERIFY_WITH_TIMEOUT(!subscriber.received().isEmpty() && subscriber.received().last() == "end", 15000);
        QList<QByteArray> received = subscriber.received();
        received.removeLast();
        for (qsizetype i = 0; i < received.size(); ++i)
            QCOMPARE(received.at(i).toInt(), int(i));
        if (!brokerStopped) {
            QCOMPARE(received.size(), sent);
            QCOMPARE(dropped, 0);
            QVERIFY(DriverTestKit::waitForLogMarker(name()));
            QCOMPARE(DriverTestKit::countLogged(name(), "Values dropped"), 0);
        } else {
            // What the broker's system had not taken is counted as dropped; what it had taken
            // and the broker had not answered for (it may find the connection reset when it
            // sends the client's own messages back, and never read the rest) as at most lost.
            QVERIFY(dropped > 0);
            QVERIFY(dropped <= sent);
            QVERIFY(DriverTestKit::waitForLogMarker(name()));
            const qint64 surely = DriverTestKit::droppedLogged(name(), "stopped");
            const qint64 at_most = DriverTestKit::droppedLogged(name(), "unconfirmed_at_most");
            QCOMPARE(surely + at_most, dropped);
            const qint64 lost = sent - received.size();
            QVERIFY2(surely <= lost && lost <= dropped,
                     qPrintable(QStringLiteral("lost %1, counted %2 of them at most %3").arg(lost).arg(dropped).arg(at_most)));
        }
        // The stop logs no error of its own.
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR]")
                     - DriverTestKit::countLogged(name(), "Values dropped")
                     - DriverTestKit::countLogged(name(), "end of test marker"),
                 0);
    }

    // A tag handed to the connection with a topic the broker would end the connection for,
    // or with none (as the links editor could hand one over): the connection never sends it,
    // says so once per connection, and stays up; a value routed to it is counted. A filter is
    // subscribed to, and takes no publish.
    void unusableTopicsNeverReachTheBroker_data()
    {
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<bool>("subscribed");
        QTest::newRow("empty") << QVariantMap{{"Variable", ""}} << false;
        QTest::newRow("missing") << QVariantMap{{"Unit", "C"}} << false;
        QTest::newRow("U+0000") << QVariantMap{{"Variable", QString::fromUtf8("plant\0x", 7)}} << false;
        QTest::newRow("wildcard inside a level") << QVariantMap{{"Variable", "plant/a+"}} << false;
        QTest::newRow("filter") << QVariantMap{{"Variable", "plant/+/x"}} << true;
    }
    void unusableTopicsNeverReachTheBroker()
    {
        QFETCH(QVariantMap, options);
        QFETCH(bool, subscribed);
        QVERIFY(broker->start());
        ProtocolData data = brokerData();
        TagData bad;
        bad.name = QStringLiteral("bad");
        bad.customData = options;
        data.SetTag(bad);
        QVERIFY(kit->create(kMqtt, data));
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, subscribed ? 3 : 2));
        QVERIFY(TestSupport::await(kit->connection->Publish("bad", "1", "Other::x")));
        QVERIFY(broker->publish("plant/temp", "7"));
        waitForDone();
        QCOMPARE(kit->values, QStringList{"a=7"});
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::droppedLogged(name(), "no_target"), qint64(1), 15000);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "Could not subscribe to topic (details=tag=bad: "), subscribed ? 0 : 1);
        QCOMPARE(DriverTestKit::countLogged(name(), "Could not publish message (details=tag=bad "), 1);
        QCOMPARE(kit->statuses, QStringList{"Connected"});
        const QString broker_log = broker->log();
        QCOMPARE(broker_log.count(QRegularExpression("New client connected from \\S+ as " + kClientId + " \\(")), 1);
        QVERIFY2(!broker_log.contains("malformed"), qPrintable(broker_log));
    }

    void writtenValueIsPublished()
    {
        QVERIFY(broker->start());
        connectClient(brokerData());
        std::unique_ptr<QProcess> subscriber = broker->subscribeOnce("plant/temp");
        QVERIFY(subscriber);
        QVERIFY(TestSupport::await(kit->connection->Publish("a", "on \u2713", "Other::x")));
        QCOMPARE(MosquittoBroker::receivedMessage(*subscriber), "plant/temp on \u2713");
    }

    // On MQTT 5 each publish carries its write's mark: the connection's run (the same for all
    // its publishes) and a number that grows with each write. A subscriber that speaks 3.1.1
    // sees the payload alone; nothing is said of the version.
    void publishesCarryTheirWritesMark()
    {
        QVERIFY(broker->start());
        MqttTestPeer watcher(broker->port(), "watcher-5", 5);
        QVERIFY(watcher.subscribe("plant/temp"));
        QVERIFY(broker->waitForSubscriptions("watcher-5", 1));
        std::unique_ptr<QProcess> plain = broker->subscribe("plant/temp", 2);
        QVERIFY(plain);
        connectClient(brokerData());
        for (const QString value : {"1", "2"})
            QVERIFY(TestSupport::await(kit->connection->Publish("a", value, "Other::x")));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.received(), (QList<QByteArray>{"1", "2"}), 10000);
        const QList<QByteArray> first = watcher.receivedMarks().at(0).split('.');
        const QList<QByteArray> second = watcher.receivedMarks().at(1).split('.');
        QCOMPARE(first.size(), 2);
        QCOMPARE(first.at(0).size(), 16);
        QCOMPARE(second.value(0), first.at(0));
        QVERIFY(first.at(1).toULongLong() < second.value(1).toULongLong());
        QCOMPARE(MosquittoBroker::receivedMessages(*plain), (QStringList{"plant/temp 1", "plant/temp 2"}));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "MQTT 5"), 0);
    }

    // A broker that does not take MQTT 5, whichever way it says so, is spoken to in 3.1.1 from
    // then on: the client connects again at once, and one INFO line names the connection;
    // a reconnect remembers it. The connection works as with any broker.
    void brokerWithoutMqtt5_data()
    {
        QTest::addColumn<int>("mqtt5");
        QTest::newRow("a CONNACK in 3.1.1's form") << int(HandWrittenBroker::Mqtt5::AnsweredAs311);
        QTest::newRow("the version refused") << int(HandWrittenBroker::Mqtt5::VersionRefused);
        QTest::newRow("the connection closed") << int(HandWrittenBroker::Mqtt5::Closed);
    }
    void brokerWithoutMqtt5()
    {
        QFETCH(int, mqtt5);
        HandWrittenBroker hostile(2, HandWrittenBroker::publish(0, "plant/temp", "20.5")
                                         + HandWrittenBroker::publish(0, "plant/done", "1"));
        hostile.mqtt5 = HandWrittenBroker::Mqtt5(mqtt5);
        receiveAll(hostile);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(kit->values, QStringList{"a=20.5"});
        QCOMPARE(kit->statuses, QStringList{"Connected"});
        QCOMPARE(hostile.mqtt5Connects, 1);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        const QString line = QStringLiteral("[protocol name %1] [type=MQTT] [LEVEL=INFO] [INFO] MQTT broker does not "
                                            "take MQTT 5 (details=127.0.0.1:%2: the connection speaks MQTT 3.1.1")
                                 .arg(name())
                                 .arg(hostile.serverPort());
        QCOMPARE(DriverTestKit::countLogged(name(), line), 1);
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR]") - DriverTestKit::countLogged(name(), "end of test marker"),
                 0);
        // Remembered: the next connection asks for 3.1.1 at once.
        const int connects = hostile.connects;
        kit->connection->Disconnect();
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected(user)", "Connected"}), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(hostile.connects, connects + 1, 10000);
        QCOMPARE(hostile.mqtt5Connects, 1);
    }

    // mosquitto behind a proxy that answers MQTT 5 as a 3.1.1 broker does: the connection
    // speaks 3.1.1 to it, so its publishes bear no mark; once the settings are applied again
    // (the proxy passing MQTT 5 now) it speaks 5 again.
    void mosquittoSpokenToIn311UntilTheSettingsChange()
    {
        QVERIFY(broker->start());
        CuttingProxy proxy(broker->port());
        QVERIFY(proxy.port() != 0);
        proxy.refuseMqtt5(true);
        MqttTestPeer watcher(broker->port(), "watcher-5", 5);
        QVERIFY(watcher.subscribe("plant/temp"));
        QVERIFY(broker->waitForSubscriptions("watcher-5", 1));
        const ProtocolData data = mqttData(name(), "127.0.0.1", proxy.port());
        QVERIFY(kit->create(kMqtt, data));
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, 2));
        QVERIFY(TestSupport::await(kit->connection->Publish("a", "311", "Other::x")));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.received(), QList<QByteArray>{"311"}, 10000);
        QCOMPARE(watcher.receivedMarks(), QList<QByteArray>{QByteArray()});
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::countLogged(name(), "MQTT broker does not take MQTT 5"), 1, 10000);

        proxy.refuseMqtt5(false);
        ProtocolData applied = data;
        applied.modified = true;
        TestSupport::await(kit->connection->SetProtocolData(applied));
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected(user)", "Connected"}), 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, 4));
        QVERIFY(TestSupport::await(kit->connection->Publish("a", "5", "Other::x")));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.received(), (QList<QByteArray>{"311", "5"}), 10000);
        QVERIFY(!watcher.receivedMarks().at(1).isEmpty());
        QCOMPARE(DriverTestKit::countLogged(name(), "MQTT broker does not take MQTT 5"), 1);
    }

    void connectedClientKeepsNoWakeupSockets()
    {
        // The client is driven from its thread's event loop: the socket pair that only the
        // library's own network thread would read must not stay open and take a byte per
        // publish. The pair is the one the library made on the connection's thread.
        QVERIFY(broker->start());
        connectClient(brokerData());
        const QList<MadePair> made = pairsMadeOn(kit->connection->thread());
        QCOMPARE(made.size(), 1);
        QVERIFY(!socketOpen(made.first().inodes[0]));
        QVERIFY(!socketOpen(made.first().inodes[1]));
        std::unique_ptr<QProcess> subscriber = broker->subscribe("plant/temp", 300);
        QVERIFY(subscriber);
        for (int i = 0; i < 300; ++i)
            kit->connection->Publish("a", QString::number(i), "Other::x");
        QCOMPARE(MosquittoBroker::receivedMessages(*subscriber).size(), 300);
        QCOMPARE(pairsMadeOn(kit->connection->thread()).size(), 1);
    }

    // The packet reader looks at each packet's header before the library reads it, which
    // holds only while the library reads one packet per call: while no publish of this
    // client awaits an acknowledgement. Every publish goes out at QoS 0, and the connection
    // has no setting that could ask for more.
    void publishesOnlyAtQosZero()
    {
        HandWrittenBroker hostile(2, QByteArray());
        QVERIFY(hostile.isListening());
        QVERIFY(kit->create(kMqtt, mqttData(name(), "127.0.0.1", hostile.serverPort())));
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
        for (const QString value : {"1", "2", "3"})
            QVERIFY(TestSupport::await(kit->connection->Publish("a", value, "Other::x")));
        QTRY_COMPARE_WITH_TIMEOUT(hostile.publishedFirstBytes.size(), 3, 10000);
        for (const quint8 first : std::as_const(hostile.publishedFirstBytes))
            QCOMPARE(first, quint8(0x30)); // PUBLISH, QoS 0, no retain, no duplicate

        QFile schema(TestSupport::sourceDir() + "/user_interface/qml_files/form_configs/mqtt.json");
        QVERIFY(schema.open(QIODevice::ReadOnly));
        QStringList keys;
        for (const QJsonValue field : QJsonDocument::fromJson(schema.readAll()).object().value("fields").toArray())
            keys.append(field.toObject().value("key").toString());
        QVERIFY2(keys == (QStringList{"name", "Ip", "Port", "id", "User", "Pass"}),
                 "a new MQTT setting: a publish at QoS 1 or 2 breaks the packet reader (see MqttClient.h)");
    }

    void valuesTravelAlongLinks()
    {
        QVERIFY(broker->start());
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);

        ProtocolData peer;
        peer.name = "Peer";
        peer.type = TestProtocol::kType;
        peer.SetTag(topicTag("sink", QString()));
        TagData source = topicTag("source", QString());
        link(source, "Broker", "cmd");
        peer.SetTag(source);
        manager.CreateProtocol("Peer", TestProtocol::kType, peer);

        ProtocolData mqtt = mqttData("Broker", "127.0.0.1", broker->port());
        TagData temp = topicTag("temp", "plant/temp");
        link(temp, "Peer", "sink");
        mqtt.SetTag(temp);
        mqtt.SetTag(topicTag("cmd", "plant/cmd"));
        manager.CreateProtocol("Broker", kMqtt, mqtt);

        manager.ConnectAllProtocols();
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(statuses.cbegin(), statuses.cend(),
                                             [](const QList<QVariant> &args) {
                                                 return args.at(0) == "Broker" && args.at(1) == "Connected";
                                             }),
                                 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, int(mqtt.tags.size())));

        // Broker -> Peer: a message on the tag's topic is routed to the linked tag.
        auto *test_peer = qobject_cast<TestProtocol *>(manager.Protocol("Peer").get());
        QVERIFY(test_peer);
        QVERIFY(broker->publish("plant/temp", "21.5"));
        QTRY_VERIFY_WITH_TIMEOUT(test_peer->writes().contains(qMakePair(QString("sink"), QString("21.5"))), 10000);

        // Peer -> Broker: a value of the peer is published on the linked tag's topic.
        std::unique_ptr<QProcess> subscriber = broker->subscribeOnce("plant/cmd");
        QVERIFY(subscriber);
        test_peer->simulateValue("source", "open");
        QCOMPARE(MosquittoBroker::receivedMessage(*subscriber), "plant/cmd open");
        QVERIFY(std::none_of(statuses.cbegin(), statuses.cend(),
                             [](const QList<QVariant> &args) { return args.at(1) == "Error"; }));
    }

    void burstOverATwoWayLinkKeepsOrderAndDoesNotEcho()
    {
        // Src -> A (on bridge/a) <-> B (on bridge/b): each broker echo of a published value
        // is recognised, so every value crosses each link once, in order.
        QVERIFY(broker->start());
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        ProtocolData src;
        src.name = "Src";
        src.type = TestProtocol::kType;
        TagData source = topicTag("t", QString());
        link(source, "A", "t");
        src.SetTag(source);
        manager.CreateProtocol("Src", TestProtocol::kType, src);
        for (const QString &name : {QStringLiteral("A"), QStringLiteral("B")}) {
            ProtocolData mqtt;
            mqtt.name = name;
            mqtt.SetCustomValue("Ip", "127.0.0.1");
            mqtt.SetCustomValue("Port", broker->port());
            mqtt.SetCustomValue("id", "bridge-" + name);
            TagData tag = topicTag("t", "bridge/" + name.toLower());
            link(tag, name == "A" ? "B" : "A", "t");
            mqtt.SetTag(tag);
            manager.CreateProtocol(name, kMqtt, mqtt);
        }
        manager.ConnectAllProtocols();
        QVERIFY(broker->waitForSubscriptions("bridge-A", 1));
        QVERIFY(broker->waitForSubscriptions("bridge-B", 1));
        const int values = 300;
        std::unique_ptr<QProcess> on_b = broker->subscribe("bridge/b", values);
        std::unique_ptr<QProcess> on_a = broker->subscribe("bridge/a", values + 1);
        QVERIFY(on_a && on_b);
        auto *test_src = qobject_cast<TestProtocol *>(manager.Protocol("Src").get());
        for (int i = 0; i < values; ++i)
            test_src->simulateValue("t", QString::number(i));
        QStringList expected;
        for (int i = 0; i < values; ++i)
            expected << QString("bridge/b %1").arg(i);
        QCOMPARE(MosquittoBroker::receivedMessages(*on_b), expected);
        // Nothing came back over B -> A: the next message on bridge/a is the marker.
        QVERIFY(broker->publish("bridge/a", "end"));
        expected.replaceInStrings("bridge/b", "bridge/a");
        expected << "bridge/a end";
        QCOMPARE(MosquittoBroker::receivedMessages(*on_a), expected);
    }

    // The stops of several connections of one worker thread whose broker stalls wait for it
    // side by side, and each of them ends; what stays unacknowledged is counted.
    void stopWithAStalledBrokerEndsEveryConnection()
    {
        QVERIFY(broker->start());
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto count = [&statuses](const QString &status) {
            return std::count_if(statuses.cbegin(), statuses.cend(),
                                 [&status](const QList<QVariant> &args) { return args.at(1) == status; });
        };
        const QStringList names{"Stalled1", "Stalled2", "Stalled3", "Stalled4"};
        for (const QString &connection_name : names) {
            ProtocolData data = mqttData(connection_name, "127.0.0.1", broker->port());
            data.SetCustomValue(QStringLiteral("id"), kClientId + connection_name);
            manager.CreateProtocol(connection_name, kMqtt, data);
        }
        manager.ConnectAllProtocols();
        QTRY_COMPARE_WITH_TIMEOUT(count("Connected"), qsizetype(names.size()), 10000);
        // Each has published, so each stop waits for the broker.
        for (const QString &connection_name : names)
            QVERIFY(TestSupport::await(manager.Protocol(connection_name)->Publish("a", "1", "Other::x")));
        broker->pause();
        for (const QString &connection_name : names)
            QVERIFY(TestSupport::await(manager.Protocol(connection_name)->Publish("a", "2", "Other::x")));

        manager.StopAllProtocols(5000);
        broker->resume();
        QTRY_COMPARE_WITH_TIMEOUT(count("Disconnected"), qsizetype(names.size()), 10000);
        for (const QList<QVariant> &args : std::as_const(statuses)) {
            if (args.at(1) == "Disconnected")
                QVERIFY(args.at(2).toBool());
        }
    }

    void credentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right password") << "alice" << "s3cret" << true;
        QTest::newRow("wrong password") << "alice" << "guess" << false;
        QTest::newRow("no credentials") << "" << "" << false;
    }
    void credentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        QVERIFY(broker->requirePassword("alice", "s3cret"));
        QVERIFY(broker->start());
        ProtocolData data = brokerData();
        data.SetCustomValue("User", user);
        data.SetCustomValue("Pass", password);
        if (accepted) {
            connectClient(data);
            return;
        }
        QVERIFY(kit->create(kMqtt, data));
        kit->connection->Connect();
        // Each refusal is logged and the client tries again by itself, without limit.
        const QString refused = QStringLiteral("[ERROR] MQTT connect callback error (code=5 details=%1)")
                                    .arg(QString::fromUtf8(mosquitto_connack_string(5)));
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name(), refused) >= 3, 15000);
        // A refusal is no "Error" and changes no status.
        QCOMPARE(kit->statuses, QStringList{});
        QCOMPARE(kit->properties().status, 0);
        QVERIFY(!DriverTestKit::loggedLines(name()).join('\n').contains("s3cret"));
        // Known to the handler of Qt's messages as well.
        QVERIFY(password.isEmpty() || ConnectionSecrets::all().contains(user + ':' + password));
    }

    void brokerStartsLater()
    {
        QVERIFY(kit->create(kMqtt, brokerData()));
        kit->connection->Connect();
        // The refusal shows either at the connect call or, once the connect is under way,
        // through the library's disconnect report; the retries go on until the broker is up.
        QTRY_VERIFY_WITH_TIMEOUT(
            DriverTestKit::countLogged(name(), "[ERROR] Could not connect to broker (code=14 details=errno=")
                + DriverTestKit::countLogged(name(), "[ERROR] MQTT disconnect callback error (code=14 details=errno=")
                > 0,
            15000);
        QCOMPARE(kit->statuses, QStringList{});
        QVERIFY(broker->start());
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, 2));
        waitForDone();
    }

    void brokerLossReconnects()
    {
        QVERIFY(broker->start());
        connectClient(brokerData());
        broker->kill();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected"}), 10000);
        QVERIFY(broker->start());
        // The base class's reconnection brings it back, subscriptions renewed.
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected", "Connected"}), 15000);
        QVERIFY(broker->waitForSubscriptions(kClientId, 2));
        QVERIFY(broker->publish("plant/temp", "back"));
        waitForDone();
        QCOMPARE(kit->values, QStringList{"a=back"});
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), QStringLiteral("[ERROR] MQTT disconnect callback error (code=7 details=%1)")
                                                        .arg(QString::fromUtf8(mosquitto_strerror(7)))),
                 1);
    }

    void userDisconnect()
    {
        QVERIFY(broker->start());
        connectClient(brokerData());
        kit->connection->Disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected(user)"}), 10000);
        // A clean MQTT disconnect, not a dropped socket.
        QTRY_VERIFY_WITH_TIMEOUT(broker->log().contains("Client " + kClientId + " disconnected."), 10000);
        QCOMPARE(kit->properties().status, 0);
        // No reconnection followed; a later connect works again.
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, (QStringList{"Connected", "Disconnected(user)", "Connected"}), 10000);
    }

    // Values routed to the connection while the broker is down for 5 s are kept and
    // published, in order, once the base class's reconnection is back. The test holds the
    // reconnection (network reported offline) until the broker and the check's subscriber
    // are up again, so that none of them is published before it listens.
    void bufferedValuesSurviveBrokerOutage()
    {
        QVERIFY(broker->start());
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto statusCount = [&](const QString &status) {
            return int(std::count_if(statuses.cbegin(), statuses.cend(), [&](const QList<QVariant> &args) {
                return args.at(0) == "Broker" && args.at(1) == status;
            }));
        };

        ProtocolData peer;
        peer.name = "Peer";
        peer.type = TestProtocol::kType;
        TagData source = topicTag("source", QString());
        link(source, "Broker", "cmd");
        peer.SetTag(source);
        manager.CreateProtocol("Peer", TestProtocol::kType, peer);
        ProtocolData mqtt = mqttData("Broker", "127.0.0.1", broker->port());
        mqtt.SetTag(topicTag("cmd", "plant/cmd"));
        mqtt.SetCustomValue("BufferWhileDisconnected", true);
        mqtt.SetCustomValue("BufferWhileDisconnectedSize", 100);
        manager.CreateProtocol("Broker", kMqtt, mqtt);

        auto online = std::make_shared<std::atomic<bool>>(true);
        auto *connection = static_cast<ProtocolBase *>(manager.Protocol("Broker").get());
        QMetaObject::invokeMethod(
            connection,
            [connection, online] {
                ReconnectTiming quick;
                quick.firstMs = 10;
                quick.offlineMs = 50;
                quick.baseMs = 50;
                quick.stepMs = 0;
                quick.maxMs = 50;
                quick.maxAttempts = 1000;
                connection->setReconnectTiming(quick);
                connection->setNetworkOnlineCheck([online] { return online->load(); });
            },
            Qt::BlockingQueuedConnection);
        auto *test_peer = qobject_cast<TestProtocol *>(manager.Protocol("Peer").get());
        QVERIFY(test_peer);

        manager.ConnectAllProtocols();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 1, 10000);
        QVERIFY(broker->waitForSubscriptions(kClientId, int(mqtt.tags.size())));
        std::unique_ptr<QProcess> live = broker->subscribe("plant/cmd", 2);
        QVERIFY(live);
        test_peer->simulateValue("source", "live1");
        test_peer->simulateValue("source", "live2");
        QCOMPARE(MosquittoBroker::receivedMessages(*live), (QStringList{"plant/cmd live1", "plant/cmd live2"}));

        online->store(false);
        broker->kill();
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Disconnected"), 1, 10000);
        QStringList expected;
        for (int i = 1; i <= 20; ++i) {
            test_peer->simulateValue("source", QStringLiteral("down%1").arg(i));
            expected << QStringLiteral("plant/cmd down%1").arg(i);
            QTest::qWait(250); // a stream over the 5 s outage
        }
        QVERIFY(broker->start());
        std::unique_ptr<QProcess> after = broker->subscribe("plant/cmd", int(expected.size()));
        QVERIFY(after);
        online->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(statusCount("Connected"), 2, 10000);
        QCOMPARE(MosquittoBroker::receivedMessages(*after), expected);
    }

    // Connect, the worker thread busy while the broker accepts, Disconnect: the "connected"
    // report queued behind the Disconnect belongs to an ended session and changes nothing.
    void disconnectBeforeQueuedConnected()
    {
        QVERIFY(broker->start());
        QVERIFY(kit->create(kMqtt, brokerData()));
        kit->connection->Connect();
        QMetaObject::invokeMethod(kit->connection, [] { QThread::msleep(300); });
        kit->connection->Disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(broker->log().contains("Client " + kClientId + " disconnected."), 10000);
        QCOMPARE(kit->properties().status, 0);
        // A later connect and disconnect of the user's are the only statuses: neither a
        // stale "Connected" nor a loss with its reconnection came before them.
        kit->connection->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(kit->statuses.contains("Connected"), 10000);
        kit->connection->Disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(kit->statuses.endsWith("Disconnected(user)"), 10000);
        QCOMPARE(kit->statuses, (QStringList{"Connected", "Disconnected(user)"}));
        // Read from the broker's own log, which another process writes: waited for, and shown
        // whole when it falls short.
        QTRY_VERIFY2_WITH_TIMEOUT(broker->log().count("New client connected") == 2, qPrintable(broker->log()), 10000);
    }

    // The first connection is retried by the client every 400 ms; a Disconnect ends that.
    void disconnectWhileConnecting()
    {
        QVERIFY(kit->create(kMqtt, brokerData()));
        kit->connection->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(
            DriverTestKit::countLogged(name(), "[ERROR] Could not connect to broker (code=14")
                + DriverTestKit::countLogged(name(), "[ERROR] MQTT disconnect callback error (code=14")
                > 0,
            15000);
        kit->connection->Disconnect().waitForFinished();
        QVERIFY(broker->start());
        // Three retry periods: a retry left armed would have connected by now.
        QTest::qWait(1200);
        QVERIFY(!broker->log().contains(kClientId));
        QCOMPARE(kit->statuses, QStringList{});
        kit->connection->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(kit->statuses, QStringList{"Connected"}, 10000);
    }
};

QTEST_MAIN(TestMqttClient)
#include "tst_mqtt_client.moc"

// The MQTT fixed header as the client reads it from the socket before its library does:
// headers cut at every byte, the longest length, a length that runs past four bytes, a
// PUBLISH whose topic arrives in parts, and a QoS no packet may carry.
#include <QtTest>

#include "MqttFixedHeader.h"

using State = MqttFixedHeader::State;
using Payload = MqttFixedHeader::Payload;
Q_DECLARE_METATYPE(MqttFixedHeader::State)
Q_DECLARE_METATYPE(MqttFixedHeader::Payload)

namespace {
// A remaining length as the fixed header gives it.
QByteArray lengthBytes(qint64 rest)
{
    QByteArray bytes;
    do {
        bytes += char((rest % 128) | (rest >= 128 ? 0x80 : 0));
        rest /= 128;
    } while (rest > 0);
    return bytes;
}

// The first bytes of a PUBLISH: its fixed header and, when given, the first bytes of its
// variable header (the topic's length first).
QByteArray publishStart(int qos, int topic_bytes, qint64 payload_bytes, int variable_bytes)
{
    const QByteArray bytes = char(0x30 | (qos << 1)) + lengthBytes(2 + topic_bytes + (qos > 0 ? 2 : 0) + payload_bytes);
    const QByteArray variable = QByteArray(1, char(topic_bytes >> 8)) + char(topic_bytes & 0xFF);
    return bytes + variable.left(variable_bytes);
}
} // namespace

class TestMqttFixedHeader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("qos");
        QTest::addColumn<int>("headerBytes");
        QTest::addColumn<qint64>("remainingLength");
        QTest::newRow("nothing yet") << QByteArray() << State::Incomplete << 0 << 0 << 0 << qint64(0);
        QTest::newRow("first byte only") << QByteArray("\x30", 1) << State::Incomplete << 3 << 0 << 0 << qint64(0);
        QTest::newRow("PINGRESP") << QByteArray("\xD0\x00", 2) << State::Complete << 13 << 0 << 2 << qint64(0);
        QTest::newRow("one length byte, body follows") << QByteArray("\x32\x7F\x00", 3) << State::Complete << 3 << 1 << 2
                                                       << qint64(127);
        QTest::newRow("two length bytes") << QByteArray("\x30\x80\x01", 3) << State::Complete << 3 << 0 << 3
                                          << qint64(128);
        QTest::newRow("length cut after its second byte") << QByteArray("\x30\xFF\xFF", 3) << State::Incomplete << 3
                                                          << 0 << 0 << qint64(0);
        QTest::newRow("length cut after its third byte") << QByteArray("\x30\xFF\xFF\xFF", 4) << State::Incomplete
                                                         << 3 << 0 << 0 << qint64(0);
        QTest::newRow("four length bytes, the largest") << QByteArray("\x30\xFF\xFF\xFF\x7F", 5) << State::Complete
                                                        << 3 << 0 << 5 << qint64(268435455);
        QTest::newRow("a fifth length byte") << QByteArray("\x30\xFF\xFF\xFF\xFF\x01", 6) << State::Malformed << 3 << 0
                                             << 0 << qint64(0);
        QTest::newRow("a fifth length byte, not there yet") << QByteArray("\x30\x80\x80\x80\x80", 5)
                                                            << State::Malformed << 3 << 0 << 0 << qint64(0);
        QTest::newRow("PUBLISH at QoS 2") << QByteArray("\x34\x05", 2) << State::Complete << 3 << 2 << 2 << qint64(5);
        QTest::newRow("PUBLISH at QoS 3") << QByteArray("\x36\x05", 2) << State::Malformed << 3 << 3 << 0 << qint64(0);
        QTest::newRow("QoS bits of another type") << QByteArray("\x62\x02", 2) << State::Complete << 6 << 1 << 2
                                                  << qint64(2);
    }
    void parse()
    {
        QFETCH(QByteArray, bytes);
        const MqttFixedHeader header = MqttFixedHeader::parse(bytes.constData(), bytes.size());
        QTEST(header.state, "state");
        QTEST(int(header.type), "type");
        QTEST(header.qos(), "qos");
        if (header.state == State::Complete) {
            QTEST(header.headerBytes, "headerBytes");
            QTEST(header.remainingLength, "remainingLength");
            QCOMPARE(header.packetBytes(), header.headerBytes + header.remainingLength);
        }
    }

    // A PUBLISH looked at while its variable header arrives: the payload's size once the
    // topic's length is in, the topic once all of it is in.
    void publishParts_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("payload");
        // How much of the topic is shown; the topic, or "?" while it is to be waited for.
        QTest::addColumn<qint64>("most");
        QTest::addColumn<QByteArray>("topic");
        // QoS 0: 2 + 10 (topic) + 5 (payload) = 17.
        const QByteArray qos0 = QByteArray("\x30\x11\x00\x0A", 4) + "plant/temp" + "21.50";
        // QoS 1: 2 + 1 (topic) + 2 (packet id) + 3 (payload) = 8.
        const QByteArray qos1 = QByteArray("\x32\x08\x00\x01", 4) + "t" + QByteArray("\x00\x07", 2) + "abc";
        QTest::newRow("header only") << qos0.left(2) << qint64(17) << qint64(100) << QByteArray("?");
        QTest::newRow("half the topic length") << qos0.left(3) << qint64(17) << qint64(100) << QByteArray("?");
        QTest::newRow("topic length in, topic split") << qos0.left(9) << qint64(5) << qint64(100) << QByteArray("?");
        QTest::newRow("topic length in, topic one byte short")
            << qos0.left(13) << qint64(5) << qint64(100) << QByteArray("?");
        QTest::newRow("whole topic") << qos0.left(14) << qint64(5) << qint64(100) << QByteArray("plant/temp");
        QTest::newRow("whole packet") << qos0 << qint64(5) << qint64(100) << QByteArray("plant/temp");
        QTest::newRow("QoS 1 leaves out the packet id") << qos1 << qint64(3) << qint64(100) << QByteArray("t");
        QTest::newRow("topic longer than the packet")
            << QByteArray("\x30\x03\x00\x09", 4) << qint64(0) << qint64(100) << QByteArray();
        // A topic longer than what is shown: its first bytes are enough, and it is cut.
        QTest::newRow("topic as long as shown") << qos0.left(14) << qint64(5) << qint64(10) << QByteArray("plant/temp");
        QTest::newRow("topic longer than shown, its shown part in")
            << qos0.left(9) << qint64(5) << qint64(5) << QByteArray("plant\xE2\x80\xA6");
        QTest::newRow("topic longer than shown, shown part one byte short")
            << qos0.left(8) << qint64(5) << qint64(5) << QByteArray("?");
    }
    void publishParts()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, most);
        QFETCH(QByteArray, topic);
        const MqttFixedHeader header = MqttFixedHeader::parse(bytes.constData(), bytes.size());
        QCOMPARE(header.state, State::Complete);
        QTEST(MqttFixedHeader::publishPayloadBytes(header, bytes.constData(), bytes.size()), "payload");
        const std::optional<QByteArray> shown = MqttFixedHeader::publishTopic(header, bytes.constData(), bytes.size(), most);
        QCOMPARE(shown.value_or("?"), topic);
    }

    // A large PUBLISH judged against the payload limit as its start arrives: its topic and
    // its payload share the remaining length, so until the topic's length is in, only a
    // packet whose payload stays within the limit even with an empty topic is judged.
    void publishPayloadAgainstTheLimit_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Payload>("payload");
        constexpr qint64 limit = 1024 * 1024;
        constexpr int topic = 10;
        QTest::newRow("cut before the topic length, payload at the limit")
            << publishStart(0, topic, limit, 0) << Payload::Unknown;
        QTest::newRow("cut before the topic length, payload 5 under the limit")
            << publishStart(0, topic, limit - 5, 0) << Payload::Unknown;
        QTest::newRow("cut before the topic length, the topic's room under the limit")
            << publishStart(0, topic, limit - topic, 0) << Payload::Within;
        QTest::newRow("cut before the topic length, one byte more")
            << publishStart(0, topic, limit - topic + 1, 0) << Payload::Unknown;
        QTest::newRow("cut before the topic length, far over the limit")
            << publishStart(0, topic, 4 * limit, 0) << Payload::Unknown;
        QTest::newRow("cut in the topic length") << publishStart(0, topic, limit, 1) << Payload::Unknown;
        QTest::newRow("topic length in, payload 5 under the limit")
            << publishStart(0, topic, limit - 5, 2) << Payload::Within;
        QTest::newRow("topic length in, payload at the limit") << publishStart(0, topic, limit, 2) << Payload::Within;
        QTest::newRow("topic length in, one byte over") << publishStart(0, topic, limit + 1, 2) << Payload::TooLarge;
        QTest::newRow("QoS 1, cut, the packet id's room under the limit")
            << publishStart(1, 0, limit, 0) << Payload::Within;
        QTest::newRow("QoS 1, topic length in, one byte over")
            << publishStart(1, topic, limit + 1, 2) << Payload::TooLarge;
        QTest::newRow("fixed header cut") << publishStart(0, topic, limit, 0).left(2) << Payload::Unknown;
    }
    void publishPayloadAgainstTheLimit()
    {
        QFETCH(QByteArray, bytes);
        const MqttFixedHeader header = MqttFixedHeader::parse(bytes.constData(), bytes.size());
        QTEST(MqttFixedHeader::publishPayload(header, bytes.constData(), bytes.size(), 1024 * 1024), "payload");
    }

    // An MQTT 5 PUBLISH: its properties follow the topic (and the packet id), their length
    // first; the bytes they take are known once that length is in, whole or not.
    void publishProperties_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("lookBytes");
        QTest::addColumn<qint64>("propertyBytes"); // -2: not known yet, -1: malformed
        const QByteArray user = QByteArray("\x26\x00\x02qf\x00\x03a.1", 10); // a user property
        const auto packet = [](int qos, const QByteArray &properties, const QByteArray &payload) {
            QByteArray variable = QByteArray("\x00\x01t", 3) + (qos > 0 ? QByteArray("\x00\x07", 2) : QByteArray());
            variable += properties + payload;
            return publishStart(qos, 0, 0, 0).left(1) + lengthBytes(variable.size()) + variable;
        };
        const QByteArray marked = packet(0, char(user.size()) + user, "21.5");
        QTest::newRow("a user property, whole") << marked << qint64(2 + 3 + 4) << qint64(11);
        QTest::newRow("a user property, only its length in") << marked.left(6) << qint64(2 + 3 + 4) << qint64(11);
        QTest::newRow("cut before the length") << marked.left(5) << qint64(2 + 3 + 4) << qint64(-2);
        QTest::newRow("no properties") << packet(0, QByteArray(1, '\0'), "21.5") << qint64(2 + 3 + 4) << qint64(1);
        QTest::newRow("QoS 1: after the packet id") << packet(1, char(user.size()) + user, "x") << qint64(2 + 5 + 4)
                                                    << qint64(11);
        QTest::newRow("a two-byte length") << packet(0, QByteArray("\x80\x01", 2) + QByteArray(128, 'p'), "x")
                                           << qint64(3 + 3 + 4) << qint64(130);
        QTest::newRow("longer than the packet") << packet(0, QByteArray("\x7F", 1), "x") << qint64(2 + 5)
                                                << qint64(-1);
        QTest::newRow("no room for a length") << packet(0, QByteArray(), QByteArray()) << qint64(2 + 3) << qint64(-1);
        QTest::newRow("topic length not in yet") << marked.left(3) << qint64(4) << qint64(-2);
    }
    void publishProperties()
    {
        QFETCH(QByteArray, bytes);
        const MqttFixedHeader header = MqttFixedHeader::parse(bytes.constData(), bytes.size());
        QTEST(MqttFixedHeader::propertiesLookBytes(header, bytes.constData(), bytes.size()), "lookBytes");
        QTEST(MqttFixedHeader::publishPropertyBytes(header, bytes.constData(), bytes.size()).value_or(-2),
              "propertyBytes");
    }
};

QTEST_APPLESS_MAIN(TestMqttFixedHeader)
#include "tst_mqtt_fixed_header.moc"

// A broker's stream passed over unread: the answers to proofs (UNSUBACK ids) are found
// whatever the cuts between the pieces read, among messages and other packets, after the
// rest of a packet begun elsewhere; a malformed header ends the scan.
#include <QtTest>

#include "MqttAnswerScanner.h"
#include "MqttTestPackets.h"

namespace {
using MqttTestPackets::packet;

QByteArray unsuback(int mid)
{
    return packet(0xB0, QByteArray(1, char(mid >> 8)) + char(mid & 0xFF));
}

QByteArray message(const QByteArray &topic, int payload_bytes)
{
    return MqttTestPackets::publish(0, topic, QByteArray(payload_bytes, 'x'));
}
} // namespace

class TestMqttAnswerScanner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersFound_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<qint64>("passOver");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("wellFormed");
        const QByteArray mixed = message("out", 10) + unsuback(1) + message("out", 300) + packet(0xD0, {})
            + unsuback(0x1234) + message(QByteArray(200, 't'), 20000) + unsuback(65535);
        QTest::newRow("messages, a ping answer and three proof answers")
            << mixed << qint64(0) << QList<int>{1, 0x1234, 65535} << true;
        QTest::newRow("the rest of a message first") << QByteArray(57, 'x') + unsuback(7) << qint64(57)
                                                     << QList<int>{7} << true;
        // A message whose body holds what looks like an answer: passed over whole.
        QTest::newRow("an answer's bytes inside a message")
            << packet(0x30, QByteArray("\x00\x01t", 3) + unsuback(9)) + unsuback(3) << qint64(0) << QList<int>{3}
            << true;
        QTest::newRow("a malformed header") << unsuback(1) + QByteArray("\xB0\xFF\xFF\xFF\xFF\x01", 6) + unsuback(2)
                                            << qint64(0) << QList<int>{1} << false;
    }
    void answersFound()
    {
        QFETCH(QByteArray, stream);
        QFETCH(qint64, passOver);
        QFETCH(bool, wellFormed);
        // Whole, and cut in pieces of every size up to 9 bytes.
        for (int piece = 0; piece <= 9; ++piece) {
            MqttAnswerScanner scanner;
            scanner.passOver(passOver);
            QList<int> answers;
            bool ok = true;
            const qsizetype step = piece == 0 ? stream.size() : piece;
            for (qsizetype at = 0; at < stream.size(); at += step)
                ok = scanner.feed(stream.constData() + at, qMin(step, stream.size() - at), &answers) && ok;
            QTEST(answers, "answers");
            QCOMPARE(ok, wellFormed);
        }
    }
};

QTEST_APPLESS_MAIN(TestMqttAnswerScanner)
#include "tst_mqtt_answer_scanner.moc"

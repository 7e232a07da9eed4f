// Texts from and to peers: excerpts of reply bodies, secrets cut out, header values checked.
#include <QtTest>

#include "PeerText.h"

class TestPeerText : public QObject
{
    Q_OBJECT
private slots:
    void excerpt_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("maxChars");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short text unchanged") << QByteArray(R"({"error":"bad key"})") << 500
                                              << R"({"error":"bad key"})";
        QTest::newRow("line breaks and tabs become one blank") << QByteArray("  a\r\n\r\n\tb  ") << 500 << "a b";
        QTest::newRow("control characters and NUL")
            << QByteArray("a\x01\x02" "b\0c\x7f" "d", 9) << 500 << "a b c d";
        QTest::newRow("undecodable bytes") << QByteArray("ok \xff\xfe\xfd end") << 500 << "ok end";
        QTest::newRow("binary only") << QByteArray(64, '\0') << 500 << "";
        QTest::newRow("UTF-8 kept") << QByteArray("Temperatur \xc3\xbc" "ber 90 \xc2\xb0" "C") << 500
                                    << QString::fromUtf8("Temperatur \u00fcber 90 \u00b0C");
        QTest::newRow("cut marked") << QByteArray("abcdefghij") << 4 << "abcd...";
        QTest::newRow("character outside the BMP kept") << QByteArray("ab\xf0\x9f\x98\x80" "cd") << 500
                                                       << QString::fromUtf8("ab\xf0\x9f\x98\x80" "cd");
        QTest::newRow("lone surrogate halves blanked") << QByteArray("a\xed\xa0\x80" "b") << 500 << "a b";
        QTest::newRow("cut never splits a pair") << QByteArray("ab\xf0\x9f\x98\x80" "cd") << 3 << "ab...";
        QTest::newRow("large body: only its start is read")
            << (QByteArray("start ") + QByteArray(8 * 1024 * 1024, 'x')) << 10 << "start xxxx...";
        QTest::newRow("large binary body still marked cut") << QByteArray(100000, '\x01') << 10 << "...";
    }
    void excerpt()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, maxChars);
        QTEST(PeerText::excerpt(body, maxChars), "expected");
    }

    void redacted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QString>("expected");
        QTest::newRow("each occurrence") << "key=K1 again K1" << QStringList{"K1"} << "key=*** again ***";
        QTest::newRow("longer secret first") << "token abc-long" << QStringList{"abc", "abc-long"} << "token ***";
        QTest::newRow("empty secrets ignored") << "text" << QStringList{"", QString()} << "text";
        QTest::newRow("nothing to hide") << "plain" << QStringList{"zzz"} << "plain";
    }
    void redacted()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, secrets);
        QTEST(PeerText::redacted(text, secrets), "expected");
    }

    void headerValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain token") << "eyJhbGciOi.J9-_x" << true;
        QTest::newRow("blank and UTF-8") << QString::fromUtf8("a b \u00e9") << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("CR LF") << "t\r\nX-Injected: yes" << false;
        QTest::newRow("LF alone") << "t\nx" << false;
        QTest::newRow("NUL") << QString::fromUtf8("t\0x", 3) << false;
        QTest::newRow("tab") << "t\tx" << false;
        QTest::newRow("DEL") << "t\x7fx" << false;
        QTest::newRow("C1 next line") << QString("t\u0085x") << false;
        QTest::newRow("line separator") << QString("t\u2028x") << false;
    }
    void headerValue()
    {
        QFETCH(QString, value);
        QTEST(PeerText::isSafeHeaderValue(value), "safe");
    }
};

QTEST_GUILESS_MAIN(TestPeerText)
#include "tst_peer_text.moc"

// Texts from and to peers: excerpts of reply bodies, secrets cut out in the forms they travel
// in, header values checked.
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

    // The whole forms a secret travels in.
    void secretForms_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QStringList>("forms");
        QTest::newRow("empty") << "" << QStringList();
        QTest::newRow("Base64 alphabets agree") << "pw" << QStringList{"pw", "cHc=", "cHc"};
        QTest::newRow("basic credentials") << "u:p:w" << QStringList{"u:p:w", "dTpwOnc=", "dTpwOnc"};
        QTest::newRow("URL-safe alphabet differs")
            << "???a" << QStringList{"???a", "Pz8/YQ==", "Pz8/YQ", "Pz8_YQ==", "Pz8_YQ"};
        QTest::newRow("UTF-8 encoded first") << QString::fromUtf8("s p@ss/\u00e9")
                                              << QStringList{QString::fromUtf8("s p@ss/\u00e9"), "cyBwQHNzL8Op"};
    }
    void secretForms()
    {
        QFETCH(QString, secret);
        QTEST(PeerText::secretForms(secret), "forms");
    }

    void credentialSecrets()
    {
        QCOMPARE(PeerText::credentialSecrets("op", "pw"), (QStringList{"pw", "op:pw"}));
        QCOMPARE(PeerText::credentialSecrets("", "pw"), (QStringList{"pw", ":pw"}));
        QCOMPARE(PeerText::credentialSecrets("op", ""), QStringList());
    }

    // Each secret goes in every form a peer may send it back in; credential headers go whole.
    void redacted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QString>("expected");
        const QStringList credentials = PeerText::credentialSecrets("op", QString::fromUtf8("s p@ss/\u00e9"));
        QTest::newRow("each occurrence") << "key=K1 again K1" << QStringList{"K1"} << "key=*** again ***";
        QTest::newRow("longer secret first") << "token abc-long" << QStringList{"abc", "abc-long"} << "token ***";
        QTest::newRow("empty secrets ignored") << "text" << QStringList{"", QString()} << "text";
        QTest::newRow("nothing to hide") << "plain" << QStringList{"zzz"} << "plain";
        QTest::newRow("basic token of user and password") << "seen Basic b3A6cyBwQHNzL8Op." << credentials
                                                          << "seen Basic ***.";
        QTest::newRow("Base64 without padding, URL-safe") << "t=Pz8_YQ&u=Pz8/YQ==" << QStringList{"???a"}
                                                          << "t=***&u=***";
        QTest::newRow("Base64 percent-encoded in a query") << "auth=Pz8%2FYQ%3D%3D" << QStringList{"???a"}
                                                           << "auth=***";
        QTest::newRow("percent-encoded, upper case") << "password=s%20p%40ss%2F%C3%A9 user=op" << credentials
                                                     << "password=*** user=op";
        QTest::newRow("percent-encoded in part, lower case, plus for blank")
            << "u=op%3as+p%40ss/%c3%a9&x=1" << credentials << "u=***&x=1";
        QTest::newRow("URL user information") << "http://op:s%20p%40ss%2F%C3%A9@host/" << credentials
                                              << "http://***@host/";
        QTest::newRow("JSON-escaped") << "{\"password\":\"s p@ss\\/\\u00e9\"}" << credentials << "{\"password\":\"***\"}";
        QTest::newRow("JSON quote and backslash, escaped by code")
            << "{\"p\":\"a\\\"b\\\\c\",\"q\":\"a\\u0022b\\u005Cc\"}" << QStringList{"a\"b\\c"} << "{\"p\":\"***\",\"q\":\"***\"}";
        QTest::newRow("SMTP reply quoting the AUTH LOGIN line") << "535 5.7.8 cyBwQHNzL8Op refused" << credentials
                                                                << "535 5.7.8 *** refused";
        QTest::newRow("database error quoting the connection string")
            << QString::fromUtf8("host=h user=op password=s p@ss/\u00e9 dbname=d") << credentials
            << "host=h user=op password=*** dbname=d";
        // Tokens of some thousand characters are found whole, in each spelling.
        for (const int length : {3000, 40000}) {
            const QString token = QStringLiteral("tok@") + QString(length, u'k');
            const QString base64 = QString::fromLatin1(token.toUtf8().toBase64());
            const QString percent = QString::fromLatin1(QUrl::toPercentEncoding(token));
            QTest::addRow("token of %d characters", length)
                << "a " + token + " b " + base64 + " c=" + percent + "&d" << QStringList{token} << "a *** b *** c=***&d";
        }
        QTest::newRow("letter case of the typed form kept") << "PW and pw" << QStringList{"pw"} << "PW and ***";
        QTest::newRow("header line to its end")
            << "POST /x HTTP/1.1\r\nAuthorization: Bearer abc def\r\nHost: h" << QStringList()
            << "POST /x HTTP/1.1\r\nAuthorization: ***\r\nHost: h";
        QTest::newRow("cookies, any letter case") << "cookie: a=1; b=2\nSet-Cookie: s=3; Path=/" << QStringList()
                                                  << "cookie: ***\nSet-Cookie: ***";
        QTest::newRow("proxy and API key headers") << "Proxy-Authorization: Basic eA==\nX-API-Key:k1\nx-goog-api-key: k2"
                                                   << QStringList() << "Proxy-Authorization: ***\nX-API-Key:***\nx-goog-api-key: ***";
        QTest::newRow("quoted members")
            << "{\"Authorization\": \"Bearer t\\\"x\", 'cookie': 's=1', \"n\": 2}" << QStringList()
            << "{\"Authorization\": \"***\", 'cookie': '***', \"n\": 2}";
        QTest::newRow("unclosed quote to the line's end") << "\"authorization\": \"Basic eA\nnext" << QStringList()
                                                          << "\"authorization\": \"***\nnext";
        QTest::newRow("a value already cut stays") << "Authorization: *** Host: h" << QStringList()
                                                   << "Authorization: *** Host: h";
        // A secret of fewer than 8 characters is cut where it is a word of its own, in every
        // form; the words and numbers that merely hold it stay as they are. Longer ones go
        // wherever they stand.
        const QStringList shortPassword = PeerText::credentialSecrets("ab", "on");
        QTest::newRow("short secret inside words left alone")
            << "TCP socket error (Connection refused); Protocol Meter lost connection: done" << shortPassword
            << "TCP socket error (Connection refused); Protocol Meter lost connection: done";
        QTest::newRow("short secret as a word of its own")
            << "password=on; mode on. (on) \"on\" on" << shortPassword << "password=***; mode ***. (***) \"***\" ***";
        QTest::newRow("short secret glued to a digit, an underscore or a mark left alone")
            << QStringLiteral("on1 1on _on on_ on\u0301") << shortPassword << QStringLiteral("on1 1on _on on_ on\u0301");
        QTest::newRow("short secret after an escape")
            << "\"line\\non\" \"\\u00e9on\" a=%0Aon&b" << shortPassword << "\"line\\n***\" \"\\u00e9***\" a=%0A***&b";
        QTest::newRow("short secret percent-encoded and JSON-escaped")
            << "p=%6Fn&q=%6fn {\"p\":\"\\u006fn\"}" << shortPassword << "p=***&q=*** {\"p\":\"***\"}";
        QTest::newRow("short Basic credentials in every Base64 form")
            << "Basic YWI6b24= t=YWI6b24 ab:on xYWI6b24=" << shortPassword << "Basic *** t=*** *** xYWI6b24=";
        QTest::newRow("short secret ending in a mark")
            << QStringLiteral("n\u0303o n\u0303") << QStringList{QStringLiteral("n\u0303")}
            << QStringLiteral("n\u0303o ***");
        QTest::newRow("short secret in other scripts")
            << QStringLiteral("sch\u00f6n \u00f6n") << QStringList{QStringLiteral("\u00f6n")}
            << QStringLiteral("sch\u00f6n ***");
        QTest::newRow("short secret with edges that are no word characters")
            << "a-x-b -x-" << QStringList{"-x-"} << "a***b ***";
        QTest::newRow("secret of 8 characters inside a word")
            << "xxhunter22yy hunter22" << QStringList{"hunter22"} << "xx***yy ***";
        QTest::newRow("secret of 7 characters inside a word")
            << "xxhunter2yy hunter2" << QStringList{"hunter2"} << "xxhunter2yy ***";
        // A service that echoes the request it was sent, headers and body.
        QTest::newRow("peer echoing the request, short password")
            << "HTTP/1.1 500\r\n\r\nPOST /login?user=ab&password=on HTTP/1.1\r\nAuthorization: Basic YWI6b24=\r\n"
               "Cookie: session=on\r\nProxy-Authorization: Basic YWI6b24=\r\nHost: monitor.local\r\n"
               "Content-Type: application/json\r\n\r\n{\"username\":\"ab\",\"password\":\"on\",\"mode\":\"continuous\"}"
            << shortPassword
            << "HTTP/1.1 500\r\n\r\nPOST /login?user=ab&password=*** HTTP/1.1\r\nAuthorization: ***\r\n"
               "Cookie: ***\r\nProxy-Authorization: ***\r\nHost: monitor.local\r\n"
               "Content-Type: application/json\r\n\r\n{\"username\":\"ab\",\"password\":\"***\",\"mode\":\"continuous\"}";
        QTest::newRow("names in prose and other headers untouched")
            << "Authorization failed; X-Cookie-Policy: strict; Cookie-Policy: lax; Authorization:" << QStringList()
            << "Authorization failed; X-Cookie-Policy: strict; Cookie-Policy: lax; Authorization:";
    }
    void redacted()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, secrets);
        QTEST(PeerText::redacted(text, secrets), "expected");
    }

    // The secrets go before the text is shortened and its lines joined.
    void redactedExcerpt_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("maxChars");
        QTest::addColumn<QString>("expected");
        QTest::newRow("secret at the cut") << QByteArray("abcdefgh tok-123456 tail") << 14 << "abcdefgh *** t...";
        QTest::newRow("header line cut before lines are joined") << QByteArray("Cookie: s=1\r\nHost: h") << 500
                                                                 << "Cookie: *** Host: h";
        // The excerpt of a body this large looks at its first 44 bytes: the secret starts
        // within them and ends beyond.
        QTest::newRow("large body, secret across the part looked at")
            << (QByteArray("x") + QByteArray(40, ' ') + "tok-123456" + QByteArray(100000, 'y')) << 10
            << "x ***yyyyy...";
    }
    void redactedExcerpt()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, maxChars);
        QTEST(PeerText::redactedExcerpt(body, {"tok-123456"}, maxChars), "expected");
        QTEST(PeerText::redactedExcerpt(QString::fromUtf8(body), {"tok-123456"}, maxChars), "expected");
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

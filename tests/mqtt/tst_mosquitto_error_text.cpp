// The texts event lines give for libmosquitto's result codes.
#include <QtTest>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "MosquittoErrorText.h"

// Checks the texts MosquittoErrorText gives for libmosquitto result codes and for CONNACK reason
// codes; only strings are compared, so a core application is enough.
class TestMosquittoErrorText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        // Each row pairs a result code with the exact text expected for it.
        QTest::addColumn<int>("rc");
        QTest::addColumn<QString>("text");
        QTest::newRow("the library's own") << int(MOSQ_ERR_CONN_LOST) << "The connection was lost.";
        QTest::newRow("keep-alive") << int(MOSQ_ERR_KEEPALIVE) << "Keep-alive timed out: no answer from the broker in time.";
        QTest::newRow("unknown, as the library names it") << int(MOSQ_ERR_UNKNOWN) << "Unknown error.";
        // A number the library does not name is expected to get the same fallback text as
        // MOSQ_ERR_UNKNOWN.
        QTest::newRow("no such code") << 9999 << "Unknown error.";
    }

    void texts()
    {
        QFETCH(int, rc);
        QTEST(MosquittoErrorText::of(rc), "text");
    }

    // A refusal reads the same whichever protocol version the broker speaks.
    void connackCodes_data()
    {
        // rc is the code as reported, code is what connackCode maps it to, and text is what
        // connackText gives for that mapped code.
        QTest::addColumn<int>("rc");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("3.1.1: not authorised") << 5 << 5 << "Connection Refused: not authorised.";
        QTest::newRow("5: not authorised") << int(MQTT_RC_NOT_AUTHORIZED) << 5 << "Connection Refused: not authorised.";
        // Banned has no 3.1.1 code of its own, so it is expected to map to 5, like not authorised.
        QTest::newRow("5: banned") << int(MQTT_RC_BANNED) << 5 << "Connection Refused: not authorised.";
        QTest::newRow("5: bad user name or password") << int(MQTT_RC_BAD_USERNAME_OR_PASSWORD) << 4
                                                      << "Connection Refused: bad user name or password.";
        QTest::newRow("5: unsupported protocol version") << int(MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) << 1
                                                         << "Connection Refused: unacceptable protocol version.";
        QTest::newRow("5: client id not valid") << int(MQTT_RC_CLIENTID_NOT_VALID) << 2
                                                << "Connection Refused: identifier rejected.";
        QTest::newRow("5: server busy") << int(MQTT_RC_SERVER_BUSY) << 3 << "Connection Refused: broker unavailable.";
        // A reason with no 3.1.1 counterpart is expected to pass through unchanged and keep the
        // MQTT 5 reason's own text.
        QTest::newRow("5: quota exceeded, no 3.1.1 code") << int(MQTT_RC_QUOTA_EXCEEDED) << int(MQTT_RC_QUOTA_EXCEEDED)
                                                          << "Quota exceeded";
    }

    void connackCodes()
    {
        QFETCH(int, rc);
        QTEST(MosquittoErrorText::connackCode(rc), "code");
        // The text is taken from the mapped code rather than from rc, so an MQTT 5 refusal reads
        // like its 3.1.1 form.
        QTEST(MosquittoErrorText::connackText(MosquittoErrorText::connackCode(rc)), "text");
    }

    // A broker's DISCONNECT of MQTT 5 says why.
    void reasonOfADisconnect()
    {
        // An MQTT 5 reason code passed to of() gives the reason's text, not a library error text.
        QCOMPARE(MosquittoErrorText::of(MQTT_RC_SESSION_TAKEN_OVER), QStringLiteral("Session taken over"));
    }

    // A code the library reports in a disconnect or a call's result says what it is.
    void everyNamedCodeHasAText()
    {
        // Every integer between the two named codes is tried, so a code added inside that range is
        // checked as well.
        for (int rc = MOSQ_ERR_NOMEM; rc <= MOSQ_ERR_ALREADY_EXISTS; ++rc) {
            // Unknown by name; errno's text is the caller's; a broker plugin's only.
            if (rc == MOSQ_ERR_UNKNOWN || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_PLUGIN_DEFER)
                continue;
            const QString text = MosquittoErrorText::of(rc);
            // The failure message is the code's number, naming the code that lacks a text.
            QVERIFY2(!text.isEmpty() && text != "Unknown error.", qPrintable(QString::number(rc)));
        }
    }
};

QTEST_GUILESS_MAIN(TestMosquittoErrorText)
#include "tst_mosquitto_error_text.moc"

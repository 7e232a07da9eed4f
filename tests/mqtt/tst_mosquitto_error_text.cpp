// The texts event lines give for libmosquitto's result codes.
#include <QtTest>
#include <mosquitto.h>

#include "MosquittoErrorText.h"

class TestMosquittoErrorText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<int>("rc");
        QTest::addColumn<QString>("text");
        QTest::newRow("the library's own") << int(MOSQ_ERR_CONN_LOST) << "The connection was lost.";
        QTest::newRow("keep-alive") << int(MOSQ_ERR_KEEPALIVE) << "Keep-alive timed out: no answer from the broker in time.";
        QTest::newRow("unknown, as the library names it") << int(MOSQ_ERR_UNKNOWN) << "Unknown error.";
        QTest::newRow("no such code") << 9999 << "Unknown error.";
    }

    void texts()
    {
        QFETCH(int, rc);
        QTEST(MosquittoErrorText::of(rc), "text");
    }

    // A code the library reports in a disconnect or a call's result says what it is.
    void everyNamedCodeHasAText()
    {
        for (int rc = MOSQ_ERR_NOMEM; rc <= MOSQ_ERR_ALREADY_EXISTS; ++rc) {
            // Unknown by name; errno's text is the caller's; a broker plugin's only.
            if (rc == MOSQ_ERR_UNKNOWN || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_PLUGIN_DEFER)
                continue;
            const QString text = MosquittoErrorText::of(rc);
            QVERIFY2(!text.isEmpty() && text != "Unknown error.", qPrintable(QString::number(rc)));
        }
    }
};

QTEST_GUILESS_MAIN(TestMosquittoErrorText)
#include "tst_mosquitto_error_text.moc"

// Every message of Qt's logging passes through the secrets of the connections alive, from
// any thread, whoever wrote it.
#include <QUrl>
#include <QtTest>
#include <thread>

#include "ConnectionSecrets.h"
#include "MessageCapture.h"
#include "PeerText.h"
#include "WarningRedaction.h"

namespace {
const QString kUser = QStringLiteral("meter");
const QString kPassword = QStringLiteral("pä ss/wörd#1");
} // namespace

class TestWarningRedaction : public QObject
{
    Q_OBJECT
    const int connectionA = 0;
    const int connectionB = 0;

private Q_SLOTS:
    void cleanup()
    {
        ConnectionSecrets::forget(&connectionA);
        ConnectionSecrets::forget(&connectionB);
    }

    // A library quoting what its peer echoed, on a thread of its own.
    void everyFormFromAnyThread_data()
    {
        QTest::addColumn<QString>("quoted");
        const QByteArray basic = (kUser + u':' + kPassword).toUtf8();
        QTest::newRow("as typed") << kPassword;
        QTest::newRow("Basic credentials") << QString::fromLatin1(basic.toBase64());
        QTest::newRow("Basic credentials, URL-safe") << QString::fromLatin1(
            basic.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QTest::newRow("percent-encoded") << QString::fromLatin1(QUrl::toPercentEncoding(kPassword));
    }
    void everyFormFromAnyThread()
    {
        QFETCH(QString, quoted);
        ConnectionSecrets::set(&connectionA, PeerText::credentialSecrets(kUser, kPassword));
        MessageCapture::install();
        {
            const WarningRedaction redaction;
            std::thread([&] { qWarning().noquote() << "ERROR: refused" << quoted << "for: SET DATESTYLE"; }).join();
        }
        MessageCapture::uninstall();
        const QString line = MessageCapture::messages().constLast();
        QVERIFY2(line.startsWith("ERROR: refused ") && line.endsWith(" for: SET DATESTYLE"), qPrintable(line));
        QVERIFY2(line.contains("***"), qPrintable(line));
        QVERIFY2(!line.contains(kPassword) && !line.contains(quoted), qPrintable(line));
    }

    // A connection's short password changes only its own occurrences on the terminal, not
    // the words of any line that hold it.
    void shortSecretChangesOnlyItself_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        QTest::newRow("another connection's socket error")
            << "Meter (MODBUS_TCP_CLIENT): TCP socket error (Connection refused)"
            << "Meter (MODBUS_TCP_CLIENT): TCP socket error (Connection refused)";
        QTest::newRow("a notice of another connection") << "Protocol Meter lost connection: done"
                                                        << "Protocol Meter lost connection: done";
        QTest::newRow("the password quoted") << "Broker (MQTT): login meter/on refused"
                                             << "Broker (MQTT): login meter/*** refused";
        QTest::newRow("the Basic credentials quoted") << "sent Basic bWV0ZXI6b24=" << "sent Basic ***";
    }
    void shortSecretChangesOnlyItself()
    {
        QFETCH(QString, line);
        ConnectionSecrets::set(&connectionA, PeerText::credentialSecrets("meter", "on"));
        QTEST(WarningRedaction::redacted(line), "shown");
    }

    // The table follows the connections: a secret stays hidden while any connection has it,
    // a replaced one is no secret any more.
    void followsTheConnections()
    {
        ConnectionSecrets::set(&connectionA, {"alpha-pw", "shared-pw"});
        ConnectionSecrets::set(&connectionB, {"shared-pw", ""});
        QCOMPARE(WarningRedaction::redacted("alpha-pw shared-pw"), "*** ***");
        ConnectionSecrets::forget(&connectionA);
        QCOMPARE(WarningRedaction::redacted("alpha-pw shared-pw"), "alpha-pw ***");
        ConnectionSecrets::set(&connectionB, {"beta-pw"});
        QCOMPARE(WarningRedaction::redacted("alpha-pw shared-pw beta-pw"), "alpha-pw shared-pw ***");
        ConnectionSecrets::forget(&connectionB);
        QCOMPARE(WarningRedaction::redacted("beta-pw"), "beta-pw");
    }
};

QTEST_GUILESS_MAIN(TestWarningRedaction)
#include "tst_warning_redaction.moc"

// The report e-mail's reading of the connection settings: recipients, SMTP server, subject
// and body, and the skipped step; delivery itself is the SMTP client's test.
#include <QtTest>

#include "ReportEmail.h"

using namespace ReportEmail;

class TestReportEmail : public QObject
{
    Q_OBJECT
private slots:
    void recipients_data();
    void recipients();
    void server_data();
    void server();
    void subjectAndBody();
    void skippedWithoutSenderOrRecipients_data();
    void skippedWithoutSenderOrRecipients();
    void blankHostFails();
};

void TestReportEmail::recipients_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // Semicolons, commas and line breaks all separate recipients. Surrounding blanks are trimmed,
    // empty entries are dropped, and the repeated address is kept once, in its first place.
    QTest::newRow("mixed separators, repeat, spaces")
        << " a@x.test ; b@x.test,c@x.test\n\n a@x.test " << QStringList{"a@x.test", "b@x.test", "c@x.test"};
    // Repeats are matched case-sensitively, so the two spellings stay as two recipients.
    QTest::newRow("case differs: two recipients") << "A@x.test;a@x.test" << QStringList{"A@x.test", "a@x.test"};
    QTest::newRow("only separators") << " ; ,\n , " << QStringList{};
    // With CR LF line ends, the carriage return does not stay on the end of the first address.
    QTest::newRow("CR LF line ends") << "a@x.test\r\nb@x.test" << QStringList{"a@x.test", "b@x.test"};
}

void TestReportEmail::recipients()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(parseRecipients(text), expected);
}

// Each row maps a settings map to the host and port that resolveSmtpServer must write. 587 is
// expected whenever no usable port is given, and a port setting counts only when it is a number
// from 1 to 65535.
void TestReportEmail::server_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // The separate host key takes precedence and is trimmed; the combined host:port key is then
    // ignored, port included.
    QTest::newRow("host key wins, combined ignored")
        << QVariantMap{{"AiReportEmailSmtpHost", " smtp.a "}, {"AiReportEmailSmtp", "smtp.b:465"}} << "smtp.a" << 587;
    QTest::newRow("host key with port")
        << QVariantMap{{"AiReportEmailSmtpHost", "smtp.a"}, {"AiReportEmailSmtpPort", 2525}} << "smtp.a" << 2525;
    QTest::newRow("combined host and 465") << QVariantMap{{"AiReportEmailSmtp", " smtp.b : 465 "}} << "smtp.b" << 465;
    // A combined value is split only when there is text on both sides of the colon. Otherwise the
    // whole trimmed value stays as the host and the port falls back to 587, as with ':25' here.
    QTest::newRow("combined ends with colon") << QVariantMap{{"AiReportEmailSmtp", "smtp.b:"}} << "smtp.b:" << 587;
    QTest::newRow("combined starts with colon") << QVariantMap{{"AiReportEmailSmtp", ":25"}} << ":25" << 587;
    // A non-numeric port after the colon is dropped while the host part is still taken, so the
    // separate port key supplies 2525.
    QTest::newRow("combined port not a number")
        << QVariantMap{{"AiReportEmailSmtp", "smtp.b:abc"}, {"AiReportEmailSmtpPort", 2525}} << "smtp.b" << 2525;
    QTest::newRow("port 0") << QVariantMap{{"AiReportEmailSmtpHost", "h"}, {"AiReportEmailSmtpPort", 0}} << "h" << 587;
    QTest::newRow("port negative") << QVariantMap{{"AiReportEmailSmtpHost", "h"}, {"AiReportEmailSmtpPort", -1}} << "h" << 587;
    QTest::newRow("port too large") << QVariantMap{{"AiReportEmailSmtpHost", "h"}, {"AiReportEmailSmtpPort", 65536}} << "h" << 587;
    QTest::newRow("port text") << QVariantMap{{"AiReportEmailSmtpHost", "h"}, {"AiReportEmailSmtpPort", "x"}} << "h" << 587;
    // With no settings at all, the host is empty and the port is still 587.
    QTest::newRow("nothing") << QVariantMap{} << "" << 587;
}

void TestReportEmail::server()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString gotHost;
    // Preset to -1 so that a call that never writes the port cannot pass any row by chance.
    int gotPort = -1;
    resolveSmtpServer(settings, &gotHost, &gotPort);
    QCOMPARE(gotHost, host);
    QCOMPARE(gotPort, port);
}

void TestReportEmail::subjectAndBody()
{
    // The subject gets the trimmed active report name in parentheses; a name of blanks only leaves
    // the parentheses out.
    QCOMPARE(reportSubject("Line 1", {{"AiReportActiveName", "  Daily  "}}), QStringLiteral("AI Report - Line 1 (Daily)"));
    QCOMPARE(reportSubject("Line 1", {{"AiReportActiveName", "   "}}), QStringLiteral("AI Report - Line 1"));
    // The extra message and the report are each trimmed and joined by one blank line; a blank
    // extra message leaves just the trimmed report.
    QCOMPARE(reportBody({{"AiReportEmailMessageExtra", "  Hello team \n"}}, "\n Report \n"),
             QStringLiteral("Hello team\n\nReport"));
    QCOMPARE(reportBody({{"AiReportEmailMessageExtra", "  "}}, " Report "), QStringLiteral("Report"));
}

void TestReportEmail::skippedWithoutSenderOrRecipients_data()
{
    QTest::addColumn<QVariantMap>("settings");
    // Either a blank sender or a recipient list of separators only makes sendReportEmail skip the
    // step.
    QTest::newRow("blank sender") << QVariantMap{{"AiReportEmail", "  "}, {"AiReportRecipientEmails", "a@x.test"}};
    QTest::newRow("separators only") << QVariantMap{{"AiReportEmail", "s@x.test"}, {"AiReportRecipientEmails", " ;, "}};
}

void TestReportEmail::skippedWithoutSenderOrRecipients()
{
    QFETCH(QVariantMap, settings);
    QStringList lines;
    QString error = QStringLiteral("stale");
    // A skip still counts as success: the error is cleared from its preset 'stale' value, and
    // exactly one log line reports the skip.
    QVERIFY(sendReportEmail(settings, "Line 1", "Report", [&](const QString &line) { lines.append(line); }, &error));
    QCOMPARE(error, QString());
    QCOMPARE(lines, QStringList{"E-mail step skipped (missing sender or recipients)."});
}

void TestReportEmail::blankHostFails()
{
    // Sender and recipients are set but no SMTP host, so the call fails after logging its sending
    // line. The count of 2 in that line is the number of addresses parsed from the comma-separated
    // list.
    const QVariantMap settings{{"AiReportEmail", "s@x.test"}, {"AiReportRecipientEmails", "a@x.test, b@x.test"}};
    QStringList lines;
    QString error;
    QVERIFY(!sendReportEmail(settings, "Line 1", "Report", [&](const QString &line) { lines.append(line); }, &error));
    QCOMPARE(error, QStringLiteral("SMTP host is empty for report e-mail delivery."));
    QCOMPARE(lines, QStringList{"Sending report e-mail from 's@x.test' to 2 recipient(s)."});
}

QTEST_GUILESS_MAIN(TestReportEmail)
#include "tst_report_email.moc"

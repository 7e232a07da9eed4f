// The DATA payload of the SMTP client and its address check, as pure functions.
#include <QtTest>

#include "SmtpClient.h"

using namespace SmtpClient;

class TestSmtpMessage : public QObject
{
    Q_OBJECT
private slots:
    void payloadBody_data();
    void payloadBody();
    void headers();
    void headerValuesStayOnOneLine();
    void addressCheck_data();
    void addressCheck();
};

// The part after the empty line that ends the headers.
static QByteArray bodyOf(const QByteArray &payload)
{
    // Finds the blank line that ends the headers; when it is missing the result is empty, and the
    // +4 skips the CRLF CRLF itself.
    const int end = payload.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : payload.mid(end + 4);
}

void TestSmtpMessage::payloadBody_data()
{
    // Each row pairs a body as given with the exact bytes expected after the header block.
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain") << "Hello" << QByteArray("Hello\r\n");
    // A lone LF and a lone CR each become one CRLF, so "a\nb\rc" gives the lines a, b and c, each
    // ended by CRLF.
    QTest::newRow("bare LF and CR") << "a\nb\rc" << QByteArray("a\r\nb\r\nc\r\n");
    // A CRLF already at the end is not doubled: the expected bytes end with exactly one.
    QTest::newRow("ends with line end") << "a\r\n" << QByteArray("a\r\n");
    // A line that starts with a dot gets a second dot, so a lone "." cannot be read as the end of
    // DATA; a dot inside a line, as in "mid.dle", is left as it is.
    QTest::newRow("dot stuffing") << ".\n.hidden\nmid.dle" << QByteArray("..\r\n..hidden\r\nmid.dle\r\n");
    // Empty lines inside the body survive as empty CRLF lines and are not collapsed.
    QTest::newRow("blank lines kept") << "a\n\n\nb" << QByteArray("a\r\n\r\n\r\nb\r\n");
    // The expected bytes are split into separate literals because a hex escape would otherwise
    // also consume the hex letters that follow it, such as the "be" of "ber".
    QTest::newRow("utf-8") << QStringLiteral("Temperatur \u00fcber 80 \u00b0C") << QByteArray("Temperatur \xc3\xbc" "ber 80 \xc2\xb0" "C\r\n");
    // An empty body stays empty, with no CRLF added.
    QTest::newRow("empty") << "" << QByteArray("");
}

void TestSmtpMessage::payloadBody()
{
    QFETCH(QString, body);
    QFETCH(QByteArray, expected);
    // Sender, recipient and subject are fixed, so only the body differs between rows.
    const QByteArray payload = buildSmtpMessage(QStringLiteral("a@x.test"), {QStringLiteral("b@x.test")},
                                                QStringLiteral("S"), body);
    QCOMPARE(bodyOf(payload), expected);
    // This holds for every row, the empty body included, because the payload then ends with the
    // blank line after the headers.
    QVERIFY(payload.endsWith("\r\n"));
}

void TestSmtpMessage::headers()
{
    const QByteArray payload = buildSmtpMessage(QStringLiteral("from@x.test"),
                                                {QStringLiteral("a@x.test"), QStringLiteral(" "), QStringLiteral("b@x.test")},
                                                QStringLiteral("AI Report - Line 1"), QStringLiteral("body"));
    // Splitting on LF alone leaves a trailing CR on every header line except the last, which has
    // none because the CRLF CRLF was cut off.
    const QList<QByteArray> lines = payload.left(payload.indexOf("\r\n\r\n")).split('\n');
    // Seven header lines: Date, From, To, Subject, MIME-Version, Content-Type and
    // Content-Transfer-Encoding.
    QCOMPARE(lines.size(), 7);
    // The date is the current time, so only its shape is checked: weekday, two-digit day, month
    // name, four-digit year, time, and a fixed +0000 zone.
    QVERIFY(QRegularExpression(QStringLiteral("^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                              "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                              "\\d\\d:\\d\\d:\\d\\d \\+0000\\r$"))
                .match(QString::fromLatin1(lines.at(0))).hasMatch());
    // The sender is written inside angle brackets.
    QCOMPARE(lines.at(1), QByteArray("From: <from@x.test>\r"));
    // A blank entry gets no RCPT TO line but is listed as it was given.
    QCOMPARE(lines.at(2), QByteArray("To: a@x.test,  , b@x.test\r"));
    QCOMPARE(lines.at(3), QByteArray("Subject: AI Report - Line 1\r"));
    QCOMPARE(lines.at(4), QByteArray("MIME-Version: 1.0\r"));
    QCOMPARE(lines.at(5), QByteArray("Content-Type: text/plain; charset=UTF-8\r"));
    QCOMPARE(lines.at(6), QByteArray("Content-Transfer-Encoding: 8bit"));
}

// No header value can open a header of its own: line breaks become blanks.
void TestSmtpMessage::headerValuesStayOnOneLine()
{
    const QByteArray payload = buildSmtpMessage(QStringLiteral("from@x.test"), {QStringLiteral("a@x.test\r\nBcc: c@evil.test")},
                                                QStringLiteral(" Report\r\nBcc: evil@x.test\n"), QStringLiteral("body"));
    const QByteArray headers = payload.left(payload.indexOf("\r\n\r\n"));
    // Six CRLFs inside the header block mean seven lines, the same count as a message with clean
    // values, so no additional header line was formed.
    QCOMPARE(headers.count("\r\n"), 6);
    QVERIFY(!headers.contains("\r\nBcc"));
    // The expected subject matches CR and LF each turning into a blank and the value then being
    // trimmed: two blanks between "Report" and "Bcc", and neither the leading blank nor the
    // trailing LF remains.
    QVERIFY(headers.contains("Subject: Report  Bcc: evil@x.test\r\n"));
}

void TestSmtpMessage::addressCheck_data()
{
    // Each row pairs an address with whether the check accepts it.
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "ops@plant.example" << true;
    QTest::newRow("plus and dots") << "ops+ai.report@plant.example" << true;
    QTest::newRow("empty") << "" << false;
    // Each rejected row holds a character that could end or extend an SMTP command line or the
    // <...> path around the address.
    QTest::newRow("CR") << "a@x.test\rRCPT TO:<b@x.test>" << false;
    QTest::newRow("LF") << "a@x.test\nDATA" << false;
    // fromUtf8 with the explicit length 10 keeps the embedded NUL; a plain literal would stop at
    // it.
    QTest::newRow("NUL") << QString::fromUtf8("a@x.test\0b", 10) << false;
    QTest::newRow("angle open") << "a@x.test<b" << false;
    QTest::newRow("angle close") << "a@x.test> SIZE=1" << false;
    QTest::newRow("space") << "a b@x.test" << false;
    QTest::newRow("tab") << "a\tb@x.test" << false;
}

void TestSmtpMessage::addressCheck()
{
    QFETCH(QString, address);
    QFETCH(bool, safe);
    QCOMPARE(isSafeMailAddress(address), safe);
}

QTEST_GUILESS_MAIN(TestSmtpMessage)
#include "tst_smtp_message.moc"

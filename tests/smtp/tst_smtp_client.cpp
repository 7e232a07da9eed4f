// Deliveries of the SMTP client to a real SMTP server (aiosmtpd) on loopback, over STARTTLS
// on a free port and over implicit TLS on port 465 (the test runs in its own network
// namespace), with certificates the test makes and trusts; and the server's misbehaviours.
#include <QtTest>

#include <QSslSocket>
#include <QTcpServer>

#include "SmtpClient.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"

using namespace SmtpClient;

namespace {

// Selects which certificate set the server presents: the one whose authority initTestCase trusts
// process-wide, or the one made under a separate authority that is never trusted.
enum class Cert { Trusted, Untrusted };

// Rows that use this fixed port skip when implicitPortFree finds it taken.
constexpr quint16 kImplicitTlsPort = 465;

// A client socket on loopback, without TLS, whose peer has already written what the row's
// server says (and closed the connection, where the row says so): the client finds it
// waiting when it reads.
struct PlainPeer
{
    // Listens on loopback on a port the system chooses, and accepts the single connection from
    // client.
    QTcpServer server;
    // This socket never starts encryption, so the reply reader is driven over plain TCP.
    QSslSocket client;
    // Returns false if listening, connecting, accepting or flushing fails within 5 seconds each.
    // The peer's bytes are written and flushed before start returns, so they are already waiting
    // when the test reads.
    bool start(const QByteArray &said, bool closes = false)
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        // The accepted socket is a child of server, so it lives as long as the PlainPeer does.
        QTcpSocket *peer = server.nextPendingConnection();
        peer->write(said);
        // An empty text has nothing to flush, so the wait is skipped for it, as in the 'closed
        // before anything' row.
        if (!said.isEmpty() && !peer->waitForBytesWritten(5000))
            return false;
        // Closing after the flush lets the client receive the bytes first and then see the end of
        // the connection.
        if (closes)
            peer->disconnectFromHost();
        return true;
    }
};

} // namespace

// Registering both enums lets addColumn and QFETCH carry them as row data.
Q_DECLARE_METATYPE(Cert)
Q_DECLARE_METATYPE(SmtpTestServer::Mode)

class TestSmtpClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void delivery_data();
    void delivery();
    void failures_data();
    void failures();
    void unsafeAddressesAreRefusedBeforeConnecting_data();
    void unsafeAddressesAreRefusedBeforeConnecting();
    void silentServerEndsWithinTheWait();
    void replyReading_data();
    void replyReading();
    void echoedCredentialLines_data();
    void echoedCredentialLines();

private:
    // Builds server options for a mode with the chosen certificate files. Only implicit TLS gets
    // the fixed port 465; other modes keep the port as Options sets it.
    SmtpTestServer::Options options(SmtpTestServer::Mode mode, Cert cert = Cert::Trusted) const;
    // Points the client at a started server on localhost and logs in with the server's default
    // user and password, with one recipient.
    SmtpSettings settingsFor(const SmtpTestServer &server) const;
    // Binds 465 on loopback only for the duration of the call; the probe closes when it goes out
    // of scope, freeing the port again.
    bool implicitPortFree() const;

    // Both sets are made in initTestCase, but only this one is trusted for the process.
    TestCertificates trusted;
    TestCertificates untrusted;
};

void TestSmtpClient::initTestCase()
{
    // Every test here needs TLS support and both certificate sets. create returns an empty string
    // on success, so any other text fails the whole test case and shows that text.
    QVERIFY(QSslSocket::supportsSsl());
    QCOMPARE(trusted.create(), QString());
    QCOMPARE(untrusted.create(QStringLiteral("Unknown CA")), QString());
    // Only the first set's authority becomes trusted, so a server presenting the untrusted set
    // fails certificate verification.
    trusted.trustProcessWide();
}

SmtpTestServer::Options TestSmtpClient::options(SmtpTestServer::Mode mode, Cert cert) const
{
    SmtpTestServer::Options options;
    options.mode = mode;
    const TestCertificates &certificates = cert == Cert::Trusted ? trusted : untrusted;
    options.certificatePath = certificates.serverCertificatePath();
    options.keyPath = certificates.serverKeyPath();
    if (mode == SmtpTestServer::Mode::ImplicitTls)
        options.port = kImplicitTlsPort;
    return options;
}

SmtpSettings TestSmtpClient::settingsFor(const SmtpTestServer &server) const
{
    // A default Options value supplies the login and password the server expects.
    const SmtpTestServer::Options defaults;
    SmtpSettings settings;
    settings.host = QStringLiteral("localhost");
    settings.port = server.port();
    settings.from = defaults.user;
    settings.password = defaults.password; // trailing blank, sent as it is
    settings.recipients = {QStringLiteral("ops@plant.example")};
    return settings;
}

bool TestSmtpClient::implicitPortFree() const
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, kImplicitTlsPort);
}

void TestSmtpClient::delivery_data()
{
    QTest::addColumn<SmtpTestServer::Mode>("mode");
    QTest::addColumn<bool>("codeOnly");
    QTest::newRow("STARTTLS") << SmtpTestServer::Mode::StartTls << false;
    QTest::newRow("implicit TLS on 465") << SmtpTestServer::Mode::ImplicitTls << false;
    // "250" with nothing after the code is a complete, valid reply.
    QTest::newRow("code-only 250 after DATA") << SmtpTestServer::Mode::StartTls << true;
}

void TestSmtpClient::delivery()
{
    QFETCH(SmtpTestServer::Mode, mode);
    QFETCH(bool, codeOnly);
    // 465 may be held by another process outside the test's own network namespace; the row is then
    // skipped rather than failed.
    if (mode == SmtpTestServer::Mode::ImplicitTls && !implicitPortFree())
        QF_SKIP(QStringLiteral("port 465 is taken: this test runs in a network namespace of its own under CTest"));
    SmtpTestServer server;
    SmtpTestServer::Options serverOptions = options(mode);
    serverOptions.codeOnlyDataReply = codeOnly;
    QCOMPARE(server.start(serverOptions), QString());

    SmtpSettings settings = settingsFor(server);
    // Blanks around the sender and a blank recipient entry check that addresses are trimmed and
    // empty ones dropped. The server must record the bare sender and three recipients in the given
    // order.
    settings.from = QStringLiteral("  ") + settings.from + QStringLiteral(" ");
    settings.recipients = {QStringLiteral("ops@plant.example"), QStringLiteral(" "),
                           QStringLiteral(" maint@plant.example "), QStringLiteral("lead@other.example")};
    // The body has a line of a single dot and a line starting with a dot, which must survive DATA.
    // It also has a non-ASCII character that must arrive in UTF-8.
    const QString body = QStringLiteral("Severity: High\n.\n.dotted line\nTemperatur \u00fcber Grenzwert");
    QString error;
    QVERIFY2(sendSmtpMail(settings, QStringLiteral("AI Report - Line 1 (Daily)"), body, &error), qPrintable(error));
    QCOMPARE(error, QString());

    QVERIFY(server.waitForMessages(1));
    const SmtpTestServer::Message message = server.messages().first();
    QCOMPARE(message.mailFrom, SmtpTestServer::Options().user);
    QCOMPARE(message.recipients, (QStringList{QStringLiteral("ops@plant.example"), QStringLiteral("maint@plant.example"),
                                              QStringLiteral("lead@other.example")}));
    QVERIFY(message.data.contains(QStringLiteral("\r\nSubject: AI Report - Line 1 (Daily)\r\n")));
    QVERIFY(message.data.contains(QStringLiteral("\r\nContent-Type: text/plain; charset=UTF-8\r\n")));
    // The server undoes the dot-stuffing; the text arrives as it was written, in UTF-8.
    QVERIFY(message.data.endsWith(
        QStringLiteral("\r\n\r\nSeverity: High\r\n.\r\n.dotted line\r\nTemperatur \u00fcber Grenzwert\r\n")));
}

void TestSmtpClient::failures_data()
{
    QTest::addColumn<SmtpTestServer::Mode>("mode");
    QTest::addColumn<Cert>("cert");
    QTest::addColumn<QString>("password");
    // What the server does besides its mode: "" nothing else, "close at X" closes the
    // connection when command X arrives, "close after X" right after its reply to X, "garble
    // at X" sends bytes that are no TLS record, "hang at X" never answers X, "absent" is not
    // there.
    QTest::addColumn<QString>("serverDoes");
    QTest::addColumn<QString>("expectedStart");

    // The server's default password is used by every row except the two password rows, so only the
    // row's own fault is in play.
    const QString right = SmtpTestServer::Options().password;
    const auto starttls = SmtpTestServer::Mode::StartTls;
    const auto implicit = SmtpTestServer::Mode::ImplicitTls;
    // The AUTH line carrying the password appears in the error as '***', never as sent.
    QTest::newRow("wrong password") << starttls << Cert::Trusted << QStringLiteral("wrong") << QString()
                                    << QStringLiteral("SMTP command '***' failed with code 535: ");
    QTest::newRow("server without STARTTLS") << SmtpTestServer::Mode::Plain << Cert::Trusted << right << QString()
                                             << QStringLiteral("SMTP command 'STARTTLS' failed with code ");
    QTest::newRow("untrusted certificate, STARTTLS") << starttls << Cert::Untrusted << right << QString()
                                                     << QStringLiteral("SMTP STARTTLS failed: ");
    QTest::newRow("untrusted certificate, implicit TLS")
        << implicit << Cert::Untrusted << right << QString()
        << QStringLiteral("Could not establish SMTPS connection: TLS handshake failed: ");
    // An empty password gets its own error text rather than a reply code from the server.
    QTest::newRow("empty password") << starttls << Cert::Trusted << QString() << QString()
                                    << QStringLiteral("SMTP authentication credentials are incomplete.");
    // Each way a dialogue can end is named as what it was.
    const QString closed =
        QStringLiteral("SMTP server closed the connection before replying: The TLS/SSL connection has been closed");
    QTest::newRow("closed by the server at MAIL, STARTTLS") << starttls << Cert::Trusted << right << "close at MAIL"
                                                            << closed;
    QTest::newRow("closed by the server right after its reply to MAIL")
        << starttls << Cert::Trusted << right << "close after MAIL" << closed;
    QTest::newRow("TLS broken by the server at RCPT")
        << starttls << Cert::Trusted << right << "garble at RCPT"
        << QStringLiteral("SMTP connection failed while waiting for a reply: ");
    QTest::newRow("closed by the server at the end of DATA, implicit TLS") << implicit << Cert::Trusted << right
                                                                << "close at DATA" << closed;
    QTest::newRow("refused, STARTTLS port") << starttls << Cert::Trusted << right << "absent"
                                            << QStringLiteral("Could not connect to SMTP server: Connection refused");
    QTest::newRow("refused, implicit TLS port")
        << implicit << Cert::Trusted << right << "absent"
        << QStringLiteral("Could not establish SMTPS connection: Connection refused");
    QTest::newRow("timed out at RCPT") << starttls << Cert::Trusted << right << "hang at RCPT"
                                       << QStringLiteral("Timed out waiting for SMTP response: ");
}

void TestSmtpClient::failures()
{
    QFETCH(SmtpTestServer::Mode, mode);
    QFETCH(Cert, cert);
    QFETCH(QString, password);
    QFETCH(QString, serverDoes);
    QFETCH(QString, expectedStart);
    if (mode == SmtpTestServer::Mode::ImplicitTls && !implicitPortFree())
        QF_SKIP(QStringLiteral("port 465 is taken: this test runs in a network namespace of its own under CTest"));
    SmtpTestServer server;
    SmtpTestServer::Options serverOptions = options(mode, cert);
    // section with index 2 takes the third space-separated field onward: 'close after MAIL' yields
    // 'MAIL'. For 'absent' or an empty string it yields nothing, and no fault option is set.
    const QString command = serverDoes.section(u' ', 2);
    if (serverDoes.startsWith(QLatin1String("close at ")))
        serverOptions.closeAt = command;
    else if (serverDoes.startsWith(QLatin1String("close after ")))
        serverOptions.closeAfter = command;
    else if (serverDoes.startsWith(QLatin1String("garble at ")))
        serverOptions.garbleAt = command;
    else if (serverDoes.startsWith(QLatin1String("hang at ")))
        serverOptions.hangAt = command;
    SmtpSettings settings;
    // For an absent server nothing is started, and the client aims at a port nothing listens on:
    // 465 for implicit TLS, or a free port otherwise. The connection is therefore refused.
    if (serverDoes == QLatin1String("absent")) {
        settings = settingsFor(server);
        settings.port = mode == SmtpTestServer::Mode::ImplicitTls ? kImplicitTlsPort : TestSupport::freeTcpPort();
    } else {
        QCOMPARE(server.start(serverOptions), QString());
        settings = settingsFor(server);
    }
    settings.password = password;
    if (serverDoes.startsWith(QLatin1String("hang at "))) {
        // A hanging server must run into the per-reply wait, so that wait is cut to one second.
        settings.limits.waitMs = 1000;
    } else if (serverDoes.startsWith(QLatin1String("close")) || serverDoes.startsWith(QLatin1String("garble"))) {
        // A wait that missed the end of the connection would run into the dialogue's deadline.
        settings.limits.waitMs = 60000;
        // The dialogue deadline stays below the wait, so a missed close shows up as a deadline
        // error rather than the expected closing text.
        settings.limits.dialogueMs = 30000;
    }
    QString error;
    // A one-letter subject and body are enough, since every row fails before the message is
    // delivered.
    QVERIFY(!sendSmtpMail(settings, QStringLiteral("S"), QStringLiteral("B"), &error));
    QVERIFY2(error.startsWith(expectedStart), qPrintable(error));
    // Neither the login nor the password ever shows in an error text.
    QVERIFY(!error.contains(QString::fromLatin1(settings.from.toUtf8().toBase64())));
    // An empty password encodes to an empty string, which every error contains, so that check is
    // skipped for it.
    if (!password.isEmpty())
        QVERIFY(!error.contains(QString::fromLatin1(password.toUtf8().toBase64())));
    // No row may leave a delivered message at the server; 200 ms is enough to see that none
    // arrives.
    QVERIFY(!server.waitForMessages(1, 200));
}

void TestSmtpClient::unsafeAddressesAreRefusedBeforeConnecting_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("recipients");
    QTest::addColumn<QString>("expected");
    const QString sender = SmtpTestServer::Options().user;
    QTest::newRow("sender with CR LF command")
        << sender + QStringLiteral("\r\nRCPT TO:<x@evil.test>") << QStringList{QStringLiteral("ops@plant.example")}
        << QStringLiteral("Sender e-mail address is not valid: %1??RCPT TO:<x@evil.test>").arg(sender);
    QTest::newRow("sender with angle bracket")
        << sender + QStringLiteral("> SIZE=1") << QStringList{QStringLiteral("ops@plant.example")}
        << QStringLiteral("Sender e-mail address is not valid: %1> SIZE=1").arg(sender);
    QTest::newRow("recipient with bare CR")
        << sender << QStringList{QStringLiteral("ops@plant.example"), QStringLiteral("a@x.test\rDATA")}
        << QStringLiteral("Recipient e-mail address is not valid: a@x.test?DATA");
    QTest::newRow("recipient with LF header")
        << sender << QStringList{QStringLiteral("a@x.test\nBcc: b@evil.test")}
        << QStringLiteral("Recipient e-mail address is not valid: a@x.test?Bcc: b@evil.test");
    QTest::newRow("recipient with NUL")
        << sender << QStringList{QString::fromUtf8("a@x.test\0", 9)}
        << QStringLiteral("Recipient e-mail address is not valid: a@x.test?");
    QTest::newRow("recipient with inner space")
        << sender << QStringList{QStringLiteral("a b@x.test")}
        << QStringLiteral("Recipient e-mail address is not valid: a b@x.test");
}

void TestSmtpClient::unsafeAddressesAreRefusedBeforeConnecting()
{
    QFETCH(QString, from);
    QFETCH(QStringList, recipients);
    QFETCH(QString, expected);
    // Nothing listens here: a client that got as far as connecting would fail differently.
    SmtpSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = TestSupport::freeTcpPort();
    settings.from = from;
    settings.password = QStringLiteral("pw");
    settings.recipients = recipients;
    QString error;
    QVERIFY(!sendSmtpMail(settings, QStringLiteral("S"), QStringLiteral("B"), &error));
    QCOMPARE(error, expected);
}

// A server that stops answering in the middle of the dialogue ends the call after one wait.
void TestSmtpClient::silentServerEndsWithinTheWait()
{
    SmtpTestServer server;
    SmtpTestServer::Options serverOptions = options(SmtpTestServer::Mode::StartTls);
    serverOptions.hangAt = QStringLiteral("RCPT");
    QCOMPARE(server.start(serverOptions), QString());
    SmtpSettings settings = settingsFor(server);
    // One second per reply wait; the error must be the timeout one, not a closed-connection or
    // deadline error.
    settings.limits.waitMs = 1000;
    QString error;
    QVERIFY(!sendSmtpMail(settings, QStringLiteral("S"), QStringLiteral("B"), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Timed out waiting for SMTP response: ")), qPrintable(error));
}

// The reply reader on the bytes a peer sends, with small limits (lines of 16 bytes, replies
// of 64): where a reply ends, what its text is, and where the limits cut.
void TestSmtpClient::replyReading_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("code"); // 0: the read fails
    QTest::addColumn<QString>("expected"); // the reply text, or the error text
    QTest::addColumn<bool>("closes"); // the peer closes the connection after what it sent

    QTest::newRow("one line") << QByteArray("250 OK\r\n") << 250 << "250 OK" << false;
    QTest::newRow("continuation lines") << QByteArray("250-a\r\n250-b\r\n250 c\r\n") << 250
                                        << "250-a\r\n250-b\r\n250 c" << false;
    QTest::newRow("code alone is final") << QByteArray("250\r\n") << 250 << "250" << false;
    // Blank and whitespace-only lines are skipped, and a bare line feed ends a line as CR LF does.
    QTest::newRow("blank lines before the final one") << QByteArray("\r\n  \r\n354 go\n") << 354 << "354 go" << false;
    // Reading stops at the first final line; the 221 line after it is left unread.
    QTest::newRow("ends at the first final line") << QByteArray("220 hi\r\n221-next\r\n") << 220 << "220 hi" << false;
    // A line's bytes are those before its line feed, the carriage return included.
    QTest::newRow("line at the limit") << QByteArray("250 ") + QByteArray(11, 'x') + "\r\n" << 250
                                       << "250 " + QString(11, 'x') << false;
    QTest::newRow("line past the limit") << QByteArray("250 ") + QByteArray(12, 'x') + "\r\n" << 0
                                         << "SMTP reply line too long (more than 16 bytes)." << false;
    // 40 bytes with no line feed already exceed the 16-byte line limit, so the read fails on
    // length, not on time.
    QTest::newRow("no line feed at all") << QByteArray(40, 'A') << 0
                                         << "SMTP reply line too long (more than 16 bytes)." << false;
    // Each '250-aaaaaaaaa' line with its CR LF is 15 bytes, within the line limit, but five of
    // them make 75, past the 64-byte reply limit.
    QTest::newRow("reply past the limit") << QByteArray("250-aaaaaaaaa\r\n").repeated(5) << 0
                                          << "SMTP reply too large (more than 64 bytes)." << false;
    // A continuation line with no final line runs out the 300 ms wait.
    QTest::newRow("final line never comes") << QByteArray("250-a\r\n") << 0
                                            << "Timed out waiting for SMTP response: " << false;
    QTest::newRow("closed before the final line") << QByteArray("250-a\r\n") << 0
                                                  << "SMTP server closed the connection before replying: " << true;
    QTest::newRow("closed before anything") << QByteArray() << 0
                                            << "SMTP server closed the connection before replying: " << true;
    // A complete reply read before the close still succeeds with its code.
    QTest::newRow("a final line, then closed") << QByteArray("421 bye\r\n") << 421 << "421 bye" << true;
}

void TestSmtpClient::replyReading()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, code);
    QFETCH(QString, expected);
    QFETCH(bool, closes);
    PlainPeer peer;
    QVERIFY(peer.start(sent, closes));

    // The session reads the peer's client socket unencrypted. The small limits keep the length
    // rows short, and the 300 ms wait bounds the timeout row.
    Session session;
    session.socket = &peer.client;
    session.limits.waitMs = 300;
    session.limits.maxLineBytes = 16;
    session.limits.maxReplyBytes = 64;
    // got starts at -1, so each failing row also proves the read wrote 0 as the code.
    int got = -1;
    QString text;
    QString error;
    const bool ok = readSmtpResponse(session, &got, &text, &error);
    QCOMPARE(ok, code != 0);
    QCOMPARE(got, code);
    if (ok)
        QCOMPARE(text, expected);
    else
        QVERIFY2(error.startsWith(expected), qPrintable(error));
}

// A server that echoes the AUTH LOGIN password line in its refusal: the error quotes the
// reply without the line in any form, also where the excerpt ends inside it.
void TestSmtpClient::echoedCredentialLines_data()
{
    QTest::addColumn<QByteArray>("echo"); // the reply, '$' for the echoed form
    QTest::addColumn<int>("form"); // 0 as typed, 1 Base64, 2 percent-encoded
    QTest::newRow("Base64 line") << QByteArray("535 5.7.8 rejected $") << 1;
    // 480 filler bytes place the echoed Base64 line where the error's excerpt of the reply ends,
    // so at most part of it could be quoted.
    QTest::newRow("Base64 line at the excerpt's end") << "535 " + QByteArray(480, 'x') + " $" << 1;
    QTest::newRow("percent-encoded") << QByteArray("535 5.7.8 bad password $") << 2;
    QTest::newRow("as typed, over lines") << QByteArray("535-5.7.8 you said:\r\n535 $") << 0;
}

void TestSmtpClient::echoedCredentialLines()
{
    QFETCH(QByteArray, echo);
    QFETCH(int, form);
    const QString login = QStringLiteral("reports@example.test");
    // The blank, slash and percent sign make the percent-encoded form differ from both the typed
    // form and the Base64 form.
    const QString password = QStringLiteral("s3cret pass/%");
    const QByteArrayList forms = {password.toUtf8(), password.toUtf8().toBase64(),
                                  QUrl::toPercentEncoding(password)};
    PlainPeer peer;
    QVERIFY(peer.start(echo.replace('$', forms.at(form)) + "\r\n"));

    Session session;
    session.socket = &peer.client;
    // credentialTexts gives the session the login and password texts that must be kept out of
    // error messages.
    session.secrets = credentialTexts(login, password);
    QString error;
    // Sends the Base64 password as AUTH LOGIN does, labelled '***' for the error, with 235 as the
    // only accepted code; the peer's 535 makes the command fail.
    QVERIFY(!sendSmtpCommand(session, password.toUtf8().toBase64(), {235}, &error, QStringLiteral("***")));
    QVERIFY2(error.startsWith(QStringLiteral("SMTP command '***' failed with code 535: 535")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("***")), qPrintable(error));
    // Checking only the first six characters of each form also catches a form that the excerpt
    // cuts short.
    for (const QByteArray &shown : forms)
        QVERIFY2(!error.contains(QString::fromUtf8(shown.left(6))), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestSmtpClient)
#include "tst_smtp_client.moc"

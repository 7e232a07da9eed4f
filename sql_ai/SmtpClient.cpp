#include "SmtpClient.h"

#include <QDateTime>
#include <QLocale>
#include <QScopeGuard>
#include <QSslSocket>
#include <algorithm>
#include <memory>

#include "PeerText.h"

namespace SmtpClient {

namespace {

const QByteArray kEhlo = QByteArrayLiteral("EHLO quenderfall");
const QString kHiddenCredential = QStringLiteral("***");

// Shows an offending address on one line: control characters become "?".
QString printableAddress(const QString &address)
{
    QString shown = address;
    for (QChar &c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return shown;
}

// Header values never carry a line break of their own.
QString headerValue(QString value)
{
    value.replace(QLatin1Char('\r'), QLatin1Char(' '));
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return value;
}

// A reply is complete once its last line has arrived whole and carries the code followed by
// a space or by nothing at all ("250" alone is a valid final line).
bool isFinalReplyLine(QByteArrayView line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return line.size() == 3 || line.at(3) == ' ';
}

// Slice of a wait for a reply, after which the wait looks whether the connection ended: a
// TLS server's close_notify, or a record the TLS layer refuses, ends the session, but the
// socket goes on waiting for the TCP connection's end (which a server awaiting the client's
// close_notify holds back) or for records it can no longer read.
constexpr int kEndCheckMs = 100;

// Waits up to the session's next wait for data of a reply. False, with error set, when none
// came: the server closed the connection (with a close_notify, a FIN or a reset), the
// connection failed otherwise (a TLS record refused, a network error), the wait ran out on a
// connection that is still up, or the dialogue's deadline passed.
bool waitForReplyData(Session &session, QString *error)
{
    QSslSocket *socket = session.socket;
    // What ended the connection, as the socket told it then: a wait that goes on overwrites it.
    QAbstractSocket::SocketError endedBy = socket->error() == QAbstractSocket::RemoteHostClosedError
                                               ? QAbstractSocket::RemoteHostClosedError
                                               : QAbstractSocket::UnknownSocketError;
    QString endedBecause = endedBy == QAbstractSocket::RemoteHostClosedError ? socket->errorString() : QString();
    const QMetaObject::Connection watch = QObject::connect(
        socket, &QAbstractSocket::errorOccurred, [socket, &endedBy, &endedBecause](QAbstractSocket::SocketError cause) {
            if (endedBy != QAbstractSocket::UnknownSocketError || cause == QAbstractSocket::SocketTimeoutError)
                return;
            endedBy = cause;
            endedBecause = socket->errorString();
        });
    const auto unwatch = qScopeGuard([&watch] { QObject::disconnect(watch); });
    const QDeadlineTimer wait(session.nextWaitMs());
    while (endedBy == QAbstractSocket::UnknownSocketError) {
        if (socket->waitForReadyRead(int(std::min<qint64>(wait.remainingTime(), kEndCheckMs))))
            return true;
        if (socket->state() != QAbstractSocket::ConnectedState || wait.hasExpired())
            break;
    }
    if (session.expired(error))
        return false;
    if (endedBy == QAbstractSocket::RemoteHostClosedError)
        *error = QStringLiteral("SMTP server closed the connection before replying: %1").arg(endedBecause);
    else if (endedBy != QAbstractSocket::UnknownSocketError || socket->state() != QAbstractSocket::ConnectedState)
        *error = QStringLiteral("SMTP connection failed while waiting for a reply: %1")
                     .arg(endedBecause.isEmpty() ? socket->errorString() : endedBecause);
    else
        *error = QStringLiteral("Timed out waiting for SMTP response: %1").arg(socket->errorString());
    return false;
}

bool lineTooLong(const Limits &limits, QString *error)
{
    *error = QStringLiteral("SMTP reply line too long (more than %1 bytes).").arg(limits.maxLineBytes);
    return false;
}

bool isBlank(QByteArrayView line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

bool checkAddresses(const QString &from, const QStringList &recipients, QString *error)
{
    if (!isSafeMailAddress(from)) {
        *error = QStringLiteral("Sender e-mail address is not valid: %1").arg(printableAddress(from));
        return false;
    }
    for (const QString &recipient : recipients) {
        const QString trimmed = recipient.trimmed();
        if (!trimmed.isEmpty() && !isSafeMailAddress(trimmed)) {
            *error = QStringLiteral("Recipient e-mail address is not valid: %1").arg(printableAddress(trimmed));
            return false;
        }
    }
    return true;
}

bool connectSocket(Session &session, const QString &host, int port, QString *error)
{
    QSslSocket *socket = session.socket;
    const auto socketPort = static_cast<quint16>(port);
    if (port == 465) {
        socket->connectToHostEncrypted(host, socketPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        if (!socket->waitForEncrypted(session.nextWaitMs())) {
            // The connection and the handshake fail alike here: the cause says which.
            const QString cause = socket->error() == QAbstractSocket::SslHandshakeFailedError
                                      ? QStringLiteral("TLS handshake failed: %1").arg(socket->errorString())
                                      : socket->errorString();
            if (!session.expired(error))
                *error = QStringLiteral("Could not establish SMTPS connection: %1").arg(cause);
            return false;
        }
        return true;
    }
    socket->connectToHost(host, socketPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(session.nextWaitMs())) {
        if (!session.expired(error))
            *error = QStringLiteral("Could not connect to SMTP server: %1").arg(socket->errorString());
        return false;
    }
    return true;
}

bool writeOut(Session &session, const QByteArray &bytes)
{
    return session.socket->write(bytes) == bytes.size() && session.socket->waitForBytesWritten(session.nextWaitMs());
}

bool runDialogue(Session &session, const SmtpSettings &settings, const QString &from, const QString &login,
                 const QString &subject, const QString &body, QString *error)
{
    QSslSocket *socket = session.socket;
    int code = 0;
    QString text;
    if (!readSmtpResponse(session, &code, &text, error))
        return false;
    if (code != 220) {
        *error = QStringLiteral("Unexpected SMTP greeting (%1): %2")
                     .arg(code)
                     .arg(PeerText::redactedExcerpt(text, session.secrets));
        return false;
    }
    if (!sendSmtpCommand(session, kEhlo, {250}, error))
        return false;
    if (settings.port != 465) {
        if (!sendSmtpCommand(session, QByteArrayLiteral("STARTTLS"), {220}, error))
            return false;
        socket->startClientEncryption();
        if (!socket->waitForEncrypted(session.nextWaitMs())) {
            if (!session.expired(error))
                *error = QStringLiteral("SMTP STARTTLS failed: %1").arg(socket->errorString());
            return false;
        }
        if (!sendSmtpCommand(session, kEhlo, {250}, error))
            return false;
    }
    if (!sendSmtpCommand(session, QByteArrayLiteral("AUTH LOGIN"), {334}, error))
        return false;
    if (!sendSmtpCommand(session, login.toUtf8().toBase64(), {334}, error, kHiddenCredential))
        return false;
    if (!sendSmtpCommand(session, settings.password.toUtf8().toBase64(), {235}, error, kHiddenCredential))
        return false;
    if (!sendSmtpCommand(session, QStringLiteral("MAIL FROM:<%1>").arg(from).toUtf8(), {250}, error))
        return false;
    for (const QString &recipient : settings.recipients) {
        const QString address = recipient.trimmed();
        if (address.isEmpty())
            continue;
        if (!sendSmtpCommand(session, QStringLiteral("RCPT TO:<%1>").arg(address).toUtf8(), {250, 251}, error))
            return false;
    }
    if (!sendSmtpCommand(session, QByteArrayLiteral("DATA"), {354}, error))
        return false;
    if (!writeOut(session, buildSmtpMessage(from, settings.recipients, subject, body))) {
        if (!session.expired(error))
            *error = QStringLiteral("Could not write SMTP DATA payload: %1").arg(socket->errorString());
        return false;
    }
    if (!sendSmtpCommand(session, QByteArrayLiteral("."), {250}, error))
        return false;
    // The message is accepted; a refused or silent QUIT changes nothing.
    QString quitError;
    sendSmtpCommand(session, QByteArrayLiteral("QUIT"), {221}, &quitError);
    return true;
}

} // namespace

bool isSafeMailAddress(const QString &address)
{
    if (address.isEmpty())
        return false;
    for (const QChar c : address) {
        if (c.isSpace() || c.unicode() == 0 || c == QLatin1Char('<') || c == QLatin1Char('>'))
            return false;
    }
    return true;
}

bool sendSmtpMail(const SmtpSettings &settings, const QString &subject, const QString &body, QString *error)
{
    error->clear();
    const QString host = settings.host.trimmed();
    const QString from = settings.from.trimmed();
    const QString login = settings.userName.trimmed().isEmpty() ? from : settings.userName.trimmed();
    if (host.isEmpty()) {
        *error = QStringLiteral("SMTP host is empty.");
        return false;
    }
    if (from.isEmpty()) {
        *error = QStringLiteral("Sender e-mail is empty.");
        return false;
    }
    if (settings.recipients.isEmpty()) {
        *error = QStringLiteral("Recipient list is empty.");
        return false;
    }
    if (login.isEmpty() || settings.password.isEmpty()) {
        *error = QStringLiteral("SMTP authentication credentials are incomplete.");
        return false;
    }
    if (!checkAddresses(from, settings.recipients, error))
        return false;

    // The socket closes when it goes, on every path; no QUIT after a failure.
    const auto socket = std::make_unique<QSslSocket>();
    // What the socket buffers between two reads stays within one reply's limit.
    socket->setReadBufferSize(settings.limits.maxReplyBytes + 1);
    Session session{socket.get(), settings.limits, QDeadlineTimer(settings.limits.dialogueMs),
                    credentialTexts(login, settings.password)};
    const bool sent = connectSocket(session, host, settings.port, error)
        && runDialogue(session, settings, from, login, subject, body, error);
    if (!sent)
        *error = PeerText::redacted(*error, session.secrets);
    return sent;
}

QStringList credentialTexts(const QString &login, const QString &password)
{
    return {password, QString::fromLatin1(login.toUtf8().toBase64()),
            QString::fromLatin1(password.toUtf8().toBase64())};
}

int Session::nextWaitMs() const
{
    if (deadline.isForever())
        return limits.waitMs;
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, limits.waitMs));
}

bool Session::expired(QString *error) const
{
    if (!deadline.hasExpired())
        return false;
    *error = QStringLiteral("SMTP dialogue did not finish within %1 ms.").arg(limits.dialogueMs);
    return true;
}

bool readSmtpResponse(Session &session, int *code, QString *text, QString *error)
{
    *code = 0;
    text->clear();
    error->clear();
    QSslSocket *socket = session.socket;
    const Limits &limits = session.limits;
    QByteArray buffer;
    qsizetype lineStart = 0; // start of the line still being received
    for (;;) {
        if (session.expired(error))
            return false;
        if (socket->bytesAvailable() <= 0 && !waitForReplyData(session, error))
            return false;
        // Never more than one byte past the reply limit: enough to know it is exceeded.
        const qsizetype scanFrom = buffer.size();
        buffer += socket->read(limits.maxReplyBytes + 1 - buffer.size());
        for (qsizetype end = buffer.indexOf('\n', scanFrom); end >= 0; end = buffer.indexOf('\n', lineStart)) {
            const QByteArrayView line = QByteArrayView(buffer).sliced(lineStart, end - lineStart);
            lineStart = end + 1;
            if (line.size() > limits.maxLineBytes)
                return lineTooLong(limits, error);
            // Only whole lines count: a final line still waiting for its line feed may yet
            // turn out to be a continuation or carry more text.
            if (!isBlank(line) && isFinalReplyLine(line)) {
                *code = line.first(3).toByteArray().toInt();
                *text = QString::fromUtf8(buffer.constData(), lineStart).trimmed();
                return true;
            }
        }
        if (buffer.size() - lineStart > limits.maxLineBytes)
            return lineTooLong(limits, error);
        if (buffer.size() > limits.maxReplyBytes) {
            *error = QStringLiteral("SMTP reply too large (more than %1 bytes).").arg(limits.maxReplyBytes);
            return false;
        }
    }
}

bool sendSmtpCommand(Session &session, const QByteArray &command, const QList<int> &acceptedCodes,
                     QString *error, const QString &shownCommand)
{
    error->clear();
    const QString shown = shownCommand.isEmpty() ? QString::fromUtf8(command) : shownCommand;
    if (!writeOut(session, command + "\r\n")) {
        if (!session.expired(error))
            *error = QStringLiteral("Failed to send SMTP command '%1': %2").arg(shown, session.socket->errorString());
        return false;
    }
    int code = 0;
    QString text;
    if (!readSmtpResponse(session, &code, &text, error))
        return false;
    if (acceptedCodes.contains(code))
        return true;
    *error = QStringLiteral("SMTP command '%1' failed with code %2: %3")
                 .arg(shown)
                 .arg(code)
                 .arg(PeerText::redactedExcerpt(text, session.secrets));
    return false;
}

QByteArray buildSmtpMessage(const QString &from, const QStringList &recipients, const QString &subject,
                            const QString &body)
{
    const QString date = QLocale::c().toString(QDateTime::currentDateTimeUtc(),
                                               QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
        + QStringLiteral(" +0000");
    QStringList to;
    to.reserve(recipients.size());
    for (const QString &recipient : recipients)
        to.append(headerValue(recipient));

    QString text;
    text += QStringLiteral("Date: %1\r\n").arg(date);
    text += QStringLiteral("From: <%1>\r\n").arg(headerValue(from));
    text += QStringLiteral("To: %1\r\n").arg(to.join(QStringLiteral(", ")));
    text += QStringLiteral("Subject: %1\r\n").arg(headerValue(subject).trimmed());
    text += QStringLiteral("MIME-Version: 1.0\r\n");
    text += QStringLiteral("Content-Type: text/plain; charset=UTF-8\r\n");
    text += QStringLiteral("Content-Transfer-Encoding: 8bit\r\n");
    text += QStringLiteral("\r\n");
    text += body;

    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.startsWith(QLatin1Char('.')))
            line.prepend(QLatin1Char('.'));
    }
    QString result = lines.join(QStringLiteral("\r\n"));
    if (!result.endsWith(QStringLiteral("\r\n")))
        result += QStringLiteral("\r\n");
    return result.toUtf8();
}

} // namespace SmtpClient

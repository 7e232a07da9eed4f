#include "SmtpClient.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QSslSocket>
#include <memory>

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
bool isFinalReplyLine(const QByteArray &line)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{3}( |$)"));
    return pattern.match(QString::fromLatin1(line)).hasMatch();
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

bool connectSocket(QSslSocket *socket, const QString &host, int port, QString *error)
{
    const auto socketPort = static_cast<quint16>(port);
    if (port == 465) {
        socket->connectToHostEncrypted(host, socketPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        if (!socket->waitForEncrypted(kWaitMs)) {
            *error = QStringLiteral("Could not establish SMTPS connection: %1").arg(socket->errorString());
            return false;
        }
        return true;
    }
    socket->connectToHost(host, socketPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(kWaitMs)) {
        *error = QStringLiteral("Could not connect to SMTP server: %1").arg(socket->errorString());
        return false;
    }
    return true;
}

bool runDialogue(QSslSocket *socket, const SmtpSettings &settings, const QString &from, const QString &login,
                 const QString &subject, const QString &body, QString *error)
{
    int code = 0;
    QString text;
    if (!readSmtpResponse(socket, &code, &text, error))
        return false;
    if (code != 220) {
        *error = QStringLiteral("Unexpected SMTP greeting (%1): %2").arg(code).arg(text);
        return false;
    }
    if (!sendSmtpCommand(socket, kEhlo, {250}, error))
        return false;
    if (settings.port != 465) {
        if (!sendSmtpCommand(socket, QByteArrayLiteral("STARTTLS"), {220}, error))
            return false;
        socket->startClientEncryption();
        if (!socket->waitForEncrypted(kWaitMs)) {
            *error = QStringLiteral("SMTP STARTTLS failed: %1").arg(socket->errorString());
            return false;
        }
        if (!sendSmtpCommand(socket, kEhlo, {250}, error))
            return false;
    }
    if (!sendSmtpCommand(socket, QByteArrayLiteral("AUTH LOGIN"), {334}, error))
        return false;
    if (!sendSmtpCommand(socket, login.toUtf8().toBase64(), {334}, error, kHiddenCredential))
        return false;
    if (!sendSmtpCommand(socket, settings.password.toUtf8().toBase64(), {235}, error, kHiddenCredential))
        return false;
    if (!sendSmtpCommand(socket, QStringLiteral("MAIL FROM:<%1>").arg(from).toUtf8(), {250}, error))
        return false;
    for (const QString &recipient : settings.recipients) {
        const QString address = recipient.trimmed();
        if (address.isEmpty())
            continue;
        if (!sendSmtpCommand(socket, QStringLiteral("RCPT TO:<%1>").arg(address).toUtf8(), {250, 251}, error))
            return false;
    }
    if (!sendSmtpCommand(socket, QByteArrayLiteral("DATA"), {354}, error))
        return false;
    const QByteArray payload = buildSmtpMessage(from, settings.recipients, subject, body);
    if (socket->write(payload) != payload.size() || !socket->waitForBytesWritten(kWaitMs)) {
        *error = QStringLiteral("Could not write SMTP DATA payload: %1").arg(socket->errorString());
        return false;
    }
    if (!sendSmtpCommand(socket, QByteArrayLiteral("."), {250}, error))
        return false;
    // The message is accepted; a refused or silent QUIT changes nothing.
    QString quitError;
    sendSmtpCommand(socket, QByteArrayLiteral("QUIT"), {221}, &quitError);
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
    if (!connectSocket(socket.get(), host, settings.port, error))
        return false;
    return runDialogue(socket.get(), settings, from, login, subject, body, error);
}

bool readSmtpResponse(QSslSocket *socket, int *code, QString *text, QString *error)
{
    *code = 0;
    text->clear();
    error->clear();
    QByteArray buffer;
    for (;;) {
        if (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(kWaitMs)) {
            *error = QStringLiteral("Timed out waiting for SMTP response: %1").arg(socket->errorString());
            return false;
        }
        buffer += socket->readAll();
        // Only whole lines count: a final line still waiting for its line feed may yet turn
        // out to be a continuation or carry more text.
        const int end = buffer.lastIndexOf('\n');
        if (end < 0)
            continue;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        QByteArray last;
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (!it->trimmed().isEmpty()) {
                last = *it;
                break;
            }
        }
        if (last.endsWith('\r'))
            last.chop(1);
        if (isFinalReplyLine(last)) {
            *code = last.left(3).toInt();
            *text = QString::fromUtf8(buffer).trimmed();
            return true;
        }
    }
}

bool sendSmtpCommand(QSslSocket *socket, const QByteArray &command, const QList<int> &acceptedCodes,
                     QString *error, const QString &shownCommand)
{
    error->clear();
    const QString shown = shownCommand.isEmpty() ? QString::fromUtf8(command) : shownCommand;
    const QByteArray line = command + "\r\n";
    if (socket->write(line) != line.size() || !socket->waitForBytesWritten(kWaitMs)) {
        *error = QStringLiteral("Failed to send SMTP command '%1': %2").arg(shown, socket->errorString());
        return false;
    }
    int code = 0;
    QString text;
    if (!readSmtpResponse(socket, &code, &text, error))
        return false;
    if (acceptedCodes.contains(code))
        return true;
    *error = QStringLiteral("SMTP command '%1' failed with code %2: %3").arg(shown).arg(code).arg(text);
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

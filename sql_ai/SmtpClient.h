// A small blocking SMTP client: one plain-text UTF-8 message to a list of recipients over
// one connection, always over TLS (implicit TLS on port 465, STARTTLS on every other port)
// and always with AUTH LOGIN. The server certificate goes through the TLS layer's default
// verification (QSslConfiguration::defaultConfiguration()), nothing is ignored.
// Thread: free functions without state; every wait is a bounded blocking wait of the socket
// (15000 ms each), so they run on any thread, with or without an event loop. A socket passed
// in belongs to the calling thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QSslSocket;

namespace SmtpClient {

// Limit of every single wait of the dialogue (connect, handshake, write-out, each reply read).
constexpr int kWaitMs = 15000;

struct SmtpSettings
{
    QString host;
    int port = 587; // 465 selects implicit TLS; passed to the socket truncated to 16 bits
    QString userName; // login; the sender when blank
    QString password; // used unchanged
    QString from;
    QStringList recipients;
};

// Delivers the message; true when the server accepted it (250 after the end-of-data line).
// On false, error holds why. Addresses holding CR, LF, NUL, "<", ">" or white space are
// refused before anything is sent; AUTH LOGIN credential lines show as "***" in every error.
bool sendSmtpMail(const SmtpSettings &settings, const QString &subject, const QString &body, QString *error);

// Reads one complete, possibly multi-line reply. The reply ends with a complete line that is
// the three-digit code alone or the code and a space. False on a time-out.
bool readSmtpResponse(QSslSocket *socket, int *code, QString *text, QString *error);

// Writes one command line (CR LF appended) and reads its reply; true when the reply code is
// accepted. shownCommand replaces the command in error texts (credentials); the command
// itself is shown when it is empty.
bool sendSmtpCommand(QSslSocket *socket, const QByteArray &command, const QList<int> &acceptedCodes,
                     QString *error, const QString &shownCommand = QString());

// The DATA payload: headers (CR and LF removed from every value), an empty line, the body
// with CR LF line ends and dot-stuffing, ending in CR LF; without the final "." line.
QByteArray buildSmtpMessage(const QString &from, const QStringList &recipients, const QString &subject,
                            const QString &body);

// Whether an address may go into an SMTP command and a header: not empty, and free of
// CR, LF, NUL, "<", ">" and white space.
bool isSafeMailAddress(const QString &address);

} // namespace SmtpClient

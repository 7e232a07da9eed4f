// A small blocking SMTP client: one plain-text UTF-8 message to a list of recipients over
// one connection, always over TLS (implicit TLS on port 465, STARTTLS on every other port)
// and always with AUTH LOGIN. The server certificate goes through the TLS layer's default
// verification (QSslConfiguration::defaultConfiguration()), nothing is ignored.
// Every wait is a bounded blocking wait of the socket (15000 ms each), the whole dialogue from
// connect to QUIT has one deadline (60000 ms), and a reply is read into a bounded buffer (a
// line at most 4096 bytes, a reply at most 65536), so a server that trickles, never ends its
// reply or sends without end costs neither time nor memory beyond those limits. Error texts
// quote a reply only as a short printable excerpt, and never hold the AUTH LOGIN lines or the
// password, even when the server echoes them.
// Thread: free functions without state; they block the calling thread for the dialogue and
// run on any thread, with or without an event loop (the report runner calls them on a pool
// thread of its own, never on a connection's worker thread). A socket passed in belongs to
// the calling thread.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>

class QSslSocket;

namespace SmtpClient {

// Limit of every single wait of the dialogue (connect, handshake, write-out, each reply read).
constexpr int kWaitMs = 15000;
// Limit of the whole dialogue, from connect to the reply to QUIT.
constexpr int kDialogueMs = 60000;
// RFC 5321 allows 512 bytes per reply line; a few KB leave room for lenient servers.
constexpr qsizetype kMaxReplyLineBytes = 4096;
// RFC 5321 sets no reply size; 64 KB hold any multi-line reply a real server sends.
constexpr qsizetype kMaxReplyBytes = 65536;

// The time and size limits of one dialogue; tests make them small.
struct Limits
{
    int waitMs = kWaitMs;
    int dialogueMs = kDialogueMs;
    qsizetype maxLineBytes = kMaxReplyLineBytes;
    qsizetype maxReplyBytes = kMaxReplyBytes;
};

// One open dialogue: the socket, its limits and the deadline of the whole dialogue.
struct Session
{
    QSslSocket *socket = nullptr;
    Limits limits;
    QDeadlineTimer deadline{QDeadlineTimer::Forever};
    // Texts a reply quoted in an error must not show (credentialTexts): cut before the
    // reply is shortened to its excerpt.
    QStringList secrets;
    // The next wait: the per-wait limit, shortened to what is left of the dialogue.
    int nextWaitMs() const;
    // "SMTP dialogue did not finish within %1 ms." when the deadline has passed.
    bool expired(QString *error) const;
};

struct SmtpSettings
{
    QString host;
    int port = 587; // 465 selects implicit TLS; passed to the socket truncated to 16 bits
    QString userName; // login; the sender when blank
    QString password; // used unchanged
    QString from;
    QStringList recipients;
    Limits limits;
};

// Delivers the message; true when the server accepted it (250 after the end-of-data line).
// On false, error holds why. Addresses holding CR, LF, NUL, "<", ">" or white space are
// refused before anything is sent; AUTH LOGIN credential lines show as "***" in every error.
bool sendSmtpMail(const SmtpSettings &settings, const QString &subject, const QString &body, QString *error);

// Reads one complete, possibly multi-line reply. The reply ends with its first complete line
// that is the three-digit code alone or the code and a space; text is the reply up to that
// line, trimmed. False, with an error that names what happened, when the server closes the
// connection before its reply is complete, a TLS close_notify included ("SMTP server closed
// the connection before replying: %1"), the connection fails otherwise, a TLS record refused
// included ("SMTP connection failed while waiting for a reply: %1"), a wait runs out on a
// connection that is still up ("Timed out waiting for SMTP response: %1"), at the dialogue's
// deadline, or when a line or the reply outgrows its limit ("SMTP reply line too long (more
// than %1 bytes)." / "SMTP reply too large (more than %1 bytes)."); nothing of an oversized
// reply is kept. Each byte that arrives is looked at once.
bool readSmtpResponse(Session &session, int *code, QString *text, QString *error);

// Writes one command line (CR LF appended) and reads its reply; true when the reply code is
// accepted. shownCommand replaces the command in error texts (credentials); the command
// itself is shown when it is empty. The reply appears in an error as an excerpt.
bool sendSmtpCommand(Session &session, const QByteArray &command, const QList<int> &acceptedCodes,
                     QString *error, const QString &shownCommand = QString());

// The texts an error must never show for this login: the password and the Base64 lines of
// AUTH LOGIN (PeerText::redacted finds them in their other forms too).
QStringList credentialTexts(const QString &login, const QString &password);

// The DATA payload: headers (CR and LF removed from every value), an empty line, the body
// with CR LF line ends and dot-stuffing, ending in CR LF; without the final "." line.
QByteArray buildSmtpMessage(const QString &from, const QStringList &recipients, const QString &subject,
                            const QString &body);

// Whether an address may go into an SMTP command and a header: not empty, and free of
// CR, LF, NUL, "<", ">" and white space.
bool isSafeMailAddress(const QString &address);

} // namespace SmtpClient

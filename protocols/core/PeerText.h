// Texts that come from a peer or go into a request header: a short printable excerpt of a
// reply body for an error text, secrets cut out of any text bound for a log, a state key
// or a message in every form they travel in, and the check of a value before it becomes a
// header.
// Thread: pure functions, callable from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace PeerText {

// Characters of a body an error text may quote.
constexpr int kExcerptChars = 500;

// The start of body decoded as UTF-8, at most maxChars characters: every run of characters
// that are not printable (control and format characters, undecodable bytes, line breaks)
// becomes one space, blanks around it are trimmed, and "..." marks a cut. Only the first
// bytes of a large body are looked at.
QString excerpt(const QByteArray &body, int maxChars = kExcerptChars);
QString excerpt(const QString &text, int maxChars = kExcerptChars);

// The whole forms a secret travels in: as typed and as Base64 (standard and URL-safe
// alphabet, with and without padding). "user:password" travels as an HTTP Basic token this
// way, a password alone as an AUTH LOGIN line. Empty for an empty secret.
QStringList secretForms(const QString &secret);

// The secrets a user name and password give: the password, and "user:password" (the HTTP
// Basic credentials and a URL's user information). None without a password.
QStringList credentialSecrets(const QString &user, const QString &password);

// text with the value of every credential header it quotes replaced by "***": Authorization,
// Proxy-Authorization, Cookie, Set-Cookie and the API key headers, written as a header line
// ("Cookie: a=b" up to the line's end) or as a quoted member ("authorization": "Bearer x").
// A value already cut stays as it is.
QString withoutCredentialHeaders(QString text);

// text with the credential headers cut and every occurrence of each form of each non-empty
// secret replaced by "***". A form is also found where any of its characters is written
// percent-encoded (either letter case, "+" for a blank) or JSON-escaped. Longer secrets
// first, so a secret that contains another goes whole. One rule keeps a secret to its own
// occurrences: a secret of fewer than 8 characters is cut only where it stands as a word of
// its own, not glued to a letter, digit or underscore on a side where it begins or ends with
// one (an escape before it counts as a gap), so a password "on" leaves "Connection refused"
// whole; a longer secret is cut wherever it stands.
QString redacted(QString text, QStringList secrets);

// The excerpt of a peer's text with the secrets cut out before it is shortened, so that no
// secret shows cut in half at the excerpt's end.
QString redactedExcerpt(const QByteArray &body, const QStringList &secrets, int maxChars = kExcerptChars);
QString redactedExcerpt(const QString &text, const QStringList &secrets, int maxChars = kExcerptChars);

// Whether a value may go into a request header as it is: no control character (CR, LF,
// NUL, DEL and the C1 range among them) and no Unicode line or paragraph separator.
bool isSafeHeaderValue(const QString &value);

} // namespace PeerText

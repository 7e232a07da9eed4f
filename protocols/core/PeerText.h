// Texts that come from a peer or go into a request header: a short printable excerpt of a
// reply body for an error text, secrets cut out of any text bound for a log, a state key
// or a message, and the check of a value before it becomes a header.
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

// text with every occurrence of each non-empty secret replaced by "***"; longer secrets
// first, so a secret that contains another goes whole.
QString redacted(QString text, QStringList secrets);

// Whether a value may go into a request header as it is: no control character (CR, LF,
// NUL, DEL and the C1 range among them) and no Unicode line or paragraph separator.
bool isSafeHeaderValue(const QString &value);

} // namespace PeerText

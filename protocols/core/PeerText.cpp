#include "PeerText.h"

#include <algorithm>

namespace PeerText {

namespace {

const QString kHidden = QStringLiteral("***");
const QString kCut = QStringLiteral("...");

bool isShown(char32_t code)
{
    // Undecodable input arrives as U+FFFD: binary bodies become blanks, not noise.
    return code != QChar::ReplacementCharacter && code != QChar::LineSeparator && code != QChar::ParagraphSeparator
        && QChar::isPrint(code);
}

} // namespace

QString excerpt(const QString &text, int maxChars)
{
    QString shown;
    shown.reserve(std::min<qsizetype>(text.size(), maxChars) + kCut.size());
    bool cut = false;
    bool pendingBlank = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text.at(i).unicode();
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        } else if (QChar::isSurrogate(code))
            code = QChar::ReplacementCharacter;
        if (!isShown(code) || code == U' ') {
            pendingBlank = !shown.isEmpty();
            continue;
        }
        const qsizetype width = QChar::requiresSurrogates(code) ? 2 : 1;
        if (shown.size() + (pendingBlank ? 1 : 0) + width > maxChars) {
            cut = true;
            break;
        }
        if (pendingBlank)
            shown += u' ';
        pendingBlank = false;
        if (width == 2) {
            shown += QChar(QChar::highSurrogate(code));
            shown += QChar(QChar::lowSurrogate(code));
        } else {
            shown += QChar(char16_t(code));
        }
    }
    if (cut)
        shown += kCut;
    return shown;
}

QString excerpt(const QByteArray &body, int maxChars)
{
    // A UTF-8 character takes at most four bytes; a few more keep a cut character whole.
    const qsizetype look = qsizetype(maxChars) * 4 + 4;
    const QString decoded = QString::fromUtf8(body.constData(), std::min(body.size(), look));
    QString shown = excerpt(decoded, maxChars);
    if (body.size() > look && !shown.endsWith(kCut))
        shown += kCut;
    return shown;
}

QString redacted(QString text, QStringList secrets)
{
    std::sort(secrets.begin(), secrets.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &secret : std::as_const(secrets)) {
        if (!secret.isEmpty())
            text.replace(secret, kHidden);
    }
    return text;
}

bool isSafeHeaderValue(const QString &value)
{
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

} // namespace PeerText

#include "PeerText.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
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

QStringList secretForms(const QString &secret)
{
    if (secret.isEmpty())
        return {};
    const QByteArray bytes = secret.toUtf8();
    QStringList forms{secret};
    for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        for (const auto padding : {QByteArray::KeepTrailingEquals, QByteArray::OmitTrailingEquals})
            forms << QString::fromLatin1(bytes.toBase64(alphabet | padding));
    }
    forms.removeDuplicates();
    return forms;
}

QStringList credentialSecrets(const QString &user, const QString &password)
{
    if (password.isEmpty())
        return {};
    return {password, user + u':' + password};
}

namespace {

QString hexDigit(uint nibble)
{
    const QChar digit = QChar::fromLatin1("0123456789ABCDEF"[nibble & 0xf]);
    return digit.isDigit() ? QString(digit) : QStringLiteral("[%1%2]").arg(QString(digit), QString(digit.toLower()));
}

QString hexPattern(uint value, int digits)
{
    QString pattern;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        pattern += hexDigit(value >> shift);
    return pattern;
}

// One character of a form as a pattern: as it is, percent-encoded or JSON-escaped.
QString characterPattern(char32_t code)
{
    const QString text = QString::fromUcs4(&code, 1);
    QStringList ways{QRegularExpression::escape(text)};
    QString percent;
    for (const char byte : text.toUtf8())
        percent += u'%' + hexPattern(uchar(byte), 2);
    ways << percent;
    if (code == U' ')
        ways << QStringLiteral("\\+");
    // Never destroyed, like every pattern of this file: a message handler may redact a line
    // while the program's static objects go at exit.
    static const QHash<char32_t, QString> &shortEscapes = *new QHash<char32_t, QString>{
        {U'"', QStringLiteral("\\\\\"")}, {U'\\', QStringLiteral("\\\\\\\\")}, {U'/', QStringLiteral("\\\\/")},
        {U'\b', QStringLiteral("\\\\b")}, {U'\f', QStringLiteral("\\\\f")},    {U'\n', QStringLiteral("\\\\n")},
        {U'\r', QStringLiteral("\\\\r")}, {U'\t', QStringLiteral("\\\\t")}};
    if (const auto it = shortEscapes.constFind(code); it != shortEscapes.cend())
        ways << *it;
    QString unicode;
    for (const QChar unit : text)
        unicode += QStringLiteral("\\\\u") + hexPattern(unit.unicode(), 4);
    ways << unicode;
    return QStringLiteral("(?:%1)").arg(ways.join(u'|'));
}

// A secret of fewer characters is found only as a word of its own (wholeWordPattern): a
// short password ("on", "1234") is a part of many words and numbers that are not it, which
// must stay readable, while a longer one glued to other text is still the secret.
constexpr qsizetype kWholeWordBelow = 8;

// Past this many characters a form is found only as a whole in each spelling (wholeSpellings):
// a pattern per character would outgrow what the expression engine compiles (tokens of
// some thousand characters).
constexpr qsizetype kCharacterPatternLimit = 128;

// A form as it is, percent-encoded whole (either letter case) and JSON-escaped.
QStringList wholeSpellings(const QString &form)
{
    const QString percent = QString::fromLatin1(QUrl::toPercentEncoding(form));
    const QByteArray json = QJsonDocument(QJsonArray{form}).toJson(QJsonDocument::Compact);
    QStringList spellings{form, percent, percent.toLower(),
                          QString::fromUtf8(json.mid(2, json.size() - 4))};
    spellings.removeDuplicates();
    return spellings;
}

bool isWordCharacter(char32_t code)
{
    return QChar::isLetterOrNumber(code) || QChar::isMark(code) || code == U'_';
}

// A form of a short secret counts where it is a word of its own: where the form begins with
// a letter, digit, mark or underscore, none is glued before it (an escape before it, "\n",
// "\u00e9" or "%0A", is a gap, whatever its last character); where it ends with one, none
// follows it.
QString wholeWordPattern(const QString &form, const QString &pattern)
{
    static const QString &before = *new QString(QStringLiteral(
        R"re((?:(?<![\p{L}\p{N}\p{M}_])|(?<=\\[nrtbf])|(?<=\\u[0-9A-Fa-f]{4})|(?<=%[0-9A-Fa-f]{2})))re"));
    static const QString &after = *new QString(QStringLiteral(R"re((?![\p{L}\p{N}\p{M}_]))re"));
    const QList<uint> codes = form.toUcs4();
    return (isWordCharacter(codes.front()) ? before : QString()) + QStringLiteral("(?:%1)").arg(pattern)
        + (isWordCharacter(codes.back()) ? after : QString());
}

// Every form of a secret, longest first, in one pattern; invalid when even that grows too
// large, and the caller then replaces the whole spellings one by one.
QRegularExpression secretPattern(const QString &secret)
{
    // Texts are redacted on every error path with the same few secrets: their patterns are
    // built once per thread (a handful per connection).
    thread_local QHash<QString, QRegularExpression> built;
    if (const auto it = built.constFind(secret); it != built.cend())
        return *it;
    QStringList forms = secretForms(secret);
    std::stable_sort(forms.begin(), forms.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QStringList alternatives;
    for (const QString &form : std::as_const(forms)) {
        QString pattern;
        if (form.size() > kCharacterPatternLimit) {
            QStringList spellings = wholeSpellings(form);
            for (QString &spelling : spellings)
                spelling = QRegularExpression::escape(spelling);
            pattern = spellings.join(u'|');
        } else {
            for (const char32_t code : form.toUcs4())
                pattern += characterPattern(code);
        }
        if (secret.size() < kWholeWordBelow)
            pattern = wholeWordPattern(form, pattern);
        alternatives << pattern;
    }
    QRegularExpression expression(alternatives.join(u'|'));
    expression.optimize();
    if (built.size() >= 256)
        built.clear();
    built.insert(secret, expression);
    return expression;
}

// The longest text one form of a secret can take: every character written as two UTF-16
// escapes of six characters each.
qsizetype longestForm(const QStringList &secrets)
{
    qsizetype longest = 0;
    for (const QString &secret : secrets) {
        for (const QString &form : secretForms(secret))
            longest = std::max(longest, form.size() * 12);
    }
    return longest;
}

} // namespace

QString withoutCredentialHeaders(QString text)
{
    static const QRegularExpression &header = *new QRegularExpression(
        QStringLiteral(R"re((?<![\w-])(?:proxy-authorization|authorization|set-cookie|cookie|x-goog-api-key|x-api-key))re"
                       R"re(["']?[ \t]*:[ \t]*)re"),
        QRegularExpression::CaseInsensitiveOption);
    qsizetype from = 0;
    for (;;) {
        const QRegularExpressionMatch match = header.match(text, from);
        if (!match.hasMatch())
            return text;
        qsizetype start = match.capturedEnd();
        qsizetype end = -1;
        const QChar quote = start < text.size() ? text.at(start) : QChar();
        if (quote == u'"' || quote == u'\'') {
            ++start;
            for (qsizetype i = start; i < text.size() && end < 0; ++i) {
                if (text.at(i) == u'\\')
                    ++i;
                else if (text.at(i) == quote)
                    end = i;
            }
        }
        if (end < 0) {
            // A header line's value runs to the line's end; an unclosed quote as well.
            end = start;
            while (end < text.size() && text.at(end) != u'\r' && text.at(end) != u'\n')
                ++end;
        }
        const QStringView value = QStringView(text).mid(start, end - start);
        if (value.trimmed().isEmpty() || value.startsWith(kHidden)) {
            from = end;
            continue;
        }
        text.replace(start, end - start, kHidden);
        from = start + kHidden.size();
    }
}

QString redacted(QString text, QStringList secrets)
{
    text = withoutCredentialHeaders(std::move(text));
    secrets.removeAll(QString());
    secrets.removeDuplicates();
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &secret : std::as_const(secrets)) {
        const QRegularExpression pattern = secretPattern(secret);
        if (pattern.isValid()) {
            text.replace(pattern, kHidden);
            continue;
        }
        for (const QString &form : secretForms(secret)) {
            for (const QString &spelling : wholeSpellings(form))
                text.replace(spelling, kHidden);
        }
    }
    return text;
}

QString redactedExcerpt(const QString &text, const QStringList &secrets, int maxChars)
{
    return excerpt(redacted(text, secrets), maxChars);
}

QString redactedExcerpt(const QByteArray &body, const QStringList &secrets, int maxChars)
{
    // As excerpt() looks at a large body's start only, so does the redaction; a secret that
    // runs past the part looked at could show its start there, so what a form can take at
    // that end is read beyond the part, and left out after the cut.
    const qsizetype look = qsizetype(maxChars) * 4 + 4;
    if (body.size() <= look)
        return excerpt(redacted(QString::fromUtf8(body), secrets), maxChars);
    const qsizetype margin = longestForm(secrets);
    const qsizetype read = look + margin * 4; // UTF-8 bytes
    QString shown = redacted(QString::fromUtf8(body.constData(), std::min(body.size(), read)), secrets);
    if (body.size() > read)
        shown.chop(std::min(shown.size(), margin));
    shown = excerpt(shown, maxChars);
    if (!shown.endsWith(kCut))
        shown += kCut;
    return shown;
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

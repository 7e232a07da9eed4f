/*
 * Turns a LogEvent into one line of text for the log files and shapes the values stored in events.
 * formatLogLine writes a fixed header of timestamp, connection name, type and level, then the
 * fields its event type carries. Every free-text field goes through appendEscaped, so no field can
 * end or break the line. limitLogValue bounds a value's length before it is stored in an event,
 * and appendTimestamp writes the time stamp digit by digit when the date allows it.
 */
#include "LogEvent.h"

#include <algorithm>

namespace {

// Control characters (C0, DEL and C1) and the Unicode line and paragraph separators: a
// reader or a terminal could take them for a line end or act on them.
bool isControlForLog(QChar c)
{
    // The C0 range is below 0x20, DEL is 0x7f and C1 runs from 0x80 to 0x9f; 0x2028 and 0x2029 are
    // the line and paragraph separators.
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
}

QChar hexDigit(int value)
{
    // Only the low four bits of value pick the digit, so callers can pass a shifted code unit
    // without masking it themselves.
    return QLatin1Char("0123456789abcdef"[value & 0xf]);
}

// Appends text escaped as escapeLogField describes.
void appendEscaped(QString &out, const QString &text)
{
    const auto needsEscape = [](QChar c) { return c == u'\\' || isControlForLog(c); };
    // Fast path: text with nothing to escape is appended whole instead of character by character.
    if (std::none_of(text.cbegin(), text.cend(), needsEscape)) {
        out += text;
        return;
    }
    for (const QChar c : text) {
        if (c == u'\\') {
            out += u"\\\\";
        } else if (c == u'\r') {
            out += u"\\r";
        } else if (c == u'\n') {
            out += u"\\n";
        } else if (c == u'\t') {
            out += u"\\t";
        } else if (c.unicode() < 0x100 && isControlForLog(c)) {
            out += u"\\x";
            out += hexDigit(c.unicode() >> 4);
            out += hexDigit(c.unicode());
        } else if (isControlForLog(c)) {
            out += u"\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hexDigit(c.unicode() >> shift);
        } else {
            out += c;
        }
    }
}

void appendDigits(QString &out, int value, int width)
{
    // Four slots cover the widths used here (2, 3 and 4). Digits are filled from the right, so 7
    // with width 2 gives "07".
    char16_t digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = char16_t(u'0' + value % 10);
        value /= 10;
    }
    out.append(reinterpret_cast<const QChar *>(digits), width);
}

// "yyyy-MM-dd HH:mm:ss.zzz". Built by hand because this runs once per written line and
// QDateTime::toString parses its format every time; years outside four digits take the
// general path so the text is always the one toString gives.
void appendTimestamp(QString &out, const QDateTime &timestamp)
{
    const QDate date = timestamp.date();
    const QTime time = timestamp.time();
    // An invalid date or time, or a year outside 1000 to 9999, would not fit four fixed digits, so
    // toString handles it.
    if (!date.isValid() || !time.isValid() || date.year() < 1000 || date.year() > 9999) {
        out += timestamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        return;
    }
    appendDigits(out, date.year(), 4);
    out += u'-';
    appendDigits(out, date.month(), 2);
    out += u'-';
    appendDigits(out, date.day(), 2);
    out += u' ';
    appendDigits(out, time.hour(), 2);
    out += u':';
    appendDigits(out, time.minute(), 2);
    out += u':';
    appendDigits(out, time.second(), 2);
    out += u'.';
    appendDigits(out, time.msec(), 3);
}

qsizetype utf8Size(QStringView text)
{
    qsizetype size = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A surrogate pair takes four bytes, two for each half.
        size += u < 0x80 ? 1 : u < 0x800 ? 2 : c.isSurrogate() ? 2 : 3;
    }
    return size;
}

} // namespace

QString limitLogValue(const QString &text)
{
    if (text.size() <= kMaxLoggedValueChars)
        return text;
    // When index 4095 is a high surrogate, cut drops to 4095 so that the whole pair falls in the
    // dropped part.
    qsizetype cut = kMaxLoggedValueChars;
    // Never half a surrogate pair.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    // Example: 5000 ASCII characters keep their first 4096 and end in " [cut: 5000 bytes in all]";
    // the count is of the whole text, not of what is kept.
    return text.left(cut) + QStringLiteral(" [cut: %1 bytes in all]").arg(utf8Size(text));
}

QString escapeLogField(const QString &text)
{
    QString out;
    // Reserves the unescaped size; escaping only grows the text, so this is a lower bound.
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

QString logLevelName(bool info)
{
    return info ? QStringLiteral("INFO") : QStringLiteral("ERROR");
}

QString logEventLevel(const LogEvent &event)
{
    // Only an Error event, or a Status whose text is "Error" in any case, counts as an error;
    // TagValue and Notice events are always INFO.
    const bool error = event.type == int(LogEventType::Error)
        || (event.type == int(LogEventType::Status)
            && event.status.compare(QLatin1String("Error"), Qt::CaseInsensitive) == 0);
    return logLevelName(!error);
}

QString formatLogLine(const LogEvent &event)
{
    QString line;
    // The 96 covers the fixed brackets, labels and timestamp. Field sizes are taken before
    // escaping, so escaped fields can still grow the string.
    line.reserve(96 + event.protocol.size() + event.protocolType.size() + event.message.size()
                 + event.code.size() + event.details.size() + event.tag.size() + event.value.size()
                 + event.status.size());
    line += u'[';
    appendTimestamp(line, event.timestamp);
    line += u"] [protocol name ";
    appendEscaped(line, event.protocol);
    line += u"] [type=";
    appendEscaped(line, event.protocolType);
    line += u"] [LEVEL=";
    line += logEventLevel(event);
    line += u']';

    switch (event.type) {
    case int(LogEventType::TagValue):
        line += u" [TAG=";
        appendEscaped(line, event.tag);
        line += u"] value=";
        appendEscaped(line, event.value);
        break;
    case int(LogEventType::Status):
        line += u" status=";
        appendEscaped(line, event.status);
        break;
    case int(LogEventType::Error):
    case int(LogEventType::Notice):
        // Error and Notice share the message layout and differ only in this marker.
        line += event.type == int(LogEventType::Error) ? QLatin1String(" [ERROR] ") : QLatin1String(" [INFO] ");
        appendEscaped(line, event.message);
        // The parenthesis appears only when code or details is non-empty; with both it reads
        // "(code=X details=Y)".
        if (!event.code.isEmpty() || !event.details.isEmpty()) {
            line += u" (";
            if (!event.code.isEmpty()) {
                line += u"code=";
                appendEscaped(line, event.code);
            }
            if (!event.details.isEmpty()) {
                if (!event.code.isEmpty())
                    line += u' ';
                line += u"details=";
                appendEscaped(line, event.details);
            }
            line += u')';
        }
        break;
    // Any other type value gets only the header, which ends after the level bracket.
    default:
        break;
    }
    return line;
}

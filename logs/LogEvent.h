// Value type queued from any thread to the log writer; copied freely.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// Notice: something worth keeping that is no error (a normal pause of reading, say).
enum class LogEventType : int { Error = 0, TagValue = 1, Status = 2, Notice = 3 };

struct LogEvent
{
    int type = 0;
    QDateTime timestamp;
    QString protocol;
    QString protocolType;
    QString message;
    QString code;
    QString details;
    QString tag;
    QString value;
    QString status;
};
Q_DECLARE_METATYPE(LogEvent)

// Characters of a value written to the log at most; a longer value is cut there and its line
// says its full size (see limitLogValue).
constexpr qsizetype kMaxLoggedValueChars = 4096;
// The text of a value as the log keeps it: unchanged up to kMaxLoggedValueChars, else its first
// kMaxLoggedValueChars characters followed by " [cut: N bytes in all]", N its size in UTF-8.
QString limitLogValue(const QString &text);

// A field of a log line: backslash, CR, LF and tab written as \\, \r, \n and \t, every
// other control character (C0, DEL, C1) as \xHH and the Unicode line and paragraph
// separators as \u2028 and \u2029, so that a field can never end or break a line, and a
// NUL or terminal control byte never reaches the file raw.
QString escapeLogField(const QString &text);
// One line of the log files, without line end; every field escaped with escapeLogField.
QString formatLogLine(const LogEvent &event);
// "ERROR" for errors and for a status equal to "Error" (any case), "INFO" otherwise.
QString logEventLevel(const LogEvent &event);
QString logLevelName(bool info);

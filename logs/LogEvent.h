// Value type queued from any thread to the log writer; copied freely.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

enum class LogEventType : int { Error = 0, TagValue = 1, Status = 2 };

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

// One line of the log files, without line end. Backslash, CR and LF inside a field are
// escaped as \\, \r and \n so that a field can never start a line of its own.
QString formatLogLine(const LogEvent &event);
// "ERROR" for errors and for a status equal to "Error" (any case), "INFO" otherwise.
QString logEventLevel(const LogEvent &event);
QString logLevelName(bool info);

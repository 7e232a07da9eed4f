/*
 * Reads the daily log files back for a time range: loadLogsInRange opens one file per calendar day
 * between the bounds and keeps each line whose leading bracketed time stamp, read by
 * parseLineTimestamp, falls within them.
 */
#include "LogQueryService.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

LogQueryService::LogQueryService(QObject *parent)
    : QObject(parent)
{
}

LogQueryService::~LogQueryService() = default;

QString LogQueryService::loadLogsInRange(const QDateTime &start, const QDateTime &end)
{
    if (!start.isValid() || !end.isValid())
        return QString();
    const QDateTime from = qMin(start, end);
    const QDateTime to = qMax(start, end);

    const QDir dir(dailyLogDir());
    QString result;
    // Whole dates are walked, so a range from 23:00 to 01:00 the next day opens two files; a day
    // whose file is missing or cannot be opened is skipped.
    for (QDate day = from.date(); day <= to.date(); day = day.addDays(1)) {
        QFile file(dir.filePath(QStringLiteral("%1.log").arg(day.toString(QStringLiteral("yyyy-MM-dd")))));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QTextStream in(&file);
        QString line;
        QDateTime timestamp;
        while (in.readLineInto(&line)) {
            if (parseLineTimestamp(line, timestamp) && timestamp >= from && timestamp <= to) {
                result += line;
                result += u'\n';
            }
        }
    }
    return result.trimmed();
}

QString LogQueryService::dailyLogDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("logs/daily"));
}

bool LogQueryService::parseLineTimestamp(const QString &line, QDateTime &timestamp)
{
    if (!line.startsWith(u'['))
        return false;
    const qsizetype close = line.indexOf(u']');
    // A line needs '[' first and at least one character before the first ']'; the text between is
    // read as local time.
    if (close < 2)
        return false;
    const QDateTime parsed = QDateTime::fromString(line.mid(1, close - 1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!parsed.isValid())
        return false;
    timestamp = parsed;
    return true;
}

/*
 * Builds the path of today's daily log from the application data folder and the local date, and
 * returns the file's whole text.
 */
#include "TestLogReader.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace TestLogReader {

QString todaysLog()
{
    const QString path = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("logs/daily/%1.log")
                                           .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));
    QFile file(path);
    // A missing or unreadable file gives an empty string.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace TestLogReader

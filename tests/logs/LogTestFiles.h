// File helpers for the log tests; used on the test's main thread.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

#include "LogWriterWorker.h"

namespace LogTestFiles {

// Points the application data location, and with it the log folders, into dir.
inline bool useDataDir(const QTemporaryDir &dir)
{
    if (!dir.isValid())
        return false;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    return LogWriterWorker::logsRootDir().startsWith(dir.path() + u'/');
}

// The lines of a UTF-8 text file without their line ends; empty when the file is missing.
inline QStringList readLines(const QString &path)
{
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream in(&file);
    QString line;
    while (in.readLineInto(&line))
        lines.append(line);
    return lines;
}

// The lines of every *.log file directly in dir, files in name order.
inline QStringList linesOfLogsIn(const QString &dir)
{
    QStringList lines;
    const QStringList names = QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    for (const QString &name : names)
        lines += readLines(QDir(dir).filePath(name));
    return lines;
}

inline void writeFile(const QString &path, const QByteArray &content = QByteArray())
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

} // namespace LogTestFiles

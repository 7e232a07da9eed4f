// File helpers shared by the application shell's tests; test's main thread only.
#pragma once

#include <QFile>
#include <QString>

namespace AppTestFiles {

constexpr QFileDevice::Permissions kGroupOrOther = QFileDevice::ReadGroup | QFileDevice::WriteGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Creates or replaces the file; false when it cannot be written.
inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The whole file; empty when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The log line head and text of an application event.
inline QString applicationLogLine(const QString &message)
{
    return QStringLiteral("[protocol name Application] [type=APP] [LEVEL=ERROR] [ERROR] %1").arg(message);
}

} // namespace AppTestFiles

// Reading and writing the configuration file on disk. Failures come back as values holding
// the texts of their log entry. Stateless; any thread.
#pragma once

#include <QJsonObject>
#include <QString>

class ConfigFileIo
{
public:
    struct Result
    {
        bool ok = false;
        // The configuration read (read only).
        QJsonObject object;
        // On failure, the log entry: message, code (the file error number) and details.
        QString message;
        QString code;
        QString details;
    };

    // Largest configuration file read.
    static constexpr qint64 kMaxReadBytes = 64 * 1024 * 1024;

    // Reads the whole file and parses it as one JSON object. Anything but a regular file,
    // and a file larger than kMaxReadBytes, is refused unread.
    static Result read(const QString &path);
    // Writes the object as an indented JSON document. The file is replaced only when the
    // whole new content is on disk, and it is readable and writable by its owner alone:
    // it carries every connection's credentials. On failure the old file stays as it was.
    static Result write(const QString &path, const QJsonObject &config);
};

#include "ConfigFileIo.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

ConfigFileIo::Result fileFailure(const QString &message, const QFileDevice &file)
{
    ConfigFileIo::Result result;
    result.message = message;
    result.code = QString::number(int(file.error()));
    result.details = file.errorString();
    return result;
}

ConfigFileIo::Result refusal(const QString &details)
{
    ConfigFileIo::Result result;
    result.message = QStringLiteral("Failed to open file for reading");
    result.details = details;
    return result;
}

} // namespace

ConfigFileIo::Result ConfigFileIo::read(const QString &path)
{
    // A device, a pipe or a folder is refused before it is opened: reading one may never
    // end (/dev/zero) or block the caller (a pipe nobody writes to).
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return refusal(QStringLiteral("not a regular file"));
    if (info.size() > kMaxReadBytes)
        return refusal(QStringLiteral("larger than %1 bytes").arg(kMaxReadBytes));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileFailure(QStringLiteral("Failed to open file for reading"), file);
    // Bounded also when the file was replaced or grew after the check.
    const QByteArray content = file.read(kMaxReadBytes + 1);
    file.close();
    if (content.size() > kMaxReadBytes)
        return refusal(QStringLiteral("larger than %1 bytes").arg(kMaxReadBytes));
    const QJsonDocument document = QJsonDocument::fromJson(content);
    Result result;
    if (document.isNull() || !document.isObject()) {
        result.message = QStringLiteral("Failed to load JSON object from file. Invalid JSON format");
        return result;
    }
    result.ok = true;
    result.object = document.object();
    return result;
}

ConfigFileIo::Result ConfigFileIo::write(const QString &path, const QJsonObject &config)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fileFailure(QStringLiteral("Failed to open file for writing"), file);
    // Restricted before any byte is written; the rename in commit() keeps the mode.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return fileFailure(QStringLiteral("Failed to write file"), file);
    }
    const QByteArray content = QJsonDocument(config).toJson(QJsonDocument::Indented);
    if (file.write(content) != content.size() || !file.commit())
        return fileFailure(QStringLiteral("Failed to write file"), file);
    Result result;
    result.ok = true;
    return result;
}

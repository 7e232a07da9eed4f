#include "ConfigFileIo.h"

#include <QFile>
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

} // namespace

ConfigFileIo::Result ConfigFileIo::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileFailure(QStringLiteral("Failed to open file for reading"), file);
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    file.close();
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

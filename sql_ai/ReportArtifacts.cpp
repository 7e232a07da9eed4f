/*
 * Works out where an AI report keeps its files. The artefact folder sits under the data root and
 * is created on demand. Report scripts are looked up in a fixed list of folders relative to the
 * program, and the first regular file found wins. confinedModelPath resolves a configured model
 * path and accepts it only when it lands strictly inside the artefact folder.
 */
#include "ReportArtifacts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "ConnectionFileName.h"

namespace ReportArtifacts {

QString folderName(const QString &connection_name)
{
    return ConnectionFileName::of(connection_name, QStringLiteral("sql_database"));
}

QString dataRoot()
{
    // writableLocation is empty when Qt cannot name a writable folder, so the temporary folder is
    // the fallback.
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!location.isEmpty())
        return location;
    return QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("quenderfall"));
}

QString aiReportDirectory(const QString &data_root, const QString &connection_name)
{
    const QString path =
        QDir::cleanPath(QDir(data_root).absoluteFilePath(QStringLiteral("ai_reports/") + folderName(connection_name)));
    // mkpath also creates missing parents; on failure the empty result tells callers there is no
    // folder to write to.
    if (!QDir().mkpath(path))
        return QString();
    return path;
}

QStringList scriptCandidates(const QString &application_dir, const QString &file_name)
{
    // The order here is the lookup order: findAiReportScript returns the first hit, so a script
    // beside the program shadows an installed one.
    static const char *const kFolders[] = {
        "scripts/ai_report",          "../scripts/ai_report",           "../../scripts/ai_report",
        "../../../../scripts/ai_report", "../Resources/scripts/ai_report", "../share/quenderfall/scripts/ai_report",
    };
    const QDir base(application_dir);
    QStringList candidates;
    for (const char *folder : kFolders)
        candidates.append(QDir::cleanPath(base.absoluteFilePath(QString::fromLatin1(folder) + u'/' + file_name)));
    return candidates;
}

QString findAiReportScript(const QString &application_dir, const QString &file_name)
{
    for (const QString &candidate : scriptCandidates(application_dir, file_name)) {
        const QFileInfo info(candidate);
        // isFile rejects a directory that happens to carry the script's name.
        if (info.exists() && info.isFile())
            return info.absoluteFilePath();
    }
    return QString();
}

QString findAiReportScript(const QString &file_name)
{
    return findAiReportScript(QCoreApplication::applicationDirPath(), file_name);
}

QString confinedModelPath(const QString &configured, const QString &artifact_directory)
{
    // canonicalFilePath is empty when the artefact folder does not exist, and then no path is
    // accepted.
    const QString folder = QFileInfo(artifact_directory).canonicalFilePath();
    const QString trimmed = configured.trimmed();
    if (folder.isEmpty() || trimmed.isEmpty())
        return QString();
    // Relative paths count from the artefact folder; absolute ones are kept as they are, and
    // cleanPath folds "..". For example, folder /d/a with "../b/m.pkl" gives /d/b/m.pkl.
    const QString absolute = QDir::cleanPath(QDir(artifact_directory).absoluteFilePath(trimmed));
    const QFileInfo info(absolute);
    QString resolved;
    if (info.exists() || info.isSymLink()) {
        resolved = info.canonicalFilePath(); // empty for a dangling link
    } else {
        // For a file not yet created, only its parent is resolved, so symbolic links in the parent
        // still count.
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (!parent.isEmpty())
            resolved = parent + u'/' + info.fileName();
    }
    // The trailing "/" keeps a sibling such as /d/ab from matching /d/a, and it also rejects the
    // folder itself. The path returned keeps the configured names rather than the resolved ones.
    if (resolved.isEmpty() || !resolved.startsWith(folder + u'/') || QFileInfo(resolved).isDir())
        return QString();
    return absolute;
}

} // namespace ReportArtifacts

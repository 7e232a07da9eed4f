// Where the AI reports keep their files: the connection's artefact folder under the data
// root, the isolation-forest scripts next to the program or in the install layout, and the
// rule that a configured model file must lie inside the artefact folder.
// Thread: functions without state, callable from any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace ReportArtifacts {

// Folder name of a connection's artefacts: the trimmed name with every character other than
// A-Z, a-z, 0-9, ".", "_" and "-" replaced by "_" ("sql_database" when empty, "_" when made
// only of dots). When that changed the name, "_" and the first 8 hex digits of the SHA-1 of
// the name are appended, so "Line 1" and "Line_1" get folders of their own.
QString folderName(const QString &connection_name);

// The application's writable data folder, or "quenderfall" in the temporary folder.
QString dataRoot();

// data_root/"ai_reports"/folderName(connection_name), created with its parents; empty when
// it cannot be created.
QString aiReportDirectory(const QString &data_root, const QString &connection_name);

// Candidate paths of a report script, in lookup order, for a program in application_dir:
// "scripts/ai_report" beside the program and in its parents, the bundle's "Resources", and
// the install layout "<prefix>/share/quenderfall/scripts/ai_report". The working folder is
// never searched: whoever controls it would choose the code that runs.
QStringList scriptCandidates(const QString &application_dir, const QString &file_name);

// Absolute path of the first candidate that is a regular file; empty when none is.
QString findAiReportScript(const QString &application_dir, const QString &file_name);
// The same for the running program.
QString findAiReportScript(const QString &file_name);

// The configured model file made absolute (relative paths count from the artefact folder)
// when it lies inside artifact_directory after resolving "..", "." and symbolic links;
// empty otherwise. Model files are unpickled by the analysis, so a path taken from an
// imported configuration must not reach files outside the connection's own folder.
QString confinedModelPath(const QString &configured, const QString &artifact_directory);

} // namespace ReportArtifacts

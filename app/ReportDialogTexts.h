// Texts of the AI report dialog that depend on how many reports they name.
// Pure; any thread.
#pragma once

#include <QStringList>

namespace ReportDialogTexts {

// The question asked before the dialog closes with reports made in it and never saved; the
// names quoted, in the order given, for one report in the singular.
QString unsavedQuestion(const QStringList &names);
// The title of that question, for one report in the singular.
QString unsavedTitle(const QStringList &names);

} // namespace ReportDialogTexts

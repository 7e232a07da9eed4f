/*
 * Builds the question asked before unsaved reports are discarded, and its title. Each name is
 * quoted and the names are joined with ", " in the order given. The wording is singular for
 * exactly one name and plural otherwise.
 */
#include "ReportDialogTexts.h"

#include <QCoreApplication>

namespace ReportDialogTexts {

QString unsavedQuestion(const QStringList &names)
{
    QStringList quoted;
    for (const QString &name : names)
        quoted.append(QStringLiteral("\"%1\"").arg(name));
    // For example, {"A", "B"} takes the plural text with "\"A\", \"B\"". An empty list also takes
    // the plural text, with nothing filled in.
    if (quoted.size() == 1)
        return QCoreApplication::translate("ReportDialogTexts", "The report %1 is not saved. Close and discard it?")
            .arg(quoted.first());
    return QCoreApplication::translate("ReportDialogTexts", "The reports %1 are not saved. Close and discard them?")
        .arg(quoted.join(QStringLiteral(", ")));
}

QString unsavedTitle(const QStringList &names)
{
    if (names.size() == 1)
        return QCoreApplication::translate("ReportDialogTexts", "Report not saved");
    return QCoreApplication::translate("ReportDialogTexts", "Reports not saved");
}

} // namespace ReportDialogTexts

/*
 * Recognises the server's table-does-not-exist answer by driver-specific native code, and only for
 * statement errors.
 */
#include "SqlTableAbsence.h"

#include <QStringList>

bool SqlTableAbsence::proven(const QString &driver, const QSqlError &error)
{
    if (error.type() != QSqlError::StatementError)
        return false;
    // Surrounding spaces are dropped before comparing; a driver that is not listed falls through
    // to the final false.
    const QString code = error.nativeErrorCode().trimmed();
    if (driver == u"QPSQL")
        return code == u"42P01";
    if (driver == u"QMYSQL" || driver == u"QMARIADB")
        return code == u"1146";
    if (driver == u"QODBC") {
        for (const QString &part : code.split(u';', Qt::SkipEmptyParts)) {
            const QString item = part.trimmed();
            if (item == u"42S02" || item == u"208")
                return true;
        }
    }
    return false;
}

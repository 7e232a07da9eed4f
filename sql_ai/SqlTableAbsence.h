// Tells the server's answer that a table does not exist from every other failure to read it
// (a broken connection, a refused permission, a statement the server could not run, a
// driver that ran nothing). Only that answer proves the table absent; the report's dataset
// export skips such a tag and fails on everything else, so a tag is never taken for one
// without a table because its read failed.
// Thread: pure functions; any thread.
#pragma once

#include <QSqlError>
#include <QString>

class SqlTableAbsence
{
public:
    // driver: the Qt SQL driver that gave the error ("QPSQL", "QMYSQL", "QMARIADB", "QODBC").
    // True only for a statement error that carries the driver's own code of an undefined
    // table: PostgreSQL's SQLSTATE 42P01, MySQL's and MariaDB's 1146, and for ODBC the
    // SQLSTATE 42S02 or SQL Server's 208 among the codes Qt joins with ";".
    static bool proven(const QString &driver, const QSqlError &error);
};

// The tables the SQL connection stores into, on its session: each tag's value table, made
// when first needed, and "tag_metadata", the running statistics per tag table (made, given
// missing columns, its row of a table seeded from the values stored so far, counted up as
// values are stored, and its median and standard deviation refreshed from the table now and
// then). What exists is remembered in the session's knowledge, so each is asked for once per
// session. Failures are noted in the session's try notes (SqlTryNotes) for the caller to log.
//
// A row of "tag_metadata" that exists is used as it stands, whatever its count: seeding an
// existing row again would count twice the values that another connection stores between
// its own seeding and its first update. Only a missing row is seeded. A CREATE or a seed that
// fails because another connection did the same meanwhile still leaves a usable table or row.
//
// Thread: the SQL connection's thread, on its session's named connection.
#pragma once

#include <QString>

class QSqlError;
class QSqlQuery;
class SqlSession;

class SqlTagTables
{
public:
    // The statistics increment of some values of one table.
    struct Increment
    {
        qint64 count = 0;
        double sum = 0;
        double squares = 0;
        double maximum = 0;
        double minimum = 0;
        void add(double x);
        // Binds the increment of table to the parameters of the statistics update from first
        // on (SqlStatements::incrementStatistics and the update joined to an insert).
        void bind(QSqlQuery *query, int first, const QString &table) const;
    };

    explicit SqlTagTables(SqlSession &session);

    static const QString &metadataTable();

    bool ensureTagTable(const QString &table);
    bool ensureMetadataRow(const QString &table);
    // Counts one value of table; false (noted) when the row was missing or the update failed.
    bool updateMetadataIncrementally(const QString &table, double value);
    // The median and standard deviation of table, from its stored values.
    bool refreshHeavyMetadata(const QString &table);

private:
    bool createTable(const QString &create_sql, const QString &table, QSqlError *error);
    bool ensureMetadataTable();
    bool metadataColumnNames(QStringList *names);
    // Whether the tag table's statistics row exists; false when the read failed.
    bool readMetadataRow(const QString &table, bool *exists, QSqlError *error);
    // The numeric values stored in a tag table; false when the read failed.
    bool readNumericValues(const QString &table, QList<double> *values, QSqlError *error);

    SqlSession &session;
};

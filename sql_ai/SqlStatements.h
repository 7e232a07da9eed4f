// The SQL texts of the tag value tables and the statistics table "tag_metadata", spelled
// for a Qt SQL driver ("QPSQL", "QMYSQL", "QMARIADB", "QODBC"; others get the MySQL words).
// Table names come in already quoted and qualified (SqlNaming::qualifiedTableName).
// Thread: pure functions, callable from any thread.
#pragma once

#include <QList>
#include <QString>

namespace SqlStatements {

// A statistics column other than the key, with its type when added to an older table.
struct MetadataColumn
{
    QString name;
    QString type;
};
QList<MetadataColumn> metadataColumns(const QString &driver_name);

// Creates a tag value table unless it exists; MySQL and MariaDB tables are utf8mb4 whatever
// the server's default. SQL Server has no "IF NOT EXISTS": its text is a plain CREATE.
QString createTagTable(const QString &driver_name, const QString &table);
QString createMetadataTable(const QString &driver_name, const QString &table);
// Reads a table's column names without reading rows.
QString columnProbe(const QString &driver_name, const QString &table);
QString addColumn(const QString &driver_name, const QString &table, const QString &quoted_column,
                  const QString &type);

// rows rows of positional placeholders, each sender protocol, sender tag, time, value,
// value type.
QString insertValues(const QString &table, int rows);
// :integer_type, :float_type
QString numericValues(const QString &table);
// :tag_table
QString selectSampleCount(const QString &metadata_table);
// :tag_table, :sample_count, :sum_value, :sum_squares, :max_value, :min_value,
// :average_value, :median_value, :standard_deviation, :updated_at_utc,
// :heavy_stats_updated_at_utc
QString seedStatistics(const QString &metadata_table);
// Counts a set of values in one statement computed by the server, so that connections
// sharing a row lose no update. MySQL and MariaDB assign from left to right and later
// assignments see the new values, so each column is assigned before every column whose old
// value it reads. Positional placeholders: sum, count (for the average), sum, sum of
// squares, maximum three times, minimum three times, count twice, the time text, the tag
// table.
QString incrementStatistics(const QString &metadata_table);
// PostgreSQL: the insert of insertValues and the update of incrementStatistics as one
// statement (the insert runs whatever the update finds), the row placeholders first.
QString insertCountedValues(const QString &table, int rows, const QString &metadata_table);
// :median_value, :standard_deviation, :heavy_stats_updated_at_utc, :tag_table
QString updateHeavyStatistics(const QString &metadata_table);

// How long a statement of the connection's session waits for another session's lock:
// kLockWaitMs on PostgreSQL, a whole second (the least the setting takes) on MySQL and
// MariaDB; empty for other drivers, whose wait stays the server's.
constexpr int kLockWaitMs = 500;
QString limitLockWait(const QString &driver_name);
// Whether a statement failed for waiting longer than that for a lock.
bool isLockWaitExpiry(const QString &driver_name, const QString &native_error_code);

} // namespace SqlStatements

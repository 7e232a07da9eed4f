/*
 * Builds SQL text for the tag value tables and the statistics table, spelled by Qt driver name;
 * nothing is executed here, and table names are pasted in through arg exactly as given. Small
 * helpers pick the floating type, the CREATE prefix and a MySQL-only character set suffix, and the
 * public builders combine them. Single-row statistics reads and writes use named placeholders,
 * while the multi-row insert and the counting update use positional ones, whose order the binder
 * must follow. The two lock helpers pair up: one limits the wait, and the other recognises the
 * error that limit produces.
 */
#include "SqlStatements.h"

namespace SqlStatements {

namespace {

// Both MySQL-family Qt driver names count as MySQL here.
bool isMysql(const QString &driver_name)
{
    return driver_name == u"QMYSQL" || driver_name == u"QMARIADB";
}

// MySQL and MariaDB take "DOUBLE"; PostgreSQL and SQL Server (through ODBC) do not.
QString doubleType(const QString &driver_name)
{
    if (driver_name == u"QPSQL")
        return QStringLiteral("DOUBLE PRECISION");
    if (driver_name == u"QODBC")
        return QStringLiteral("FLOAT");
    return QStringLiteral("DOUBLE");
}

// SQL Server gets a plain CREATE TABLE, so creating an existing table fails there;
// SqlTagTables::createTable then probes the table to accept it anyway.
QString createPrefix(const QString &driver_name)
{
    return driver_name == u"QODBC" ? QStringLiteral("CREATE TABLE ") : QStringLiteral("CREATE TABLE IF NOT EXISTS ");
}

// Empty for every driver outside the MySQL family, so their CREATE text ends at the closing
// parenthesis.
QString tableOptions(const QString &driver_name)
{
    return isMysql(driver_name) ? QStringLiteral(" CHARACTER SET utf8mb4") : QString();
}

} // namespace

// ALTER must fill the rows already in an older table, so the columns added NOT NULL carry a
// DEFAULT; updated_at_utc gets '' here, although the CREATE text has no default for it. tag_table
// is not listed, so it is never added by ALTER.
QList<MetadataColumn> metadataColumns(const QString &driver_name)
{
    const QString d = doubleType(driver_name);
    return {
        {QStringLiteral("sample_count"), QStringLiteral("BIGINT NOT NULL DEFAULT 0")},
        {QStringLiteral("sum_value"), d + QStringLiteral(" NOT NULL DEFAULT 0")},
        {QStringLiteral("sum_squares"), d + QStringLiteral(" NOT NULL DEFAULT 0")},
        {QStringLiteral("max_value"), d},
        {QStringLiteral("min_value"), d},
        {QStringLiteral("average_value"), d},
        {QStringLiteral("median_value"), d},
        {QStringLiteral("standard_deviation"), d},
        {QStringLiteral("updated_at_utc"), QStringLiteral("VARCHAR(64) NOT NULL DEFAULT ''")},
        {QStringLiteral("heavy_stats_updated_at_utc"), QStringLiteral("VARCHAR(64)")},
    };
}

QString createTagTable(const QString &driver_name, const QString &table)
{
    return createPrefix(driver_name) + table
        + QStringLiteral(" (sender_protocol VARCHAR(255) NOT NULL,sender_tag VARCHAR(255) NOT NULL,timestamp_utc "
                         "VARCHAR(64) NOT NULL,value VARCHAR(2048) NOT NULL,value_type VARCHAR(64) NOT NULL)")
        + tableOptions(driver_name);
}

// Holds the same columns as metadataColumns plus the key tag_table; one arg call puts the double
// type in every %1, so on QPSQL max_value becomes DOUBLE PRECISION.
QString createMetadataTable(const QString &driver_name, const QString &table)
{
    const QString d = doubleType(driver_name);
    return createPrefix(driver_name) + table
        + QStringLiteral(" (tag_table VARCHAR(255) PRIMARY KEY,sample_count BIGINT NOT NULL DEFAULT 0,sum_value %1 "
                         "NOT NULL DEFAULT 0,sum_squares %1 NOT NULL DEFAULT 0,max_value %1,min_value %1,average_value "
                         "%1,median_value %1,standard_deviation %1,updated_at_utc VARCHAR(64) NOT "
                         "NULL,heavy_stats_updated_at_utc VARCHAR(64))")
              .arg(d)
        + tableOptions(driver_name);
}

// SQL Server has no LIMIT, so it gets TOP 0. Either form fails when the table is missing, which is
// what createTable relies on as its existence test.
QString columnProbe(const QString &driver_name, const QString &table)
{
    return (driver_name == u"QODBC" ? QStringLiteral("SELECT TOP 0 * FROM ") : QStringLiteral("SELECT * FROM ")) + table
        + (driver_name == u"QODBC" ? QString() : QStringLiteral(" LIMIT 0"));
}

// quoted_column must arrive already quoted, and SQL Server's ALTER takes ADD without COLUMN. For
// example, QPSQL with table t, column "x" and type BIGINT gives ALTER TABLE t ADD COLUMN "x"
// BIGINT.
QString addColumn(const QString &driver_name, const QString &table, const QString &quoted_column, const QString &type)
{
    return QStringLiteral("ALTER TABLE %1 %2 %3 %4")
        .arg(table, driver_name == u"QODBC" ? QStringLiteral("ADD") : QStringLiteral("ADD COLUMN"), quoted_column,
             type);
}

// For rows 2 the tail reads (?, ?, ?, ?, ?), (?, ?, ?, ?, ?): ten positional parameters, five per
// row in the column order above.
QString insertValues(const QString &table, int rows)
{
    QString sql = QStringLiteral("INSERT INTO %1 (sender_protocol, sender_tag, timestamp_utc, value, value_type) VALUES ")
                      .arg(table);
    // Each row after the first appends 17 characters (", " plus the fifteen of the group), so the
    // buffer is grown once up front.
    sql.reserve(sql.size() + rows * 17);
    for (int i = 0; i < rows; ++i)
        sql += i == 0 ? QStringLiteral("(?, ?, ?, ?, ?)") : QStringLiteral(", (?, ?, ?, ?, ?)");
    return sql;
}

// The type words are bound rather than written in, so the caller chooses which value_type
// spellings count as numeric; value comes back as text.
QString numericValues(const QString &table)
{
    return QStringLiteral("SELECT value FROM %1 WHERE value_type = :integer_type OR value_type = :float_type")
        .arg(table);
}

QString selectSampleCount(const QString &metadata_table)
{
    return QStringLiteral("SELECT sample_count FROM %1 WHERE tag_table = :tag_table").arg(metadata_table);
}

// Inserts a whole new statistics row, so a second seed for the same tag_table conflicts with its
// primary key.
QString seedStatistics(const QString &metadata_table)
{
    return QStringLiteral("INSERT INTO %1 (tag_table, sample_count, sum_value, sum_squares, max_value, min_value, "
                          "average_value, median_value, standard_deviation, updated_at_utc, "
                          "heavy_stats_updated_at_utc) VALUES (:tag_table, :sample_count, :sum_value, :sum_squares, "
                          ":max_value, :min_value, :average_value, :median_value, :standard_deviation, "
                          ":updated_at_utc, :heavy_stats_updated_at_utc)")
        .arg(metadata_table);
}

// For example, take a row with count 2, sum 10, max 7 and min 5 that receives count 1 with sum,
// max and min 4. The average becomes (10 + 4) / (2 + 1) ≈ 4.67, the sum 14, max stays 7, min
// becomes 4 and count becomes 3. A negative stored count is read as 0, so the count is replaced by
// the increment's.
QString incrementStatistics(const QString &metadata_table)
{
    // A row whose count is below 1 or whose maximum or minimum is missing starts its
    // extremes from these values. The minimum is assigned after the maximum, so it can only
    // test its own column: both ways of assigning then give the same result.
    return QStringLiteral(
               "UPDATE %1 SET "
               "average_value = (sum_value + ?) / (CASE WHEN sample_count < 0 THEN 0 ELSE sample_count END + ?), "
               "sum_value = sum_value + ?, "
               "sum_squares = sum_squares + ?, "
               "max_value = CASE WHEN sample_count < 1 OR max_value IS NULL OR min_value IS NULL THEN ? "
               "WHEN max_value > ? THEN max_value ELSE ? END, "
               "min_value = CASE WHEN sample_count < 1 OR min_value IS NULL THEN ? "
               "WHEN min_value < ? THEN min_value ELSE ? END, "
               "sample_count = CASE WHEN sample_count < 0 THEN ? ELSE sample_count + ? END, "
               "updated_at_utc = ? "
               "WHERE tag_table = ?")
        .arg(metadata_table);
}

// PostgreSQL runs a data-modifying WITH part even when the UPDATE never reads it. Positional
// parameters number through the whole text, so the update's fourteen come after the insert's 5 ×
// rows; for rows 3 they start at index 15.
QString insertCountedValues(const QString &table, int rows, const QString &metadata_table)
{
    return QStringLiteral("WITH stored AS (") + insertValues(table, rows) + QStringLiteral(") ")
        + incrementStatistics(metadata_table);
}

// Touches only the two costly statistics and their own time; the running sums and updated_at_utc
// are left to the counting update.
QString updateHeavyStatistics(const QString &metadata_table)
{
    return QStringLiteral("UPDATE %1 SET median_value = :median_value, standard_deviation = :standard_deviation, "
                          "heavy_stats_updated_at_utc = :heavy_stats_updated_at_utc WHERE tag_table = :tag_table")
        .arg(metadata_table);
}

// PostgreSQL's lock_timeout takes milliseconds, so kLockWaitMs gives 500. MySQL's settings count
// whole seconds, hence the 1 for both the InnoDB row-lock wait and the metadata-lock wait.
QString limitLockWait(const QString &driver_name)
{
    if (driver_name == u"QPSQL")
        return QStringLiteral("SET lock_timeout = %1").arg(kLockWaitMs);
    if (driver_name == u"QMYSQL" || driver_name == u"QMARIADB")
        return QStringLiteral("SET SESSION innodb_lock_wait_timeout = 1, SESSION lock_wait_timeout = 1");
    return QString();
}

// Each code pairs with the limit that limitLockWait sets; other drivers get no limit, so they
// never match here.
bool isLockWaitExpiry(const QString &driver_name, const QString &native_error_code)
{
    if (driver_name == u"QPSQL")
        return native_error_code == u"55P03"; // lock_not_available
    if (driver_name == u"QMYSQL" || driver_name == u"QMARIADB")
        return native_error_code == u"1205"; // ER_LOCK_WAIT_TIMEOUT
    return false;
}

} // namespace SqlStatements

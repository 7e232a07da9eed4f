// The dataset of an AI report: the numeric values of the selected tags over the report
// window, read from their value tables through the connection's named Qt SQL connection and
// written as "dataset_latest.json" for the isolation-forest scripts and the language model.
// Thread: runs on the thread that owns the named Qt SQL connection; every query is
// synchronous. The report cycle runs it on a pool thread with a connection of its own, of the
// SQL connection's settings, so storing goes on meanwhile. Holds no state between exports.
// Given a watchdog (setWatchdog), its session is kept as the storing session is: every open
// hands the socket to the watchdog, routes the server's notices and turns off the client
// library's own reconnect (SqlDriverHandle::attend), and the whole export counts as a wait
// for the server, so a server that neither answers nor works for the bound, or a stop, cuts
// it; a wait cut for the silence fails the export with "The server sent nothing for 15 s" as
// its cause. A server that works long before a query's first row (a sort of a large table,
// a lock another session holds) is told apart by its witness (SqlServerWitness), and the
// export's log says what the query waits for (ExportWaitLines).
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

#include "ProtocolData.h"

class ExportWaitLines;
class QSqlQuery;
class SqlSessionWatchdog;
class ReportDatasetExport
{
public:
    // The columns of a tag table the export uses; empty when not found.
    struct DatasetColumns
    {
        QString timestampColumn;
        QString valueColumn;
        QString valueTypeColumn;
    };
    using Logger = std::function<void(const QString &)>;
    // Called on the export's thread as it reads a tag: with rows -1 before its table is
    // looked at, 0 before its rows are asked for, then with the count of its rows read
    // after each row.
    using Progress = std::function<void(const QString &tag, qint64 rows)>;

    // data: the connection's name, tags and settings ("AiReportPastDataDays",
    // "AiReportFrequency"); log: the runner's progress log; secrets: the connection's secret
    // texts, cut from the database's errors it logs (a driver may quote its connection
    // string).
    ReportDatasetExport(QString sql_connection_name, const ProtocolData &data, Logger log, QStringList secrets);
    ~ReportDatasetExport();

    // Seam for tests: told of the export's progress (see Progress).
    void setProgress(Progress progress) { this->progress = std::move(progress); }
    // The watchdog over the export's session (may be null: none); it outlives the export.
    void setWatchdog(SqlSessionWatchdog *watchdog) { this->watchdog = watchdog; }

    // Writes the dataset of selected_tags to path, the window ending at now. The file is
    // replaced as a whole, and only when the export succeeds. False with the reason in error,
    // the connection's secrets cut out of it.
    // cancelled (may be null) is looked at between rows: once set, the export gives up.
    // One rule decides what a failure to read a tag does: a tag is left out (logged, and
    // named in the error should no tag give a sample) only when it is proven to have nothing
    // to give: it is not a tag of the connection, or the server answered that its table does
    // not exist (SqlTableAbsence), or a lookup that succeeded found no value column in it.
    // Every other failure fails the export with its reason, wherever it strikes (the
    // columns of a table, the query of a tag, its rows cut short) and whatever it is (a lost
    // connection, a driver that finds its connection closed and runs nothing, a refused
    // statement): a dataset of fewer tags than could be read is never written.
    bool exportDataset(const QStringList &selected_tags, const QDateTime &now, const QString &path, QString *error,
                       const std::atomic<bool> *cancelled = nullptr) const;

    // Time, value and value-type columns of a table, found by name from fixed candidates in
    // the fields of an empty result of the table; qualified_table is the table's name as the
    // SQL text names it (quoted, with its schema). None are found when the lookup fails; then
    // failure (may be null) receives the error, unless it proves the table absent.
    static DatasetColumns resolveDatasetColumns(const QSqlDatabase &db, const QString &qualified_table,
                                                QSqlError *failure = nullptr);

    // The report window in days: "AiReportPastDataDays" (30 when absent) within 1..365.
    static int pastDataDays(const QVariantMap &settings);

private:
    // Empty when the handle answers, else what is wrong; reopens once after a dropped link.
    QString healthCheck(QSqlDatabase &db) const;
    // After every open: the session to the watchdog (see above).
    void attend(const QSqlDatabase &db) const;
    // A failure of a wait the watchdog cut for the server's silence says so.
    QSqlError causeOf(const QSqlError &error) const;
    void logTagFailure(const QString &message, const QString &code, const QString &details) const;

    QString connectionName;
    ProtocolData data;
    Logger log;
    QStringList secrets;
    Progress progress;
    SqlSessionWatchdog *watchdog = nullptr;
    // The lines that say what the export waits for, shared with the witness's questions.
    std::shared_ptr<ExportWaitLines> waitLines;
    // The last tag's statement, a prepared one, freed with the export: an owner that removes
    // the connection first spares a session that broke (a stop cut it) the driver's attempt
    // to free it on the server, which only fails and says so on the standard error.
    mutable std::unique_ptr<QSqlQuery> statement;
};

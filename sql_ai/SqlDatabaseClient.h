// Connection type "SQL_DATABASE": stores every value written to one of its tags as a row
// of that tag's own table, keeps running statistics per table in "tag_metadata", and
// passes each stored value on along the tag's links. It reads nothing into its tags.
// Thread: the object, its timer and its named Qt SQL connection live on the connection's
// worker thread; the driver operations, the timer and every query run there only, so the
// Qt SQL connection is added, used and removed by that one thread. The ProtocolIf
// operations may be called from any thread (see ProtocolBase). The constructor touches no
// database.
//
// Per open session the object remembers what it learnt of the database (the schema, the
// tables it created or found, the statistics rows that exist, its prepared statements), so
// a stored value costs one insert, and a numeric one its insert and statistics update in one
// commit (one statement on PostgreSQL, one transaction on MySQL and MariaDB). All of it is
// forgotten when the database is opened or closed and when a value cannot be stored; a
// handle that the driver closed, or that no longer answers, is opened again for the value.
//
// The scheduled AI reports: the object owns one SqlAiReportRunner (a child, so it lives on
// the same thread and uses the same named Qt SQL connection). Its scheduler starts after a
// successful open, stops in DisconnectFromPeer, receives new connection data from
// ProtocolDataChanged, and the runner writes its state back with persistSettings().
#pragma once

#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QTimer>
#include <memory>

#include "ProtocolBase.h"

class QSqlQuery;
class SqlAiReportRunner;

class SqlDatabaseClient : public ProtocolBase
{
    Q_OBJECT
public:
    SqlDatabaseClient(const ProtocolData &data, QObject *parent);
    ~SqlDatabaseClient() override;

    // Unique in the process: "sql_database_<object address in hex>_<name at construction>".
    QString sqlConnectionName() const { return connectionName; }

    // Stores settings into the connection's own data, each key inserted or replaced; emits
    // nothing. Object's thread only.
    void persistSettings(const QVariantMap &settings);

    // Pause between the first statistics update of a batch and the median and standard
    // deviation refresh; tests shorten it. Object's thread only.
    void setHeavyRefreshInterval(int ms) { heavyRefreshTimer->setInterval(ms); }

    // The AI report runner; object's thread only.
    SqlAiReportRunner *aiReportRunner() const { return reportRunner; }

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;

private Q_SLOTS:
    void flushHeavyMetadataRefresh();
    void onProtocolDataChanged();

private:
    struct StoredRow
    {
        QString senderProtocol;
        QString senderTag;
        QString timestamp;
        QString value;
        QString type;
    };
    struct NotedFailure
    {
        QString message;
        QString code;
        QString details;
    };
    enum class SessionState { Healthy, Reopened, Down };

    // shown: the text kept for the user in "LastConnectionError"; empty for "message. details".
    void failConnect(const QString &message, const QString &code, const QString &details,
                     const QString &shown = QString());
    void closeConnection();
    void dropPendingHeavyRefresh();

    // The open session: what it knows, reopening a closed handle, and after a failure either
    // finding it healthy or opening it again.
    void startSession();
    void forgetSession();
    bool openHandle(QSqlError *error);
    SessionState recoverSession();
    std::shared_ptr<QSqlQuery> preparedStatement(const QString &sql, QSqlError *error);
    QString qualifiedTable(const QString &table) const;

    // One try at storing a row, counted in the statistics as x when numeric; false when
    // nothing was stored.
    bool storeRow(const QString &table, const StoredRow &row, bool numeric, double x);
    bool storeCountedRow(const QString &table, const StoredRow &row, double x);
    static void bindRow(QSqlQuery *query, const StoredRow &row);
    static void bindIncrement(QSqlQuery *query, const QString &table, double x);
    bool createTable(const QString &create_sql, const QString &table, QSqlError *error);
    bool ensureTagTable(const QString &table);
    bool ensureMetadataTable();
    bool metadataColumnNames(QStringList *names);
    bool readMetadataRow(const QString &table, bool *exists, QSqlError *error);
    bool ensureMetadataRow(const QString &table);
    bool updateMetadataIncrementally(const QString &table, double value);
    bool refreshHeavyMetadata(const QString &table);
    void scheduleHeavyMetadataRefresh(const QString &table);
    // The numeric values stored in a tag table; false when the read failed.
    bool readNumericValues(const QString &table, QList<double> *values, QSqlError *error);

    // Failures of the current try are noted and logged once the try is the last one.
    void noteFailure(const QString &message, const QString &code = QString(), const QString &details = QString());
    void noteSqlFailure(const QString &message, const QSqlError &error, const QString &subject);
    void logNotedFailures();

    QString connectionName;
    bool databaseOpen = false;
    QSet<QString> pendingHeavyRefreshTables;
    QTimer *heavyRefreshTimer = nullptr;
    SqlAiReportRunner *reportRunner = nullptr;

    QString driverName;
    QString tableSchema;
    bool metadataTableReady = false;
    QSet<QString> knownTables;
    QSet<QString> statisticsRows;
    QHash<QString, std::shared_ptr<QSqlQuery>> preparedStatements;
    QList<NotedFailure> notedFailures;
};

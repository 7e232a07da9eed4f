// Connection type "SQL_DATABASE": stores every value written to one of its tags as a row
// of that tag's own table, keeps running statistics per table in "tag_metadata", and
// passes each stored value on along the tag's links. It reads nothing into its tags.
// Thread: the object, its timer and its named Qt SQL connection live on the connection's
// worker thread; the driver operations, the timer and every query run there only, so the
// Qt SQL connection is added, used and removed by that one thread. The ProtocolIf
// operations may be called from any thread (see ProtocolBase). The constructor touches no
// database.
//
// The scheduled AI reports: the object owns one SqlAiReportRunner (a child, so it lives on
// the same thread and uses the same named Qt SQL connection). Its scheduler starts after a
// successful open, stops in DisconnectFromPeer, receives new connection data from
// ProtocolDataChanged, and the runner writes its state back with persistSettings().
#pragma once

#include <QSet>
#include <QSqlError>
#include <QTimer>

#include "ProtocolBase.h"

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
    void failConnect(const QString &message, const QString &code, const QString &details);
    void closeConnection();
    void dropPendingHeavyRefresh();

    bool ensureTagTable(const QString &table);
    bool ensureMetadataTable();
    bool ensureMetadataRow(const QString &table);
    bool updateMetadataIncrementally(const QString &table, double value);
    bool refreshHeavyMetadata(const QString &table);
    void scheduleHeavyMetadataRefresh(const QString &table);
    // The numeric values stored in a tag table; false when the read failed.
    bool readNumericValues(const QString &table, QList<double> *values, QSqlError *error);

    QString quotedTable(const QString &table) const;
    void logSqlFailure(const QString &message, const QSqlError &error, const QString &subject) const;

    QString connectionName;
    bool databaseOpen = false;
    QSet<QString> pendingHeavyRefreshTables;
    QTimer *heavyRefreshTimer = nullptr;
    SqlAiReportRunner *reportRunner = nullptr;
};

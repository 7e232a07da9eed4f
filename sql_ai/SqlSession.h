// The SQL connection's session with its server: the named Qt SQL connection, opened, checked,
// opened again and closed, the watchdog that bounds every wait for the server, and what the
// session learnt of the database (its schema, the tables it created or found, the statistics
// rows that exist, its prepared statements). All of that knowledge is forgotten whenever the
// handle is opened, renewed or closed, and when a check after a failure found it healthy.
//
// Life cycle: open() adds the named connection with the settings and opens it; begin()
// hands the socket and the session's witness to the watchdog (SqlSessionWatchdog,
// SqlServerWitness: a statement the server works on is never cut), routes the server's notices and
// turns off MySQL's and MariaDB's own reconnect (SqlDriverHandle), then reads the schema and
// the server's id of the session. A session the watchdog cut is never asked again: reopen()
// and recover() report it as down (cutError) until the next open(). close() takes the
// socket from the watchdog before the handle is closed; prepared statements die after their
// driver, so a session that broke is not asked to free them.
//
// Thread: owned by the SQL connection's thread, which alone calls every function (Qt's rule
// for a named connection); watchdog().stopRequested may be called from any thread.
#pragma once

#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "SqlServerWitness.h"
#include "SqlSessionWatchdog.h"
#include "SqlTryNotes.h"

class QSqlQuery;
struct SqlConnectionSettings;

class SqlSession
{
public:
    // label: the connection's name for debug lines; secrets: the texts cut from them; heard:
    // told each word of the session's witness, on the witness's thread (may be empty).
    SqlSession(QString connection_name, QString label, std::function<QStringList()> secrets,
               std::function<void(const SqlServerWitness::Word &)> heard = {});
    ~SqlSession();
    SqlSession(const SqlSession &) = delete;
    SqlSession &operator=(const SqlSession &) = delete;

    const QString &connectionName() const { return name; }
    // The named connection, not opened by asking (it may be closed).
    QSqlDatabase database() const;
    // Whether the named connection exists (from open() to close()).
    bool registered() const;
    const QString &driver() const { return driverName; }
    SqlSessionWatchdog &watchdog() { return *guard; }
    SqlTryNotes &notes() { return tryNotes; }

    // Adds the named connection for target with driver and opens it; false with the
    // driver's error. Blocks until the server answers or the connect time-out ends.
    bool open(const SqlConnectionSettings &target, const QString &driver, QSqlError *error);
    // After an open: the watchdog, notices and reconnect (see above), then the schema and id.
    void begin();
    void close();
    // The handle as it is when open; when the driver closed it, opened again (false with
    // the error, or cutError() for a session the watchdog cut).
    bool reopen(QSqlError *error);
    enum class State { Healthy, Reopened, Down };
    // After a failure: Healthy when the session still answers (its knowledge is forgotten
    // all the same), Reopened on a new handle, Down when it could not be opened (error says
    // why) or was cut for its silence.
    State recover(QSqlError *error);
    void forget();
    // Seam for tests: runs inside every renewal of the handle, while the name is not registered.
    void setRenewSeam(std::function<void()> seam) { renewSeam = std::move(seam); }

    // The server's id of the session opened last (see SqlCommitCheck::sessionId).
    const QVariant &id() const { return sessionId; }
    QString qualifiedTable(const QString &table) const;
    // The statement of sql prepared on this session, kept while the session lasts; null
    // with error set (and noted) when it could not be prepared.
    std::shared_ptr<QSqlQuery> preparedStatement(const QString &sql, QSqlError *error);

    // What the session learnt of the database; forgotten with it.
    bool metadataTableReady = false;
    QSet<QString> knownTables;
    QSet<QString> statisticsRows;

    // The error of a wait the watchdog cut for the server's silence.
    static QSqlError cutError();
    // Qt fails a statement on a handle that is not open without giving an error; such a
    // failure gets one, so that it is seen and logged like any other.
    static QSqlError failureOf(const QSqlError &error);

private:
    // A new handle of the same settings in place of the current one, closed.
    void renew();

    QString name;
    QString label;
    std::function<QStringList()> secrets;
    std::function<void(const SqlServerWitness::Word &)> heard;
    std::unique_ptr<SqlSessionWatchdog> guard;
    QString driverName;
    QString tableSchema;
    QVariant sessionId;
    QHash<QString, std::shared_ptr<QSqlQuery>> preparedStatements;
    SqlTryNotes tryNotes;
    std::function<void()> renewSeam;
};

#include "SqlSession.h"

#include <QLoggingCategory>
#include <QSqlQuery>

#include "PeerText.h"
#include "SqlCommitCheck.h"
#include "SqlConnectionSettings.h"
#include "SqlDriverHandle.h"
#include "SqlNaming.h"
#include "SqlStatements.h"

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace {

// Prepared statements kept per open session (one insert per tag table and the statistics
// update); beyond this many the whole set is dropped and prepared again as needed.
constexpr qsizetype kMaxPreparedStatements = 4096;

} // namespace

SqlSession::SqlSession(QString connection_name, QString label, std::function<QStringList()> secrets,
                       std::function<void(const SqlServerWitness::Word &)> heard)
    : name(std::move(connection_name)), label(std::move(label)), secrets(std::move(secrets)), heard(std::move(heard)),
      guard(std::make_unique<SqlSessionWatchdog>()), tryNotes(*guard, driverName)
{
}

SqlSession::~SqlSession() = default;

QSqlDatabase SqlSession::database() const
{
    return QSqlDatabase::database(name, false);
}

bool SqlSession::registered() const
{
    return QSqlDatabase::contains(name);
}

QSqlError SqlSession::cutError()
{
    return QSqlError(QStringLiteral("The server sent nothing for %1 s").arg(SqlSessionWatchdog::kSilenceBoundMs / 1000),
                     QString(), QSqlError::ConnectionError);
}

QSqlError SqlSession::failureOf(const QSqlError &error)
{
    return error.isValid() ? error
                           : QSqlError(QStringLiteral("The database connection is not open"), QString(),
                                       QSqlError::ConnectionError);
}

bool SqlSession::open(const SqlConnectionSettings &target, const QString &driver, QSqlError *error)
{
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
    const QString options = sqlConnectOptions(driver, target.timeoutSeconds());
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
    db.setHostName(target.host);
    db.setPort(target.port);
    db.setDatabaseName(target.database);
    db.setUserName(target.user);
    db.setPassword(target.password);
    if (!options.isEmpty())
        db.setConnectOptions(options);
    if (db.open())
        return true;
    *error = db.lastError();
    return false;
}

void SqlSession::begin()
{
    const QSqlDatabase db = database();
    const int socket =
        SqlDriverHandle::attend(db, *guard, [label = label, heard = heard](const SqlServerWitness::Word &word) {
            qCDebug(lcSql).noquote() << label << "waits for the server: the statement has run"
                                     << word.runningMs / 1000 << "s;" << SqlServerWitness::describe(word);
            if (heard)
                heard(word);
        });
    qCDebug(lcSql).noquote() << label << "session socket" << socket;

    forget();
    driverName = db.driverName();
    tableSchema = SqlNaming::currentSchema(name);
    // Read from the client library where it can be, without a statement.
    sessionId = SqlDriverHandle::sessionIdOf(db);
    if (!sessionId.isValid())
        sessionId = SqlCommitCheck::sessionId(name, driverName);
    // A statement never waits long for another session's lock, so the thread stays free for
    // a stop; the values wait in the queue instead.
    if (const QString limit = SqlStatements::limitLockWait(driverName); !limit.isEmpty()) {
        QSqlQuery set(db);
        if (!set.exec(limit))
            qCWarning(lcSql).noquote() << label << "could not limit the lock wait:"
                                       << PeerText::redacted(set.lastError().text(), secrets());
    }
}

void SqlSession::close()
{
    guard->setSocket(-1);
    // The statements die after their driver: a session that broke is not asked to free them
    // (which only fails, and says so on the terminal).
    const auto statements = std::exchange(preparedStatements, {});
    forget();
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

void SqlSession::renew()
{
    guard->setSocket(-1);
    const auto statements = std::exchange(preparedStatements, {});
    forget();
    const QString spare = name + QStringLiteral("_renewed");
    QSqlDatabase::cloneDatabase(name, spare);
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
    if (renewSeam)
        renewSeam();
    QSqlDatabase::cloneDatabase(spare, name);
    QSqlDatabase::removeDatabase(spare);
}

void SqlSession::forget()
{
    metadataTableReady = false;
    knownTables.clear();
    statisticsRows.clear();
    preparedStatements.clear();
}

bool SqlSession::reopen(QSqlError *error)
{
    if (guard->wasCut() != SqlSessionWatchdog::Cut::None) {
        *error = cutError();
        return false;
    }
    if (database().isOpen())
        return true;
    renew();
    QSqlDatabase db = database();
    if (!db.open()) {
        *error = failureOf(db.lastError());
        return false;
    }
    begin();
    return true;
}

SqlSession::State SqlSession::recover(QSqlError *error)
{
    // A session cut for its silence is not asked again: its server would keep the reopen
    // waiting for as long as the connect time-out.
    if (guard->wasCut() != SqlSessionWatchdog::Cut::None) {
        *error = cutError();
        return State::Down;
    }
    if (QSqlDatabase db = database(); db.isOpen()) {
        QSqlQuery ping(db);
        if (ping.exec(QStringLiteral("SELECT 1"))) {
            forget();
            return State::Healthy;
        }
    }
    renew();
    QSqlDatabase db = database();
    if (!db.open()) {
        *error = failureOf(db.lastError());
        return State::Down;
    }
    begin();
    return State::Reopened;
}

QString SqlSession::qualifiedTable(const QString &table) const
{
    return SqlNaming::qualifiedTableName(driverName, tableSchema, table);
}

std::shared_ptr<QSqlQuery> SqlSession::preparedStatement(const QString &sql, QSqlError *error)
{
    if (const auto found = preparedStatements.constFind(sql); found != preparedStatements.cend())
        return *found;
    if (preparedStatements.size() >= kMaxPreparedStatements)
        preparedStatements.clear();
    const QSqlDatabase db = database();
    if (!db.isOpen()) {
        *error = failureOf(QSqlError());
        return nullptr;
    }
    auto query = std::make_shared<QSqlQuery>(db);
    if (!query->prepare(sql)) {
        // PostgreSQL takes the statement's locks when it prepares it.
        *error = failureOf(query->lastError());
        tryNotes.noteStatement(*error);
        return nullptr;
    }
    preparedStatements.insert(sql, query);
    return query;
}

/*
 * Asks the server what a watched session is doing, over a separate connection on a pool thread,
 * and turns the answer into a Word. ask starts run at most once at a time. run opens a fresh
 * connection under its own watchdog, looks the session's id up in pg_stat_activity or
 * information_schema.PROCESSLIST, and hands the resulting word to heard; a working word also
 * updates lastWorking. The state sits in a Shared block owned by both the witness and any running
 * question, so a question can finish after the witness is gone; its mutex orders asking, dropping
 * and delivery.
 */
#include "SqlServerWitness.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThreadPool>
#include <atomic>
#include <mutex>
#include <optional>

#include "DetachedWork.h"
#include "SqlConnectionSettings.h"
#include "SqlDriverHandle.h"

namespace {

using Clock = SqlSessionWatchdog::Clock;

bool isPostgres(const QString &driver)
{
    return driver == u"QPSQL";
}

bool isMySql(const QString &driver)
{
    return driver == u"QMYSQL" || driver == u"QMARIADB";
}

// The server's words for a commit that waits for a standby or replica to confirm it:
// PostgreSQL's synchronous replication, MariaDB's and MySQL's semi-synchronous one.
bool holdsCommitForReplica(const QString &detail)
{
    // For example, PostgreSQL's wait event "SyncRep" of type "IPC" gives the detail "IPC:
    // SyncRep".
    return detail == u"IPC: SyncRep" || detail.contains(QLatin1String("semi-sync"), Qt::CaseInsensitive);
}

// Questions run side by side, one per watched session at most; past this many they wait
// for a thread, and a session whose question waits too long gets no word in time.
constexpr int kQuestionThreads = 32;

} // namespace

// Held by the witness and by each pool task through shared_ptr; every field except lastWorking is
// read or changed under mutex.
struct SqlServerWitness::Shared
{
    SqlConnectionCopy settings;
    QVariant session;
    int boundMs = kQuestionBoundMs;
    std::mutex mutex;
    Heard heard;
    bool dropped = false;
    bool asking = false;
    // The watchdog of the question under way while it waits for the server.
    SqlSessionWatchdog *guard = nullptr;
    // Kept as a tick count so it can be atomic and read without the mutex; it stays at the clock's
    // epoch until a working word arrives.
    std::atomic<Clock::rep> lastWorking{Clock::time_point().time_since_epoch().count()};
};

SqlServerWitness::SqlServerWitness(SqlConnectionCopy settings, QVariant session, Heard heard, int question_bound_ms)
    : shared(std::make_shared<Shared>())
{
    shared->boundMs = question_bound_ms;
    shared->settings = std::move(settings);
    shared->session = std::move(session);
    shared->heard = std::move(heard);
}

SqlServerWitness::~SqlServerWitness()
{
    // A question still running delivers nothing once dropped is set, and one waiting on the server
    // has its guard stopped.
    std::lock_guard lock(shared->mutex);
    shared->dropped = true;
    if (shared->guard)
        shared->guard->stopRequested(0);
}

void SqlServerWitness::ask()
{
    {
        std::lock_guard lock(shared->mutex);
        // A second ask while a question runs returns without starting another.
        if (shared->asking || shared->dropped)
            return;
        shared->asking = true;
    }
    // The lambda copies the shared_ptr, so the block outlives the witness until run returns.
    DetachedWork::pool("SqlServerWitness", kQuestionThreads, DetachedWork::AtExit::Abandon)
        ->start([shared = shared] { run(shared); });
}

SqlSessionWatchdog::Clock::time_point SqlServerWitness::lastWorking() const
{
    return Clock::time_point(Clock::duration(shared->lastWorking.load(std::memory_order_relaxed)));
}

void SqlServerWitness::run(const std::shared_ptr<Shared> &shared)
{
    static std::atomic<quint64> questions{0};
    // Connection names are process-wide, so a counter shared by all witnesses keeps each
    // question's name unique.
    const QString name = QStringLiteral("quenderfall_witness_%1").arg(++questions);
    const QString &driver = shared->settings.driver;
    std::optional<Word> word;
    // Freed after its driver: a question that was cut is not asked to free its statement on
    // the server, which only fails and says so on the standard error.
    std::optional<QSqlQuery> query;
    {
        SqlConnectionCopy copy = shared->settings;
        // The bound is given in whole seconds, at least 1: 2500 ms gives 2 and 500 ms gives 1.
        copy.options = sqlConnectOptions(driver, std::max(1, shared->boundMs / 1000));
        copy.add(name);
        QSqlDatabase db = QSqlDatabase::database(name, false);
        SqlSessionWatchdog guard(shared->boundMs);
        {
            std::lock_guard lock(shared->mutex);
            // Published so that the destructor can reach this watchdog; cleared again before guard
            // leaves its scope.
            shared->guard = &guard;
        }
        if (db.open()) {
            guard.setSocket(SqlDriverHandle::socketOf(db));
            SqlSessionWatchdog::Busy busy(guard);
            query.emplace(db);
            query->setForwardOnly(true);
            if (query->prepare(question(driver))) {
                // The session id from sessionIdOf: PostgreSQL's backend pid or MySQL's connection
                // id.
                query->bindValue(0, shared->session);
                if (query->exec()) {
                    QVariantList row;
                    // Only the first row is read; a session the server no longer lists leaves row
                    // empty.
                    if (query->next()) {
                        for (int i = 0; i < query->record().count(); ++i)
                            row << query->value(i);
                    }
                    if (!query->lastError().isValid())
                        word = wordOf(driver, row);
                }
            }
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->guard = nullptr;
        }
        guard.setSocket(-1);
        db.close();
    }
    // Runs after the block, once db and guard have gone out of scope.
    QSqlDatabase::removeDatabase(name);
    std::lock_guard lock(shared->mutex);
    shared->asking = false;
    // No word is delivered when the open, prepare or exec failed, or once the witness was dropped.
    if (!word || shared->dropped)
        return;
    if (works(*word))
        shared->lastWorking.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // heard runs with the mutex held, so destroying the witness waits until it returns.
    if (shared->heard)
        shared->heard(*word);
}

bool SqlServerWitness::applies(const QString &driver)
{
    return isPostgres(driver) || isMySql(driver);
}

QString SqlServerWitness::question(const QString &driver)
{
    if (isPostgres(driver)) {
        return QStringLiteral("SELECT state, wait_event_type, wait_event, "
                              "CAST(EXTRACT(EPOCH FROM clock_timestamp() - query_start) * 1000 AS bigint) "
                              "FROM pg_stat_activity WHERE pid = ?");
    }
    if (isMySql(driver))
        return QStringLiteral("SELECT COMMAND, STATE, TIME FROM information_schema.PROCESSLIST WHERE ID = ?");
    return QString();
}

SqlServerWitness::Word SqlServerWitness::wordOf(const QString &driver, const QVariantList &row)
{
    Word word;
    // An empty row returns the Word as default-constructed.
    if (row.isEmpty() || !applies(driver))
        return word;
    const QString first = row.value(0).toString();
    const QString second = row.value(1).toString();
    if (isPostgres(driver)) {
        const QString event = row.value(2).toString();
        word.runningMs = row.value(3).toLongLong();
        // For example, ("active", "Lock", "relation", 1200) gives detail "Lock: relation", 1200
        // ms, WaitingForLock; ("idle in transaction", "", …) gives NotWorking.
        word.detail = second.isEmpty() ? first : second + QStringLiteral(": ") + event;
        if (first != u"active")
            word.state = State::NotWorking;
        else if (second == u"Lock")
            word.state = State::WaitingForLock;
        else
            word.state = second == u"Client" ? State::NotWorking : State::Working;
        return word;
    }
    // PROCESSLIST TIME is in seconds: 3 becomes 3000 ms.
    word.runningMs = row.value(2).toLongLong() * 1000;
    word.detail = second.isEmpty() ? first : first + QStringLiteral(": ") + second;
    if (first != u"Query" && first != u"Execute")
        word.state = State::NotWorking;
    else if (second.contains(QLatin1String("lock"), Qt::CaseInsensitive))
        word.state = State::WaitingForLock;
    else if (second == u"Writing to net" || second == u"Sending to client")
        word.state = State::NotWorking;
    else
        word.state = State::Working;
    return word;
}

bool SqlServerWitness::works(const Word &word)
{
    // Waiting for a lock counts as work, so it too refreshes lastWorking.
    return word.state == State::Working || word.state == State::WaitingForLock;
}

QString SqlServerWitness::describe(const Word &word)
{
    switch (word.state) {
    case State::Working:
        if (holdsCommitForReplica(word.detail))
            return QStringLiteral("the server holds its commit until a standby confirms it (%1)").arg(word.detail);
        return QStringLiteral("the server works on it (%1)").arg(word.detail);
    case State::WaitingForLock:
        return QStringLiteral("the server keeps it waiting for another session's lock (%1)").arg(word.detail);
    case State::NotWorking:
        return QStringLiteral("the server does not work on it (%1)").arg(word.detail);
    case State::Gone:
        break;
    }
    // Reached for Gone.
    return QStringLiteral("the server has no such session");
}

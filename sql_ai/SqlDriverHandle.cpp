#include "SqlDriverHandle.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <dlfcn.h>

#include "ConnectionSecrets.h"
#include "PeerText.h"
#include "SqlSessionWatchdog.h"

Q_LOGGING_CATEGORY(lcSqlNotice, "quenderfall.sql.notice", QtInfoMsg)

namespace {

using PqSocket = int (*)(const void *);
using PqBackendPid = int (*)(const void *);
using MySqlThreadId = unsigned long (*)(void *);
using PqNoticeProcessor = void (*)(void *, const char *);
using PqSetNoticeProcessor = PqNoticeProcessor (*)(void *, PqNoticeProcessor, void *);
using MySqlGetSocket = int (*)(void *);
using MySqlOptions = int (*)(void *, int, const void *);
// MYSQL_OPT_RECONNECT of the client library's enum mysql_option.
constexpr int kMySqlOptReconnect = 20;

// A function of a client library that is loaded already (by Qt's SQL plugin); null when no
// such library is loaded. The handle is not closed: the library stays as long as the plugin.
void *loadedFunction(std::initializer_list<const char *> libraries, const char *name)
{
    for (const char *library : libraries) {
        if (void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) {
            void *function = dlsym(handle, name);
            dlclose(handle);
            if (function)
                return function;
        }
    }
    return nullptr;
}

const std::initializer_list<const char *> kLibPq = {"libpq.so.5"};
const std::initializer_list<const char *> kMySqlClients = {"libmariadb.so.3", "libmysqlclient.so.21",
                                                           "libmariadbclient.so.18"};

// The driver's native handle (PGconn *, MYSQL *), or null.
void *nativeHandle(const QSqlDatabase &db)
{
    if (!db.isOpen() || !db.driver())
        return nullptr;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || !handle.data())
        return nullptr;
    // "pg_conn*" or "PGconn*", "st_mysql*" or "MYSQL*", by the Qt build: a pointer it is.
    if (!QByteArray(handle.typeName()).endsWith('*'))
        return nullptr;
    return *static_cast<void *const *>(handle.constData());
}

void noticeToDebug(void *, const char *message)
{
    qCDebug(lcSqlNotice).noquote() << SqlDriverHandle::noticeLine(QString::fromUtf8(message));
}

} // namespace

// libpq opens a session in PQconnectdb and gives the notices that come with the login, and
// with the statements Qt's driver runs before its open() returns, to the session's default
// notice processor, which prints them on the standard error: no processor can be set on a
// session before PQconnectdb returns it. So the program's executables export this
// definition (see the CMake target), and Qt's PostgreSQL plugin, which imports PQconnectdb,
// calls it instead of libpq's: the session is made without a word from the server yet
// (PQconnectStart), its notices are routed, and libpq then opens it itself (PQreset: the
// same settings, time-outs and messages as PQconnectdb), so every notice from the first byte
// of the login on is a debug line without secrets. The session made first is dropped
// before it logs in (a connection the server sees closed without a word).
extern "C" __attribute__((visibility("default"))) void *PQconnectdb(const char *conninfo)
{
    using PqConnect = void *(*)(const char *);
    using PqStatus = int (*)(const void *);
    using PqReset = void (*)(void *);
    // CONNECTION_BAD of libpq's ConnStatusType.
    constexpr int kConnectionBad = 1;
    static const auto start = reinterpret_cast<PqConnect>(loadedFunction(kLibPq, "PQconnectStart"));
    static const auto status = reinterpret_cast<PqStatus>(loadedFunction(kLibPq, "PQstatus"));
    static const auto reset = reinterpret_cast<PqReset>(loadedFunction(kLibPq, "PQreset"));
    static const auto set_processor =
        reinterpret_cast<PqSetNoticeProcessor>(loadedFunction(kLibPq, "PQsetNoticeProcessor"));
    if (!start || !status || !reset || !set_processor) {
        static const auto connect = reinterpret_cast<PqConnect>(loadedFunction(kLibPq, "PQconnectdb"));
        return connect ? connect(conninfo) : nullptr;
    }
    void *session = start(conninfo);
    if (!session)
        return nullptr;
    set_processor(session, &noticeToDebug, nullptr);
    if (status(session) != kConnectionBad)
        reset(session);
    return session;
}

int SqlDriverHandle::socketOf(const QSqlDatabase &db)
{
    void *handle = nativeHandle(db);
    if (!handle)
        return -1;
    if (db.driverName() == u"QPSQL") {
        static const auto socket = reinterpret_cast<PqSocket>(loadedFunction(kLibPq, "PQsocket"));
        return socket ? socket(handle) : -1;
    }
    if (db.driverName() == u"QMYSQL" || db.driverName() == u"QMARIADB") {
        static const auto socket = reinterpret_cast<MySqlGetSocket>(loadedFunction(kMySqlClients, "mysql_get_socket"));
        return socket ? socket(handle) : -1;
    }
    return -1;
}

void SqlDriverHandle::routeNotices(const QSqlDatabase &db)
{
    if (db.driverName() != u"QPSQL")
        return;
    void *handle = nativeHandle(db);
    static const auto set_processor =
        reinterpret_cast<PqSetNoticeProcessor>(loadedFunction(kLibPq, "PQsetNoticeProcessor"));
    if (handle && set_processor)
        set_processor(handle, &noticeToDebug, nullptr);
}

void SqlDriverHandle::keepSession(const QSqlDatabase &db)
{
    if (db.driverName() != u"QMYSQL" && db.driverName() != u"QMARIADB")
        return;
    void *handle = nativeHandle(db);
    static const auto options = reinterpret_cast<MySqlOptions>(loadedFunction(kMySqlClients, "mysql_options"));
    const char no = 0;
    if (handle && options)
        options(handle, kMySqlOptReconnect, &no);
}

QVariant SqlDriverHandle::sessionIdOf(const QSqlDatabase &db)
{
    void *handle = nativeHandle(db);
    if (!handle)
        return QVariant();
    if (db.driverName() == u"QPSQL") {
        static const auto backend = reinterpret_cast<PqBackendPid>(loadedFunction(kLibPq, "PQbackendPID"));
        const int pid = backend ? backend(handle) : 0;
        return pid > 0 ? QVariant(pid) : QVariant();
    }
    if (db.driverName() == u"QMYSQL" || db.driverName() == u"QMARIADB") {
        static const auto thread = reinterpret_cast<MySqlThreadId>(loadedFunction(kMySqlClients, "mysql_thread_id"));
        const unsigned long id = thread ? thread(handle) : 0;
        return id > 0 ? QVariant(qulonglong(id)) : QVariant();
    }
    return QVariant();
}

int SqlDriverHandle::attend(const QSqlDatabase &db, SqlSessionWatchdog &watchdog,
                            std::function<void(const SqlServerWitness::Word &)> heard)
{
    const int socket = socketOf(db);
    std::shared_ptr<SqlServerWitness> witness;
    if (const QVariant id = sessionIdOf(db); socket >= 0 && id.isValid() && SqlServerWitness::applies(db.driverName()))
        witness = std::make_shared<SqlServerWitness>(SqlConnectionCopy::of(db), id, std::move(heard));
    watchdog.setSocket(socket, std::move(witness));
    routeNotices(db);
    keepSession(db);
    return socket;
}

QString SqlDriverHandle::noticeLine(const QString &message)
{
    QString line = message;
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return PeerText::redacted(line, ConnectionSecrets::all());
}

/*
 * Reads a peer's connection settings from a settings map, taking host, port, database and type
 * from a database URL or a "host/database" pair when Ip holds one, then maps the type to a Qt SQL
 * driver and its connect-timeout option. The remaining functions only build text from those values
 * and a QSqlError: a diagnostics line of key=value pairs for the log, and one-sentence
 * open-failure and lost-connection messages ending with the server's or driver's cause.
 */
#include "SqlConnectionSettings.h"

#include <QUrl>

namespace {

// Case-insensitive prefix test tried in the given order; an empty list gives false.
bool startsWithAny(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Keeps each key visible in a diagnostics line even when its value is empty, as in "user=<empty>".
QString orEmptyMark(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("<empty>") : text;
}

// The database's text when there is one, else the driver's, on one line, ending the
// sentence that names the target.
QString withCause(QString text, const QSqlError &error)
{
    // simplified() folds a multi-line server text onto one line, and the driver's text is used
    // only when the database gave none, so the cause appears once.
    QString cause = error.databaseText().simplified();
    if (cause.isEmpty())
        cause = error.driverText().simplified();
    if (!cause.isEmpty())
        text += QStringLiteral(": ") + cause;
    // A cause that already ends with a period gets no second one; with no cause the bare sentence
    // still gets its period.
    if (!text.endsWith(u'.'))
        text += u'.';
    return text;
}

} // namespace

SqlConnectionSettings SqlConnectionSettings::fromSettings(const QVariantMap &settings)
{
    SqlConnectionSettings s;
    const QString ip = settings.value(QStringLiteral("Ip")).toString().trimmed();
    s.port = settings.value(QStringLiteral("Port")).toInt();
    s.database = settings.value(QStringLiteral("Database")).toString().trimmed();
    s.dbType = settings.value(QStringLiteral("DbType")).toString().trimmed();
    s.user = settings.value(QStringLiteral("User")).toString();
    s.password = settings.value(QStringLiteral("Pass")).toString();
    // Only a missing Timeout key gives 60000 ms; a key holding a non-number reads as 0, which
    // timeoutSeconds raises to 1.
    s.timeoutMs = settings.contains(QStringLiteral("Timeout")) ? settings.value(QStringLiteral("Timeout")).toInt()
                                                                 : 60000;
    // host starts as the raw Ip text and is replaced only when a URL or a "host/database" form is
    // recognised below.
    s.host = ip;

    const QString work = ip.startsWith(QLatin1String("jdbc:"), Qt::CaseInsensitive) ? ip.mid(5) : ip;
    if (startsWithAny(work, {"mysql://", "mariadb://", "postgresql://", "postgres://"})) {
        const QUrl url(work, QUrl::TolerantMode);
        const QString url_host = url.host(QUrl::FullyDecoded);
        // A URL that does not parse or has no host leaves host as the whole Ip text and keeps the
        // Port setting.
        if (url.isValid() && !url_host.isEmpty()) {
            s.host = url_host;
            // QUrl gives -1 for a URL without a port, so the Port setting stays in that case.
            if (url.port() > 0)
                s.port = url.port();
            if (s.database.isEmpty()) {
                QString path = url.path(QUrl::FullyDecoded);
                if (path.startsWith(u'/'))
                    path.remove(0, 1);
                if (!path.isEmpty())
                    s.database = path;
            }
        }
    } else if (!s.host.isEmpty() && s.host.contains(u'/') && !s.host.contains(QLatin1String("://"))) {
        const QStringList parts = s.host.split(u'/', Qt::SkipEmptyParts);
        if (!parts.isEmpty()) {
            const QString first = parts.at(0).trimmed();
            if (s.database.isEmpty() && parts.size() > 1)
                s.database = parts.at(1).trimmed();
            s.host = first;
        }
    }

    if (startsWithAny(work, {"mariadb://"}))
        s.dbType = QStringLiteral("MariaDB");
    else if (startsWithAny(work, {"mysql://"}))
        s.dbType = QStringLiteral("MySQL");
    else if (startsWithAny(work, {"postgresql://", "postgres://"}))
        s.dbType = QStringLiteral("PostgreSQL");
    return s;
}

int SqlConnectionSettings::timeoutSeconds() const
{
    // Whole seconds by truncation, never below 1: 60000 gives 60, 2500 gives 2, and 1999, 500 or 0
    // give 1.
    return timeoutMs > 1999 ? timeoutMs / 1000 : 1;
}

QString sqlDriverForDbType(const QString &db_type, const QStringList &available)
{
    // Leading and trailing spaces and letter case do not matter; each accepted spelling in the
    // checks below maps to one driver.
    const QString type = db_type.trimmed().toLower();
    const bool has_mariadb = available.contains(QLatin1String("QMARIADB"));
    const bool has_mysql = available.contains(QLatin1String("QMYSQL"));
    // MariaDB falls back to QMYSQL when QMARIADB is missing; MySQL uses QMARIADB only when QMYSQL
    // is missing and QMARIADB is present, and with neither it names QMYSQL, whose absence the
    // availability check then reports.
    if (type == u"mariadb" || type == u"maria db")
        return has_mariadb ? QStringLiteral("QMARIADB") : QStringLiteral("QMYSQL");
    if (type == u"mysql")
        return has_mysql || !has_mariadb ? QStringLiteral("QMYSQL") : QStringLiteral("QMARIADB");
    if (type == u"postgresql" || type == u"postgree" || type == u"postgres")
        return QStringLiteral("QPSQL");
    if (type == u"sql server" || type == u"sqlserver")
        return QStringLiteral("QODBC");
    return QString();
}

QString sqlConnectOptions(const QString &driver, int timeout_seconds)
{
    // Each driver has its own option name for the same whole seconds, so 60 gives
    // "connect_timeout=60" for QPSQL and "MYSQL_OPT_CONNECT_TIMEOUT=60" for QMYSQL.
    const QString seconds = QString::number(timeout_seconds);
    if (driver == u"QMYSQL" || driver == u"QMARIADB")
        return QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(seconds);
    if (driver == u"QPSQL")
        return QStringLiteral("connect_timeout=%1").arg(seconds);
    if (driver == u"QODBC")
        return QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(seconds);
    return QString();
}

QString sqlConnectionDiagnostics(const QString &db_type, const QString &driver, const QString &host, int port,
                                 const QString &database, const QString &user, const QString &connect_options,
                                 const QSqlError &error)
{
    // No password parameter exists here, so it cannot reach the line; port is printed as a number
    // even when it is 0.
    QStringList parts{QStringLiteral("dbType=") + orEmptyMark(db_type),
                      QStringLiteral("driver=") + orEmptyMark(driver),
                      QStringLiteral("host=") + orEmptyMark(host),
                      QStringLiteral("port=") + QString::number(port),
                      QStringLiteral("database=") + orEmptyMark(database),
                      QStringLiteral("user=") + orEmptyMark(user)};
    if (!connect_options.isEmpty())
        parts << QStringLiteral("connectOptions=") + connect_options;
    // An invalid QSqlError, as the driver checks pass, adds no error fields.
    if (error.isValid()) {
        if (!error.nativeErrorCode().isEmpty())
            parts << QStringLiteral("nativeCode=") + error.nativeErrorCode();
        parts << QStringLiteral("driverText=") + orEmptyMark(error.driverText())
              << QStringLiteral("databaseText=") + orEmptyMark(error.databaseText())
              << QStringLiteral("text=") + orEmptyMark(error.text());
    }
    return parts.join(u' ');
}

QString sqlOpenFailureText(const QString &db_type, const QString &host, int port, const QString &database,
                           const QString &user, const QSqlError &error)
{
    // The port is an int, so it and the user take separate arg calls after the three texts:
    // PostgreSQL, plant, db1, 5432, ops gives 'Could not connect to the PostgreSQL database
    // "plant" on db1:5432 as "ops"', then the cause and period.
    return withCause(QStringLiteral("Could not connect to the %1 database \"%2\" on %3:%4 as \"%5\"")
                         .arg(db_type, database, host)
                         .arg(port)
                         .arg(user),
                     error);
}

QString sqlLostConnectionText(const QString &db_type, const QString &host, int port, const QString &database,
                              const QSqlError &error)
{
    return withCause(
        QStringLiteral("Lost the connection to the %1 database \"%2\" on %3:%4").arg(db_type, database, host).arg(port),
        error);
}

QString messageWithDetails(const QString &message, const QString &details)
{
    // Details that are blank after trimming return the message unchanged with no period added;
    // otherwise ". " joins the two.
    if (details.trimmed().isEmpty())
        return message;
    return QStringLiteral("%1. %2").arg(message, details);
}

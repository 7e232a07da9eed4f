#include "SqlConnectionLoss.h"

#include <QLatin1String>
#include <algorithm>
#include <iterator>

namespace {

// PostgreSQL's SQLSTATE codes of a session that ended: the whole class 08 (connection
// exception), and the server shutting down or not yet taking connections (57P01 admin
// shutdown, which pg_terminate_backend and a fast stop send; 57P02 crash shutdown; 57P03
// cannot connect now).
bool postgresLost(const QString &code)
{
    return (code.size() == 5 && code.startsWith(QLatin1String("08"))) || code == u"57P01" || code == u"57P02"
        || code == u"57P03";
}

// MySQL's and MariaDB's: the server shutting down (1053), the session killed (MariaDB's
// 1927), and the client library's codes of a server it cannot reach or lost (2002 and 2003
// cannot connect, which MariaDB's library also gives when its reconnect fails inside a
// statement; 2006 gone away, 2013 lost during a query, 2055 lost at a system call).
bool mysqlLost(const QString &code)
{
    static constexpr int kCodes[] = {1053, 1927, 2002, 2003, 2006, 2013, 2055};
    bool number = false;
    const int value = code.toInt(&number);
    return number && std::find(std::cbegin(kCodes), std::cend(kCodes), value) != std::cend(kCodes);
}

// Texts of a broken connection, lower-cased, whatever the driver: MySQL's and MariaDB's
// client library ("MySQL server has gone away", "Lost connection to server during query"),
// and libpq's, whose errors often come without a code.
const char *const kLostPhrases[] = {
    "server has gone away",
    "lost connection",
    "connection is not open",
    "connection closed",
    "not connected",
    "server closed the connection unexpectedly",
    "no connection to the server",
    "terminating connection due to administrator command",
    "could not receive data from server",
    "could not send data to server",
};

} // namespace

bool SqlConnectionLoss::isLost(const QString &driver, const QSqlError &error)
{
    if (!error.isValid())
        return false;
    if (error.type() == QSqlError::ConnectionError)
        return true;
    const QString code = error.nativeErrorCode().trimmed();
    if (driver == u"QPSQL" && postgresLost(code))
        return true;
    if ((driver == u"QMYSQL" || driver == u"QMARIADB") && mysqlLost(code))
        return true;
    const QString text = error.text().toLower();
    for (const char *phrase : kLostPhrases) {
        if (text.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

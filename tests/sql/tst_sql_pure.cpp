// The SQL connection's pure parts: table names of tags, value type words, the connection
// target read from the settings, driver choice, diagnostics, the setting defaults, and a
// lost connection told from a refused statement.
#include <QtTest>

#include <QSqlDatabase>

#include "SqlCommitCheck.h"

// Lets Count and Verdict serve as column types of the data-driven tests below: QTest::addColumn
// and QFETCH carry each cell in a QVariant, which needs a declared meta-type for the type.
Q_DECLARE_METATYPE(SqlCommitCheck::Count)
Q_DECLARE_METATYPE(SqlCommitCheck::Verdict)

#include "SqlConnectionCopy.h"
#include "SqlConnectionLoss.h"
#include "ExportWaitLines.h"
#include "SqlServerWitness.h"
#include "SqlSessionWatchdog.h"
#include "SqlTableAbsence.h"
#include "SqlTryNotes.h"
#include "SqlConnectionSettings.h"
#include "SqlDatabaseClient.h"
#include "SqlNaming.h"
#include "TestSupport.h"

class TestSqlPure : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The verdict on a store whose answer was lost, from the counts of each of its contents:
    // (rows stored before by this connection, rows the store holds, rows the table holds).
    void commitVerdict_data()
    {
        using Verdict = SqlCommitCheck::Verdict;
        QTest::addColumn<QList<SqlCommitCheck::Count>>("counts");
        QTest::addColumn<Verdict>("verdict");
        // c(before, batch, found) gives one content of the store. For example, c(1, 1, 2) has one
        // equal row stored earlier and one row in the store. If the store committed and nobody
        // else wrote, found = before + batch = 2. If it did not commit, found = before = 1.
        const auto c = [](int before, int batch, int found) { return SqlCommitCheck::Count{before, batch, found}; };
        QTest::newRow("one row, there") << QList{c(0, 1, 1)} << Verdict::Stored;
        QTest::newRow("one row, not there") << QList{c(0, 1, 0)} << Verdict::NotStored;
        QTest::newRow("every row there") << QList{c(0, 1, 1), c(0, 2, 2), c(0, 1, 1)} << Verdict::Stored;
        QTest::newRow("none there") << QList{c(0, 1, 0), c(0, 2, 0)} << Verdict::NotStored;
        QTest::newRow("an earlier equal row, store there") << QList{c(1, 1, 2)} << Verdict::Stored;
        QTest::newRow("an earlier equal row, store not there") << QList{c(1, 1, 1)} << Verdict::NotStored;
        // The first content matches a committed store and the second an uncommitted one. The
        // counts contradict each other, so neither outcome may be claimed.
        QTest::newRow("part of a store: another writer") << QList{c(0, 1, 1), c(0, 1, 0)} << Verdict::Unknown;
        // found 1 lies strictly between before 0 and before + batch 2, so it matches neither
        // outcome.
        QTest::newRow("twice in the store, once there") << QList{c(0, 2, 1)} << Verdict::Unknown;
        // found 2 exceeds before + batch = 1, which this store alone cannot produce.
        QTest::newRow("more than the store: another writer") << QList{c(0, 1, 2)} << Verdict::Unknown;
        // found 1 is below before 2, which no outcome of this store can give.
        QTest::newRow("fewer than stored before") << QList{c(2, 1, 1)} << Verdict::Unknown;
        // An empty list proves neither outcome, so the verdict is Unknown rather than Stored by
        // default.
        QTest::newRow("nothing to look for") << QList<SqlCommitCheck::Count>{} << Verdict::Unknown;
    }
    void commitVerdict()
    {
        QFETCH(QList<SqlCommitCheck::Count>, counts);
        QFETCH(SqlCommitCheck::Verdict, verdict);
        // The enum is compared as int, so a failure prints both values as plain numbers.
        QCOMPARE(int(SqlCommitCheck::decide(counts)), int(verdict));
    }

    // Generated stores: contents drawn from a few (so that they repeat), rows of them stored
    // before, the store committed or not, and rows of the same contents from another writer.
    // Without another writer the verdict is the truth; with one it is never the opposite of
    // the truth, unless the other writer wrote exactly the store's rows.
    void commitVerdictGenerated()
    {
        // A fresh seed is drawn on each run and named in every failure message, so a failing round
        // can be replayed by seeding random with it.
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        for (int round = 0; round < 5000; ++round) {
            // The store commits in about half the rounds, and another writer takes part in about
            // one round of three.
            const bool committed = random.bounded(2) == 1;
            const bool other_writer = random.bounded(3) == 0;
            QList<SqlCommitCheck::Count> counts;
            bool others_mirror = true;
            // Each store has one to four contents.
            for (int content = 0, contents = 1 + random.bounded(4); content < contents; ++content) {
                // before is 0 to 2 and batch is 1 to 3. found is filled in below from the outcome.
                SqlCommitCheck::Count count{random.bounded(3), 1 + random.bounded(3), 0};
                // The other writer adds 0 to 2 rows of this content, only in rounds that have one.
                const int others = other_writer ? random.bounded(3) : 0;
                // This stays true only while every content's foreign rows equal its batch. An
                // uncommitted store then shows exactly the counts of a committed one, found =
                // before + batch, so no verdict can be required.
                others_mirror = others_mirror && others == count.batch;
                // For example, before 1, batch 2, committed, with 1 foreign row: found = 1 + 2 + 1
                // = 4.
                count.found = count.before + (committed ? count.batch : 0) + others;
                counts.append(count);
            }
            const SqlCommitCheck::Verdict verdict = SqlCommitCheck::decide(counts);
            const QString where = QStringLiteral("seed %1, round %2").arg(seed).arg(round);
            // With no foreign rows the counts are exact, so the verdict must match the truth.
            if (!other_writer) {
                QVERIFY2(verdict == (committed ? SqlCommitCheck::Verdict::Stored : SqlCommitCheck::Verdict::NotStored),
                         qPrintable(where));
            } else if (committed) {
                // Foreign rows only add to found, so a committed store must never be called
                // NotStored.
                QVERIFY2(verdict != SqlCommitCheck::Verdict::NotStored, qPrintable(where));
            } else if (!others_mirror) {
                // An uncommitted store must not be called Stored, unless the foreign rows mirror
                // the store exactly. That case is left unchecked.
                QVERIFY2(verdict != SqlCommitCheck::Verdict::Stored, qPrintable(where));
            }
        }
    }

    void tableNames_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("expected");
        // This is the expected suffix of a changed name: the first 8 hex digits of the SHA-1 of
        // the trimmed name's UTF-8. The rows below append it after an underscore.
        const auto digest = [](const QString &name) {
            return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
        };
        const QString zhe(1, QChar(0x0416)); // two bytes in UTF-8
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // beyond the basic plane
        QTest::newRow("plain") << "temp_1" << "temp_1";
        QTest::newRow("blanks around trimmed, inner kept") << "  tank level-2 " << "tank level-2";
        // A name that is blank after trimming falls back to a fixed table name, with no digest.
        QTest::newRow("empty") << "   " << "tag_log";
        QTest::newRow("dot kept") << "Tank.Level" << "Tank.Level";
        QTest::newRow("unit in brackets kept") << "température (°C)" << "température (°C)";
        QTest::newRow("SQL punctuation kept") << "a;b--c" << "a;b--c";
        QTest::newRow("quotes kept") << "it's \"x\" `y`" << "it's \"x\" `y`";
        QTest::newRow("catalogue prefix kept") << "pg_pressure" << "pg_pressure";
        QTest::newRow("unicode letters kept") << "Température温度" << "Température温度";
        // The tag's table must never take the statistics table's name, so the reserved name gains
        // the digest suffix.
        QTest::newRow("statistics table name reserved") << "tag_metadata" << "tag_metadata_" + digest("tag_metadata");
        // The reserved name is matched in any case, but the output keeps the tag's case. The
        // digest is taken after trimming, so the leading blank does not enter it.
        QTest::newRow("statistics table name in any case") << " TAG_Metadata" << "TAG_Metadata_" + digest("TAG_Metadata");
        // The NUL becomes '_', and the digest of the original name keeps this table apart from the
        // one for a plain "a_b".
        QTest::newRow("NUL replaced") << QString("a") + QChar(0) + "b" << "a_b_" + digest(QString("a") + QChar(0) + "b");
        // Each of the emoji's two UTF-16 units becomes '_', giving "x__" before the suffix.
        QTest::newRow("beyond the basic plane replaced") << "x" + emoji << "x__" + digest("x" + emoji);
        QTest::newRow("63 plain characters kept") << QString(63, u'a') << QString(63, u'a');
        // 64 bytes exceed the limit. The name is cut to 54 characters, then "_" and 8 digest
        // digits are added: 54 + 1 + 8 = 63 bytes.
        QTest::newRow("64 characters cut") << QString(64, u'x') << QString(54, u'x') + "_bb2fa3ee";
        // 31 letters × 2 bytes = 62 bytes, which fits in 63.
        QTest::newRow("31 two-byte letters kept") << zhe.repeated(31) << zhe.repeated(31);
        // 32 × 2 = 64 bytes is too long. 27 letters = 54 bytes, plus "_" and 8 digits, gives 63
        // bytes. The limit counts UTF-8 bytes, not characters.
        QTest::newRow("32 two-byte letters cut at 54 bytes")
            << zhe.repeated(32) << zhe.repeated(27) + "_" + digest(zhe.repeated(32));
        // The emoji is replaced and the name is cut in one pass. The digest is still taken from
        // the unchanged name, so the replaced character still tells this table apart.
        QTest::newRow("replaced and long cut at 54 bytes")
            << zhe.repeated(40) + emoji << zhe.repeated(27) + "_" + digest(zhe.repeated(40) + emoji);
    }
    void tableNames()
    {
        QFETCH(QString, tag);
        QFETCH(QString, expected);
        QCOMPARE(SqlNaming::tagLogTableName(tag), expected);
    }

    // Names that differ only in what a server refuses or past the byte limit still get
    // tables of their own, each at most 63 bytes and free of NUL and surrogates.
    void refusedNamesStayDistinct()
    {
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        // Each name collides with another one if only replacement, cutting or case folding were
        // applied. Examples are "a_b" against "a\0b", the reserved name in three spellings, and
        // two names alike in their first 60 characters.
        const QStringList names = {"a_b", QString("a") + QChar(0) + "b", "a" + emoji + "b", "tag_metadata",
                                   "TAG_METADATA", "tag_metadata_", QString(60, u'x') + "first",
                                   QString(60, u'x') + "second", emoji.repeated(40)};
        QSet<QString> seen;
        for (const QString &name : names) {
            const QString table = SqlNaming::tagLogTableName(name);
            // 63 bytes is the byte limit that tableNames enforces.
            QVERIFY2(table.toUtf8().size() <= 63, qPrintable(table));
            for (QChar c : table)
                QVERIFY2(!c.isNull() && !c.isSurrogate(), qPrintable(table));
            // Two tags that differ must never share a table.
            QVERIFY2(!seen.contains(table), qPrintable(table));
            seen.insert(table);
        }
    }

    void valueTypes_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("type");
        QTest::newRow("integer") << "42" << "integer";
        QTest::newRow("negative") << "-7" << "integer";
        QTest::newRow("float exponent") << "4.5e3" << "float";
        // The value overflows a 64-bit integer but parses as a double, so it is typed float rather
        // than integer.
        QTest::newRow("beyond 64 bits") << "123456789012345678901" << "float";
        QTest::newRow("boolean upper") << "TRUE" << "boolean";
        QTest::newRow("object") << "{\"a\":1}" << "json_object";
        QTest::newRow("array") << "[1,2]" << "json_array";
        // Only decimal notation counts as numeric, so hex text stays a string.
        QTest::newRow("hex") << "0x1F" << "string";
        QTest::newRow("empty") << "" << "string";
        QTest::newRow("text") << "on" << "string";
        // The NaN and infinity spellings, and values past the double range, are strings. The
        // statistics therefore never receive a non-finite number.
        QTest::newRow("nan") << "nan" << "string";
        QTest::newRow("NaN") << "NaN" << "string";
        QTest::newRow("inf") << "inf" << "string";
        QTest::newRow("-inf") << "-inf" << "string";
        QTest::newRow("beyond the double range") << "1e999" << "string";
    }
    void valueTypes()
    {
        QFETCH(QString, value);
        QFETCH(QString, type);
        QCOMPARE(SqlNaming::detectValueType(value), type);
        double x = 0;
        // valueToDouble succeeds exactly for the integer and float type words. Statistics thus
        // follow the same decision that stores the value_type column.
        QCOMPARE(SqlNaming::valueToDouble(value, &x), type == "integer" || type == "float");
    }

    void qualifiedTableNames_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("expected");
        QTest::newRow("postgres") << "QPSQL" << "public" << "Inverter power" << "\"public\".\"Inverter power\"";
        // An empty schema leaves only the quoted table, with no leading dot.
        QTest::newRow("postgres, no schema") << "QPSQL" << "" << "t" << "\"t\"";
        // Each embedded double quote is doubled in both parts, so a quote cannot end the
        // identifier early.
        QTest::newRow("postgres, quotes doubled") << "QPSQL" << "a\"b" << "c\"d" << "\"a\"\"b\".\"c\"\"d\"";
        QTest::newRow("mariadb") << "QMARIADB" << "plant" << "a`b" << "`plant`.`a``b`";
        // A dot inside the schema stays inside its backticks and is not read as a separator.
        QTest::newRow("mysql") << "QMYSQL" << "pl.ant" << "t" << "`pl.ant`.`t`";
        // Any other driver gets a double-quoted table and drops the schema.
        QTest::newRow("other driver: no schema") << "QODBC" << "dbo" << "t" << "\"t\"";
    }
    void qualifiedTableNames()
    {
        QFETCH(QString, driver);
        QFETCH(QString, schema);
        QFETCH(QString, table);
        QTEST(SqlNaming::qualifiedTableName(driver, schema, table), "expected");
    }

    void senderKeys()
    {
        // The key is split at the first "::" only, so the tag keeps its own "::".
        QCOMPARE(SqlNaming::splitSenderKey("plc::a::b").protocol, QString("plc"));
        QCOMPARE(SqlNaming::splitSenderKey("plc::a::b").tag, QString("a::b"));
        // An empty sender key gives two empty parts. storesValuesInOrder stores such a sender as
        // "" and "".
        QCOMPARE(SqlNaming::splitSenderKey("").protocol, QString());
        QCOMPARE(SqlNaming::splitSenderKey("").tag, QString());
    }

    void targets_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QString>("dbType");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("database");
        // Each row overrides this base, so a row shows which source wins: Port 3306, DbType MySQL
        // and an empty Database.
        const QVariantMap base{{"DbType", "MySQL"}, {"Port", 3306}, {"Database", ""}};
        auto with = [&](const QVariantMap &extra) {
            QVariantMap m = base;
            m.insert(extra);
            return m;
        };
        // "host/db" splits at the slash into host and database.
        QTest::newRow("host/db") << with({{"Ip", "localhost/plant"}}) << "MySQL" << "localhost" << 3306 << "plant";
        // An explicit Database setting beats the database named in the address.
        QTest::newRow("host/db, Database wins") << with({{"Ip", "localhost/plant"}, {"Database", "archive"}})
                                                << "MySQL" << "localhost" << 3306 << "archive";
        QTest::newRow("postgres url") << with({{"Ip", "postgres://u:p@db.local:6543/plant"}}) << "PostgreSQL"
                                      << "db.local" << 6543 << "plant";
        // A "jdbc:" prefix before the scheme is accepted.
        QTest::newRow("jdbc postgres url") << with({{"Ip", "jdbc:postgresql://db.local:6543/plant"}})
                                           << "PostgreSQL" << "db.local" << 6543 << "plant";
        // A URL without a port keeps the Port setting, 3306.
        QTest::newRow("mysql url keeps port") << with({{"Ip", "mysql://db.local/plant"}}) << "MySQL" << "db.local"
                                              << 3306 << "plant";
        // With no host in the URL, the whole Ip text stays as the host and the database stays
        // empty. The scheme still sets the type to MariaDB.
        QTest::newRow("url without host") << with({{"Ip", "mariadb:///plant"}}) << "MariaDB" << "mariadb:///plant"
                                          << 3306 << "";
    }
    void targets()
    {
        QFETCH(QVariantMap, settings);
        const SqlConnectionSettings s = SqlConnectionSettings::fromSettings(settings);
        QTEST(s.dbType, "dbType");
        QTEST(s.host, "host");
        QTEST(s.port, "port");
        QTEST(s.database, "database");
        // The user stays empty in every row, even when the URL carries "u:p@".
        QCOMPARE(s.user, QString());
    }

    void timeouts_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("seconds");
        // Milliseconds are rounded down to seconds with a floor of 1. So 1999 gives 1, 2999 gives
        // 2, and -5 is raised to 1.
        QTest::newRow("1999") << 1999 << 1;
        QTest::newRow("2000") << 2000 << 2;
        QTest::newRow("2999") << 2999 << 2;
        QTest::newRow("60000") << 60000 << 60;
        QTest::newRow("negative") << -5 << 1;
    }
    void timeouts()
    {
        QFETCH(int, ms);
        SqlConnectionSettings s;
        s.timeoutMs = ms;
        QTEST(s.timeoutSeconds(), "seconds");
    }

    void drivers()
    {
        const QStringList both{"QMYSQL", "QMARIADB", "QPSQL"};
        // The type word is trimmed and matched in any case. When both MySQL drivers are present,
        // MariaDB takes QMARIADB.
        QCOMPARE(sqlDriverForDbType(" mariadb ", both), QString("QMARIADB"));
        // Each MySQL-family type falls back to whichever of the two drivers is available.
        QCOMPARE(sqlDriverForDbType("MariaDB", {"QMYSQL"}), QString("QMYSQL"));
        QCOMPARE(sqlDriverForDbType("mysql", {"QMARIADB"}), QString("QMARIADB"));
        // With no driver listed, QMYSQL is still chosen, so the open itself reports the missing
        // plugin.
        QCOMPARE(sqlDriverForDbType("mysql", {}), QString("QMYSQL"));
        // The misspelling "Postgree" is still taken as PostgreSQL.
        QCOMPARE(sqlDriverForDbType("Postgree", both), QString("QPSQL"));
        QCOMPARE(sqlDriverForDbType("SQL Server", both), QString("QODBC"));
        // An unknown type gives no driver. connectFailures then expects "driver=<empty>" and the
        // "Unsupported SQL driver type" error.
        QCOMPARE(sqlDriverForDbType("Oracle", both), QString());
        // Each driver family gets its own key for the connect timeout, in seconds. QSQLITE gets no
        // option at all.
        QCOMPARE(sqlConnectOptions("QMARIADB", 5), QString("MYSQL_OPT_CONNECT_TIMEOUT=5"));
        QCOMPARE(sqlConnectOptions("QPSQL", 5), QString("connect_timeout=5"));
        QCOMPARE(sqlConnectOptions("QODBC", 5), QString("SQL_ATTR_LOGIN_TIMEOUT=5"));
        QCOMPARE(sqlConnectOptions("QSQLITE", 5), QString());
    }

    void diagnostics()
    {
        // Empty fields show as <empty>. An empty connectOptions and a default QSqlError add no
        // fields at all, and no password is taken.
        QCOMPARE(sqlConnectionDiagnostics("Oracle", "", "h", 1, "", "u", "", QSqlError()),
                 QString("dbType=Oracle driver=<empty> host=h port=1 database=<empty> user=u"));
        const QSqlError error("drv", "", QSqlError::ConnectionError, "1045");
        // The error adds its native code, both texts and the combined text. The combined text is
        // "drv" because the database text is empty.
        QCOMPARE(sqlConnectionDiagnostics("MySQL", "QMYSQL", "h", 3306, "d", "u", "o=1", error),
                 QString("dbType=MySQL driver=QMYSQL host=h port=3306 database=d user=u connectOptions=o=1 "
                         "nativeCode=1045 driverText=drv databaseText=<empty> text=drv"));
        // The user's sentence names the target and the server's text once.
        const QSqlError refused("QMYSQL: Unable to connect", "Can't connect to server on '127.0.0.1' (111)\n",
                                QSqlError::ConnectionError, "2002");
        // The server's text appears once, with its trailing newline dropped and one closing
        // period. The driver's generic "Unable to connect" is left out.
        QCOMPARE(sqlOpenFailureText("MariaDB", "127.0.0.1", 3306, "plant", "reader", refused),
                 QString("Could not connect to the MariaDB database \"plant\" on 127.0.0.1:3306 as \"reader\": "
                         "Can't connect to server on '127.0.0.1' (111)."));
        // With an empty database text, the driver text stands in for it.
        QCOMPARE(sqlOpenFailureText("PostgreSQL", "db", 5432, "d", "u", error),
                 QString("Could not connect to the PostgreSQL database \"d\" on db:5432 as \"u\": drv."));
        // With no error, the sentence ends right after the user.
        QCOMPARE(sqlOpenFailureText("PostgreSQL", "db", 5432, "d", "u", QSqlError()),
                 QString("Could not connect to the PostgreSQL database \"d\" on db:5432 as \"u\"."));
        const QSqlError ended("Unable to get result",
                              "FATAL:  terminating connection due to administrator command\n",
                              QSqlError::StatementError, "57P01");
        // The blank run after "FATAL:" collapses to one space and the newline is dropped.
        QCOMPARE(sqlLostConnectionText("PostgreSQL", "db", 5432, "d", ended),
                 QString("Lost the connection to the PostgreSQL database \"d\" on db:5432: FATAL: terminating "
                         "connection due to administrator command."));
        // Blank details add nothing. Otherwise message and details are joined with ". ".
        QCOMPARE(messageWithDetails("Failed", "  "), QString("Failed"));
        QCOMPARE(messageWithDetails("Failed", "x=1"), QString("Failed. x=1"));
    }

    // What the drivers say when the server is gone, in codes and in texts, against what they
    // say when a statement is refused. Codes count for their own driver only.
    void connectionLoss_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("lost");
        // The error types are held as int, so they fit the int column and cast back in
        // connectionLoss.
        const int statement = QSqlError::StatementError;
        const int connection = QSqlError::ConnectionError;
        // PostgreSQL: a fast stop and pg_terminate_backend end the session with 57P01;
        // libpq's own errors of a broken socket come without a code.
        QTest::newRow("postgres, session ended by the server") << "QPSQL" << statement << "57P01" << "" << true;
        // 57P02 and 57P03 belong with 57P01: the server itself ended or refused the session.
        QTest::newRow("postgres, crash shutdown") << "QPSQL" << statement << "57P02" << "" << true;
        QTest::newRow("postgres, starting up") << "QPSQL" << statement << "57P03" << "" << true;
        // Codes of class 08 mark a broken connection.
        QTest::newRow("postgres, connection exception class") << "QPSQL" << statement << "08006" << "" << true;
        // libpq's socket errors come without a code, so only their text reveals the loss.
        QTest::newRow("postgres, socket closed, no code")
            << "QPSQL" << statement << ""
            << "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally"
            << true;
        QTest::newRow("postgres, no connection, no code")
            << "QPSQL" << statement << "" << "no connection to the server" << true;
        QTest::newRow("postgres, receive failed") << "QPSQL" << statement << ""
                                                  << "could not receive data from server: Connection reset by peer"
                                                  << true;
        QTest::newRow("postgres, send failed") << "QPSQL" << statement << ""
                                               << "could not send data to server: Broken pipe" << true;
        QTest::newRow("postgres, check violation") << "QPSQL" << statement << "23514"
                                                   << "new row violates check constraint" << false;
        QTest::newRow("postgres, missing table") << "QPSQL" << statement << "42P01"
                                                 << "relation \"x\" does not exist" << false;
        // A lock timeout, a constraint or a cancelled statement is a refusal. The session is still
        // alive, so it must not trigger a reconnect.
        QTest::newRow("postgres, lock not available") << "QPSQL" << statement << "55P03" << "" << false;
        QTest::newRow("postgres, statement cancelled") << "QPSQL" << statement << "57014"
                                                       << "canceling statement due to statement timeout" << false;
        // A four-character "0800" must not count as class 08.
        QTest::newRow("postgres, code of another class starting 08") << "QPSQL" << statement << "0800" << "" << false;
        // MySQL and MariaDB: the server's codes below 2000, the client library's from 2000.
        QTest::newRow("mariadb, server gone") << "QMYSQL" << statement << "2006" << "MySQL server has gone away"
                                              << true;
        QTest::newRow("mariadb, lost during a query") << "QMARIADB" << statement << "2013" << "" << true;
        QTest::newRow("mariadb, lost at a system call") << "QMYSQL" << statement << "2055" << "" << true;
        QTest::newRow("mariadb, no TCP connection") << "QMYSQL" << statement << "2003" << "" << true;
        QTest::newRow("mariadb, reconnect within a statement failed") << "QMYSQL" << statement << "2002" << "" << true;
        QTest::newRow("mariadb, session killed") << "QMYSQL" << statement << "1927" << "Connection was killed"
                                                 << true;
        // Server codes 1927 and 1053 also end the session, although they lie below 2000.
        QTest::newRow("mariadb, server shutting down") << "QMARIADB" << statement << "1053" << "" << true;
        QTest::newRow("mariadb, duplicate key") << "QMYSQL" << statement << "1062" << "Duplicate entry" << false;
        QTest::newRow("mariadb, value too long") << "QMYSQL" << statement << "1406" << "Data too long" << false;
        // A lock wait timeout and an interrupted query leave the session usable.
        QTest::newRow("mariadb, lock wait timeout") << "QMYSQL" << statement << "1205" << "" << false;
        QTest::newRow("mariadb, query interrupted") << "QMYSQL" << statement << "1317" << "" << false;
        // A code counts only under its own driver. 2006 means nothing to PostgreSQL, and 57P01
        // nothing to MySQL.
        QTest::newRow("mariadb code under postgres") << "QPSQL" << statement << "2006" << "" << false;
        QTest::newRow("postgres code under mariadb") << "QMYSQL" << statement << "57P01" << "" << false;
        // Whatever the driver: a failed open or a handle that is not open, and the texts.
        QTest::newRow("open failed") << "QPSQL" << connection << "" << "Connection refused" << true;
        QTest::newRow("handle not open, other driver") << "QODBC" << connection << "" << "" << true;
        // Loss texts are recognised under any driver, including one with no code list.
        QTest::newRow("lost connection text, other driver")
            << "QODBC" << statement << "" << "Lost connection to MySQL server during query" << true;
        QTest::newRow("gone away text, no code") << "QMYSQL" << statement << "" << "MySQL server has gone away" << true;
        QTest::newRow("ended session text, no code")
            << "QPSQL" << statement << "" << "FATAL:  terminating connection due to administrator command" << true;
        QTest::newRow("connection not open text") << "QODBC" << statement << "" << "Connection is not open" << true;
        QTest::newRow("connection closed text") << "QODBC" << statement << "" << "Connection closed by peer" << true;
        QTest::newRow("not connected text") << "QODBC" << statement << "" << "Not connected" << true;
        QTest::newRow("refusal, other driver") << "QODBC" << statement << "23000" << "Violation of UNIQUE KEY"
                                               << false;
        // NoError is never a loss, even with a text that would otherwise match.
        QTest::newRow("no error") << "QPSQL" << int(QSqlError::NoError) << "" << "lost connection" << false;
    }
    void connectionLoss()
    {
        QFETCH(QString, driver);
        QFETCH(int, type);
        QFETCH(QString, code);
        QFETCH(QString, text);
        QFETCH(bool, lost);
        // The text goes in the database-text slot, and the driver text stays empty.
        QCOMPARE(SqlConnectionLoss::isLost(driver, QSqlError("", text, QSqlError::ErrorType(type), code)), lost);
    }

    // A connection added from a copy of another's settings has every one of them, and the
    // first connection stays as it was.
    void connectionCopy()
    {
        {
            QSqlDatabase source = QSqlDatabase::addDatabase("QPSQL", "copy_source");
            source.setHostName("db.plant.example");
            source.setPort(6432);
            source.setDatabaseName("history");
            source.setUserName("writer");
            source.setPassword("pw-copy");
            source.setConnectOptions("connect_timeout=7");
            // The copy is added under a new name and not opened, so it does not open a second
            // session by itself.
            SqlConnectionCopy::of(source).add("copy_target");
            const QSqlDatabase target = QSqlDatabase::database("copy_target", false);
            QCOMPARE(target.driverName(), QString("QPSQL"));
            QCOMPARE(target.hostName(), source.hostName());
            QCOMPARE(target.port(), 6432);
            QCOMPARE(target.databaseName(), source.databaseName());
            QCOMPARE(target.userName(), source.userName());
            QCOMPARE(target.password(), source.password());
            QCOMPARE(target.connectOptions(), source.connectOptions());
            QVERIFY(!target.isOpen());
            QCOMPARE(QSqlDatabase::database("copy_source", false).hostName(), QString("db.plant.example"));
        }
        QSqlDatabase::removeDatabase("copy_target");
        QSqlDatabase::removeDatabase("copy_source");
    }

    // What a try's statements met, note by note: a lock wait is remembered, the first loss
    // is kept, a loss marks the commit only while one is under way, and a loss tells the
    // watchdog that the session's socket is gone. A step is a native code, "@commit" when the
    // statement commits.
    void tryNotes_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("lockWait");
        QTest::addColumn<QString>("lostCode");
        QTest::addColumn<bool>("atCommit");
        QTest::newRow("postgres lock wait, then a refusal")
            << "QPSQL" << QStringList{"55P03", "23514@commit"} << true << "" << false;
        QTest::newRow("postgres loss, then another at the commit")
            << "QPSQL" << QStringList{"57P01", "08006@commit"} << false << "57P01" << true;
        QTest::newRow("postgres loss before the commit only") << "QPSQL" << QStringList{"57P01"} << false << "57P01"
                                                              << false;
        QTest::newRow("mariadb loss at the commit") << "QMARIADB" << QStringList{"2013@commit"} << false << "2013"
                                                    << true;
        QTest::newRow("mariadb loss at the commit, then another outside it")
            << "QMARIADB" << QStringList{"2013@commit", "2006"} << false << "2013" << true;
        QTest::newRow("mysql refusal at the commit") << "QMYSQL" << QStringList{"1062@commit"} << false << ""
                                                     << false;
        QTest::newRow("mysql lock wait at the commit, then a loss")
            << "QMYSQL" << QStringList{"1205@commit", "2006"} << true << "2006" << false;
        QTest::newRow("codes of the other driver") << "QPSQL" << QStringList{"1205", "2013@commit"} << false << ""
                                                   << false;
        QTest::newRow("no failure") << "QMYSQL" << QStringList{} << false << "" << false;
    }
    void tryNotes()
    {
        QFETCH(QString, driver);
        QFETCH(QStringList, steps);
        QFETCH(bool, lockWait);
        QFETCH(QString, lostCode);
        QFETCH(bool, atCommit);
        SqlSessionWatchdog watchdog;
        SqlTryNotes notes(watchdog, driver);
        for (const QString &step : std::as_const(steps)) {
            // committing is true only around a step marked "@commit", so a loss at another step
            // never marks the commit.
            notes.committing = step.endsWith("@commit");
            // The part before '@' is the native code that the notes judge under this driver.
            notes.noteSql("Failed", QSqlError("", "text", QSqlError::StatementError, step.section('@', 0, 0)),
                          "table=t");
            notes.committing = false;
        }
        QCOMPARE(notes.lockWaitExpired, lockWait);
        // lostBy keeps the first loss. In "57P01", "08006@commit" it keeps 57P01, yet lostAtCommit
        // is still set, because the later loss came during the commit.
        QCOMPARE(notes.lostBy.isValid(), !lostCode.isEmpty());
        QCOMPARE(notes.lostBy.nativeErrorCode(), lostCode);
        QCOMPARE(notes.lostAtCommit, atCommit);
        QCOMPARE(watchdog.serverClosed(), !lostCode.isEmpty());
        // Every failed step is counted, lock waits and losses included.
        QCOMPARE(notes.failureCount(), steps.size());
        if (!steps.isEmpty()) {
            // keepFailures(1) keeps only the earliest failure. takeFailures hands it over and
            // leaves the count at zero.
            notes.keepFailures(1);
            const QList<SqlTryNotes::Failure> failures = notes.takeFailures();
            QCOMPARE(failures.size(), 1);
            QCOMPARE(failures.first().code, steps.first().section('@', 0, 0));
            // The call's details are followed by "error=" and the error's text.
            QCOMPARE(failures.first().details, QStringLiteral("table=t error=text"));
            QCOMPARE(notes.failureCount(), 0);
        }
    }

    // Only the server's own code of an undefined table proves a table absent: not its text,
    // not a code of another driver, not a refusal, not a broken connection.
    void tableAbsence_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("absent");
        const int statement = QSqlError::StatementError;
        QTest::newRow("postgres, undefined table") << "QPSQL" << statement << "42P01" << true;
        // Blanks around the code are ignored.
        QTest::newRow("postgres, undefined table with blanks") << "QPSQL" << statement << " 42P01 " << true;
        QTest::newRow("postgres, no privilege") << "QPSQL" << statement << "42501" << false;
        QTest::newRow("postgres, undefined schema") << "QPSQL" << statement << "3F000" << false;
        QTest::newRow("postgres, duplicate table") << "QPSQL" << statement << "42P07" << false;
        QTest::newRow("postgres, undefined column") << "QPSQL" << statement << "42703" << false;
        QTest::newRow("postgres, session ended") << "QPSQL" << statement << "57P01" << false;
        QTest::newRow("postgres, no code") << "QPSQL" << statement << "" << false;
        // Only a StatementError counts. The same code under ConnectionError or NoError proves
        // nothing.
        QTest::newRow("postgres code, as a connection error") << "QPSQL" << int(QSqlError::ConnectionError) << "42P01"
                                                              << false;
        QTest::newRow("postgres code, no error type") << "QPSQL" << int(QSqlError::NoError) << "42P01" << false;
        QTest::newRow("mysql, no such table") << "QMYSQL" << statement << "1146" << true;
        QTest::newRow("mariadb, no such table") << "QMARIADB" << statement << "1146" << true;
        QTest::newRow("mariadb, table access denied") << "QMYSQL" << statement << "1142" << false;
        QTest::newRow("mariadb, unknown column") << "QMYSQL" << statement << "1054" << false;
        QTest::newRow("mariadb, lost during a query") << "QMYSQL" << statement << "2013" << false;
        QTest::newRow("odbc, base table not found") << "QODBC" << statement << "42S02" << true;
        QTest::newRow("odbc, SQL Server's invalid object name") << "QODBC" << statement << "208" << true;
        // ODBC may report several codes separated by ';'. Any one of them may prove absence.
        QTest::newRow("odbc, among other codes") << "QODBC" << statement << "01000;42S02" << true;
        QTest::newRow("odbc, column not found") << "QODBC" << statement << "42S22" << false;
        // A code must match in full, so "2080" does not count as 208.
        QTest::newRow("odbc, a code that holds 208") << "QODBC" << statement << "2080" << false;
        QTest::newRow("postgres code under mariadb") << "QMYSQL" << statement << "42P01" << false;
        QTest::newRow("mariadb code under postgres") << "QPSQL" << statement << "1146" << false;
        QTest::newRow("odbc code under postgres") << "QPSQL" << statement << "42S02" << false;
        // Drivers without a known code list never prove absence.
        QTest::newRow("another driver") << "QSQLITE" << statement << "1146" << false;
    }
    void tableAbsence()
    {
        QFETCH(QString, driver);
        QFETCH(int, type);
        QFETCH(QString, code);
        QFETCH(bool, absent);
        // The text always claims the table is missing, so only driver, type and code decide each
        // row.
        const QSqlError error("", "relation \"x\" does not exist", QSqlError::ErrorType(type), code);
        QCOMPARE(SqlTableAbsence::proven(driver, error), absent);
    }

    // Defaults are inserted only where a key is missing; the type and icon are fixed.
    // What the server's activity view says of a watched session: it works on the statement
    // (waiting for another session's lock included), or gives no word (idle, waiting for its
    // client, writing to it, gone).
    void witnessWords_data()
    {
        using State = SqlServerWitness::State;
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QVariantList>("row");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<qint64>("runningMs");
        QTest::addColumn<QString>("said");
        // A PostgreSQL row holds state, wait-event type, wait event and running milliseconds. A
        // null running time becomes 0, as in the idle row.
        QTest::newRow("PG computing") << "QPSQL" << QVariantList{"active", QVariant(), QVariant(), 41000}
                                      << int(State::Working) << "active" << qint64(41000)
                                      << "the server works on it (active)";
        // IO and Timeout waits, including a sleep, still count as the server working on the
        // statement.
        QTest::newRow("PG reading its table") << "QPSQL" << QVariantList{"active", "IO", "DataFileRead", 5}
                                              << int(State::Working) << "IO: DataFileRead" << qint64(5)
                                              << "the server works on it (IO: DataFileRead)";
        QTest::newRow("PG sleeping") << "QPSQL" << QVariantList{"active", "Timeout", "PgSleep", 20000}
                                     << int(State::Working) << "Timeout: PgSleep" << qint64(20000)
                                     << "the server works on it (Timeout: PgSleep)";
        // A wait-event type of Lock is told apart as waiting for another session's lock.
        QTest::newRow("PG waiting for a lock") << "QPSQL" << QVariantList{"active", "Lock", "relation", 7000}
                                               << int(State::WaitingForLock) << "Lock: relation" << qint64(7000)
                                               << "the server keeps it waiting for another session's lock (Lock: relation)";
        // An active session waiting on its client counts as not working.
        QTest::newRow("PG writing to its client") << "QPSQL" << QVariantList{"active", "Client", "ClientWrite", 9000}
                                                  << int(State::NotWorking) << "Client: ClientWrite" << qint64(9000)
                                                  << "the server does not work on it (Client: ClientWrite)";
        QTest::newRow("PG idle") << "QPSQL" << QVariantList{"idle", "Client", "ClientRead", QVariant()}
                                 << int(State::NotWorking) << "Client: ClientRead" << qint64(0)
                                 << "the server does not work on it (Client: ClientRead)";
        QTest::newRow("PG idle in a transaction") << "QPSQL" << QVariantList{"idle in transaction", QVariant(), QVariant(), 3}
                                                  << int(State::NotWorking) << "idle in transaction" << qint64(3)
                                                  << "the server does not work on it (idle in transaction)";
        // A commit held for a standby counts as working but gets its own sentence.
        QTest::newRow("PG commit held for a synchronous standby")
            << "QPSQL" << QVariantList{"active", "IPC", "SyncRep", 40000} << int(State::Working) << "IPC: SyncRep"
            << qint64(40000) << "the server holds its commit until a standby confirms it (IPC: SyncRep)";
        // An empty row means the server has no such session.
        QTest::newRow("PG no such session") << "QPSQL" << QVariantList() << int(State::Gone) << "" << qint64(0)
        << "the server has no such session";
        // A MariaDB row holds command, state and running seconds, turned into milliseconds: 41
        // becomes 41000.
        QTest::newRow("MariaDB sorting") << "QMYSQL" << QVariantList{"Query", "Creating sort index", 41}
                                         << int(State::Working) << "Query: Creating sort index" << qint64(41000)
                                         << "the server works on it (Query: Creating sort index)";
        QTest::newRow("MariaDB prepared, sleeping") << "QMARIADB" << QVariantList{"Execute", "User sleep", 20}
                                                    << int(State::Working) << "Execute: User sleep" << qint64(20000)
                                                    << "the server works on it (Execute: User sleep)";
        // Lock-wait states are recognised by their text under both MySQL drivers.
        QTest::newRow("MariaDB waiting for a lock")
            << "QMYSQL" << QVariantList{"Query", "Waiting for table metadata lock", 7} << int(State::WaitingForLock)
            << "Query: Waiting for table metadata lock" << qint64(7000)
            << "the server keeps it waiting for another session's lock (Query: Waiting for table metadata lock)";
        QTest::newRow("MySQL waiting for a table lock") << "QMYSQL" << QVariantList{"Query", "Locked", 3}
                                                       << int(State::WaitingForLock) << "Query: Locked" << qint64(3000)
                                                       << "the server keeps it waiting for another session's lock "
                                                          "(Query: Locked)";
        QTest::newRow("MariaDB commit held for a semi-synchronous replica")
            << "QMYSQL" << QVariantList{"Query", "Waiting for semi-sync ACK from slave", 40} << int(State::Working)
            << "Query: Waiting for semi-sync ACK from slave" << qint64(40000)
            << "the server holds its commit until a standby confirms it (Query: Waiting for semi-sync ACK from slave)";
        // Writing or sending to the client counts as not working.
        QTest::newRow("MariaDB writing to its client") << "QMYSQL" << QVariantList{"Query", "Writing to net", 9}
                                                       << int(State::NotWorking) << "Query: Writing to net" << qint64(9000)
                                                       << "the server does not work on it (Query: Writing to net)";
        QTest::newRow("MySQL sending to its client") << "QMYSQL" << QVariantList{"Query", "Sending to client", 9}
                                                     << int(State::NotWorking) << "Query: Sending to client"
                                                     << qint64(9000)
                                                     << "the server does not work on it (Query: Sending to client)";
        // An empty state leaves only the command as the detail.
        QTest::newRow("MariaDB idle") << "QMYSQL" << QVariantList{"Sleep", "", 30} << int(State::NotWorking) << "Sleep"
                                      << qint64(30000) << "the server does not work on it (Sleep)";
        QTest::newRow("MariaDB no such session") << "QMYSQL" << QVariantList() << int(State::Gone) << "" << qint64(0)
        << "the server has no such session";
        QTest::newRow("ODBC is not asked") << "QODBC" << QVariantList{"active"} << int(State::Gone) << "" << qint64(0)
        << "the server has no such session";
    }
    void witnessWords()
    {
        QFETCH(QString, driver);
        QFETCH(QVariantList, row);
        QFETCH(int, state);
        QFETCH(QString, detail);
        QFETCH(qint64, runningMs);
        QFETCH(QString, said);
        const SqlServerWitness::Word word = SqlServerWitness::wordOf(driver, row);
        QCOMPARE(int(word.state), state);
        QCOMPARE(word.detail, detail);
        QCOMPARE(word.runningMs, runningMs);
        QCOMPARE(SqlServerWitness::describe(word), said);
        // works() is true for Working and WaitingForLock only.
        const bool works = state == int(SqlServerWitness::State::Working)
            || state == int(SqlServerWitness::State::WaitingForLock);
        QCOMPARE(SqlServerWitness::works(word), works);
        // The question text is empty exactly where applies() is false.
        QCOMPARE(SqlServerWitness::question(driver).isEmpty(), !SqlServerWitness::applies(driver));
    }

    // A line when the tag or what the server says of it changes, and one a minute while it
    // stays.
    void exportWaitLines()
    {
        using State = SqlServerWitness::State;
        // 5400 ms is shown as "5 s", rounded down to whole seconds.
        const SqlServerWitness::Word working{State::Working, "Timeout: PgSleep", 5400};
        const SqlServerWitness::Word locked{State::WaitingForLock, "Lock: relation", 9000};
        ExportWaitLines lines;
        // Before any tag is set, the place is named "the export's start".
        QCOMPARE(lines.lineFor(working, 0), QString("Waiting for the server at the export's start: the statement has "
                                                    "run 5 s; the server works on it (Timeout: PgSleep)."));
        lines.setTag("A", "A_table");
        // A new tag prints at once, even one second later.
        QCOMPARE(lines.lineFor(working, 1000), QString("Waiting for the server at tag=A table=A_table: the statement "
                                                       "has run 5 s; the server works on it (Timeout: PgSleep)."));
        // The same word at the same tag stays silent until kRepeatMs has passed since the last
        // line.
        QCOMPARE(lines.lineFor(working, 1000 + ExportWaitLines::kRepeatMs - 1), QString());
        QVERIFY(!lines.lineFor(working, 1000 + ExportWaitLines::kRepeatMs).isEmpty());
        // A change of state prints at once. The same call repeated at the same moment then returns
        // nothing.
        QVERIFY(!lines.lineFor(locked, 1000 + ExportWaitLines::kRepeatMs).isEmpty());
        QCOMPARE(lines.lineFor(locked, 1000 + ExportWaitLines::kRepeatMs), QString());
        lines.setTag("B", "B_table");
        // A change of tag prints at once, even with the word unchanged.
        QVERIFY(lines.lineFor(locked, 1000 + ExportWaitLines::kRepeatMs).startsWith("Waiting for the server at tag=B "));
    }

    void settingDefaults()
    {
        ProtocolData data;
        data.name = "db";
        // Values the caller set must survive the filling in of defaults.
        data.SetCustomValue("Port", 3306);
        data.SetCustomValue("AiReportLanguage", "Spanish");
        // The factory is looked up by the type number 10 that the other tests create.
        const auto factory = ProtocolIf::Factories().value(10);
        QVERIFY(factory);
        std::unique_ptr<ProtocolIf> client(factory(data, nullptr));
        const ProtocolData props = TestSupport::await(client->GetProperties());
        QCOMPARE(props.type, ProtocolType(10));
        QCOMPARE(props.icon, QString("qrc:/images/images/sql_database.png"));
        QCOMPARE(props.customData.value("Port").toInt(), 3306);
        QCOMPARE(props.customData.value("AiReportLanguage").toString(), QString("Spanish"));
        // With no DbType given, it defaults to PostgreSQL, and Timeout defaults to 60000 ms.
        QCOMPARE(props.customData.value("DbType").toString(), QString("PostgreSQL"));
        QCOMPARE(props.customData.value("Timeout").toInt(), 60000);
        int ai_keys = 0;
        for (const QString &key : props.customData.keys())
            ai_keys += key.startsWith("Ai") ? 1 : 0;
        // Exactly 34 "Ai" keys are expected, counting the AiReportLanguage set above.
        QCOMPARE(ai_keys, 34);

        ProtocolData bare;
        bare.name = "db";
        std::unique_ptr<ProtocolIf> other(factory(bare, nullptr));
        // With no Port given, 5432 is filled in to go with the PostgreSQL default. The 3306 set
        // above was kept instead.
        QCOMPARE(TestSupport::await(other->GetProperties()).customData.value("Port").toInt(), 5432);
        // Each client gets its own QSqlDatabase connection name, so two clients never share a
        // session.
        QVERIFY(static_cast<SqlDatabaseClient *>(client.get())->sqlConnectionName()
                != static_cast<SqlDatabaseClient *>(other.get())->sqlConnectionName());
    }
};

QTEST_GUILESS_MAIN(TestSqlPure)
#include "tst_sql_pure.moc"

// Line format, level and folder naming of the event log: pure functions, table-tested.
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "LogEvent.h"
#include "LogTestFiles.h"
#include "LogWriterWorker.h"

namespace {

const QDateTime kStamp(QDate(2025, 3, 1), QTime(10, 15, 2, 123));
const QString kHead = QStringLiteral("[2025-03-01 10:15:02.123] [protocol name PLC1] [type=MODBUS_TCP_CLIENT]");

LogEvent makeEvent(LogEventType type)
{
    LogEvent event;
    event.type = int(type);
    event.timestamp = kStamp;
    event.protocol = QStringLiteral("PLC1");
    event.protocolType = QStringLiteral("MODBUS_TCP_CLIENT");
    return event;
}

LogEvent tagEvent(const QString &tag, const QString &value)
{
    LogEvent event = makeEvent(LogEventType::TagValue);
    event.tag = tag;
    event.value = value;
    return event;
}

LogEvent statusEvent(const QString &status)
{
    LogEvent event = makeEvent(LogEventType::Status);
    event.status = status;
    return event;
}

LogEvent errorEvent(const QString &message, const QString &code = QString(), const QString &details = QString())
{
    LogEvent event = makeEvent(LogEventType::Error);
    event.message = message;
    event.code = code;
    event.details = details;
    return event;
}

} // namespace

class TestLogFormat : public QObject
{
    Q_OBJECT

private slots:
    void formatLogLine_data()
    {
        QTest::addColumn<LogEvent>("event");
        QTest::addColumn<QString>("expected");

        QTest::newRow("tag value") << tagEvent("Temp", "21.5") << kHead + " [LEVEL=INFO] [TAG=Temp] value=21.5";
        QTest::newRow("tag value empty") << tagEvent("Temp", "") << kHead + " [LEVEL=INFO] [TAG=Temp] value=";
        LogEvent tagWithErrorFields = tagEvent("Temp", "1");
        tagWithErrorFields.message = "m";
        tagWithErrorFields.code = "c";
        tagWithErrorFields.details = "d";
        QTest::newRow("tag ignores error fields") << tagWithErrorFields << kHead + " [LEVEL=INFO] [TAG=Temp] value=1";

        QTest::newRow("status connected") << statusEvent("Connected") << kHead + " [LEVEL=INFO] status=Connected";
        QTest::newRow("status Error") << statusEvent("Error") << kHead + " [LEVEL=ERROR] status=Error";
        QTest::newRow("status error") << statusEvent("error") << kHead + " [LEVEL=ERROR] status=error";
        QTest::newRow("status ERROR") << statusEvent("ERROR") << kHead + " [LEVEL=ERROR] status=ERROR";
        QTest::newRow("status with error detail is info")
            << statusEvent("Error: timeout") << kHead + " [LEVEL=INFO] status=Error: timeout";

        QTest::newRow("error code and details")
            << errorEvent("Read failed", "5", "Timeout") << kHead + " [LEVEL=ERROR] [ERROR] Read failed (code=5 details=Timeout)";
        QTest::newRow("error code only") << errorEvent("Read failed", "7") << kHead + " [LEVEL=ERROR] [ERROR] Read failed (code=7)";
        QTest::newRow("error details only")
            << errorEvent("Read failed", "", "Timeout") << kHead + " [LEVEL=ERROR] [ERROR] Read failed (details=Timeout)";
        QTest::newRow("error message only") << errorEvent("Read failed") << kHead + " [LEVEL=ERROR] [ERROR] Read failed";
        QTest::newRow("error empty message") << errorEvent("") << kHead + " [LEVEL=ERROR] [ERROR] ";
        LogEvent notice = errorEvent("Reading paused", "", "behind");
        notice.type = int(LogEventType::Notice);
        QTest::newRow("notice") << notice << kHead + " [LEVEL=INFO] [INFO] Reading paused (details=behind)";

        LogEvent unknown = makeEvent(LogEventType::Error);
        unknown.type = 7;
        unknown.message = "ignored";
        QTest::newRow("unknown type has no suffix") << unknown << kHead + " [LEVEL=INFO]";

        LogEvent placeholders = errorEvent("%1 %2", "%3", "%4");
        placeholders.protocol = "%2%3";
        placeholders.protocolType = "%1";
        QTest::newRow("placeholders inside values stay")
            << placeholders
            << "[2025-03-01 10:15:02.123] [protocol name %2%3] [type=%1] [LEVEL=ERROR] [ERROR] %1 %2 (code=%3 details=%4)";

        QTest::newRow("non-ASCII kept") << tagEvent("Temperatura", "ação 21 °C")
                                        << kHead + " [LEVEL=INFO] [TAG=Temperatura] value=ação 21 °C";

        // A field can never end the line early, so its text can never pose as an entry.
        QTest::newRow("line feed in value escaped")
            << tagEvent("Temp", "1\n[2025-03-01 10:15:03.000] [protocol name PLC1] [type=X] [LEVEL=ERROR] [ERROR] forged")
            << kHead + " [LEVEL=INFO] [TAG=Temp] value=1\\n[2025-03-01 10:15:03.000] [protocol name PLC1] [type=X] [LEVEL=ERROR] [ERROR] forged";
        QTest::newRow("CR LF and backslash escaped")
            << errorEvent("C:\\logs\r\nnext", "a\\r", "\n")
            << kHead + " [LEVEL=ERROR] [ERROR] C:\\\\logs\\r\\nnext (code=a\\\\r details=\\n)";
        LogEvent everyField = tagEvent("t\rg", "v");
        everyField.protocol = "P\nQ";
        everyField.protocolType = "T\\";
        QTest::newRow("every field escaped")
            << everyField << "[2025-03-01 10:15:02.123] [protocol name P\\nQ] [type=T\\\\] [LEVEL=INFO] [TAG=t\\rg] value=v";
        LogEvent statusBreak = statusEvent("Error\n");
        QTest::newRow("status with line feed escaped and not an error")
            << statusBreak << kHead + " [LEVEL=INFO] status=Error\\n";
    }

    // Control characters never reach the file raw: a NUL from a peer, a terminal escape or
    // a Unicode line separator; printable text, non-ASCII letters included, stays as it is.
    void limitLogValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("logged");
        const QString limit(kMaxLoggedValueChars, u'a');
        QTest::newRow("short") << "21.5" << "21.5";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("at the limit") << limit << limit;
        QTest::newRow("one past") << limit + u'b' << limit + " [cut: 4097 bytes in all]";
        // The size is the UTF-8 one: two bytes for each ç, four for the emoji.
        QTest::newRow("non-ASCII size") << limit + QStringLiteral("çç\U0001F600")
                                        << limit + " [cut: 4104 bytes in all]";
        // A surrogate pair across the limit is kept whole out of the text.
        const QString split = QString(kMaxLoggedValueChars - 1, u'a') + QStringLiteral("\U0001F600");
        QTest::newRow("pair at the limit")
            << split + u'z' << QString(kMaxLoggedValueChars - 1, u'a') + " [cut: 4100 bytes in all]";
    }
    void limitLogValue()
    {
        QFETCH(QString, value);
        QTEST(::limitLogValue(value), "logged");
    }

    void escapeLogField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "V1 ação °C" << "V1 ação °C";
        QTest::newRow("NUL") << QString("V1 a") + QChar(0) + "b" << "V1 a\\x00b";
        QTest::newRow("tab") << "a\tb" << "a\\tb";
        QTest::newRow("CR LF backslash") << "a\r\n\\" << "a\\r\\n\\\\";
        QTest::newRow("terminal escape") << "\x1b[31mred" << "\\x1b[31mred";
        QTest::newRow("DEL and C1") << QString("x") + QChar(0x7f) + QChar(0x85) << "x\\x7f\\x85";
        QTest::newRow("unicode separators") << QString("a") + QChar(0x2028) + QChar(0x2029) << "a\\u2028\\u2029";
        QTest::newRow("escape text stays readable") << "\\x00" << "\\\\x00";
    }
    void escapeLogField()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(::escapeLogField(text), expected);
    }

    void formatLogLine()
    {
        QFETCH(LogEvent, event);
        QFETCH(QString, expected);
        QCOMPARE(::formatLogLine(event), expected);
    }

    // The time stamp is formatted by hand for speed; it must read as QDateTime::toString would.
    void timestampMatchesQtFormatting_data()
    {
        QTest::addColumn<QDateTime>("stamp");
        QTest::newRow("ordinary") << QDateTime(QDate(2025, 3, 1), QTime(10, 15, 2, 123));
        QTest::newRow("midnight") << QDateTime(QDate(2025, 1, 1), QTime(0, 0));
        QTest::newRow("last millisecond") << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999));
        QTest::newRow("leap day") << QDateTime(QDate(2024, 2, 29), QTime(7, 8, 9, 10));
        QTest::newRow("three-digit year") << QDateTime(QDate(999, 5, 6), QTime(1, 2, 3, 4));
        QTest::newRow("five-digit year") << QDateTime(QDate(12345, 5, 6), QTime(1, 2, 3, 4));
        QTest::newRow("invalid") << QDateTime();
    }

    void timestampMatchesQtFormatting()
    {
        QFETCH(QDateTime, stamp);
        LogEvent event = statusEvent("x");
        event.timestamp = stamp;
        const QString line = ::formatLogLine(event);
        const QString expected = stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QCOMPARE(line.mid(1, line.indexOf(u']') - 1), expected);
    }

    void levelNames()
    {
        QCOMPARE(logLevelName(true), QStringLiteral("INFO"));
        QCOMPARE(logLevelName(false), QStringLiteral("ERROR"));
        QCOMPARE(logEventLevel(LogEvent()), QStringLiteral("ERROR")); // default event is an error
    }

    void protocolDirName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << "PLC1" << "phex_504c4331";
        QTest::newRow("lower case differs") << "plc1" << "phex_706c6331";
        QTest::newRow("blank inside") << "Linha 1" << "phex_4c696e68612031";
        QTest::newRow("non-ASCII as UTF-8") << QStringLiteral("Estação 1") << "phex_45737461c3a7c3a36f2031";
        QTest::newRow("application") << "Application" << "phex_4170706c69636174696f6e";
        QTest::newRow("empty") << "" << "phex_";
        QTest::newRow("path separators") << "../x" << "phex_2e2e2f78";
        QTest::newRow("encoded kept") << "phex_0A" << "phex_0A";
        QTest::newRow("encoded mixed case kept") << "phex_0a0B" << "phex_0a0B";
        QTest::newRow("prefix alone kept") << "phex_" << "phex_";
        QTest::newRow("odd length encoded") << "phex_0" << "phex_706865785f30";
        QTest::newRow("non-hex encoded") << "phex_zz" << "phex_706865785f7a7a";
        QTest::newRow("prefix is case-sensitive") << "PHEX_00" << "phex_504845585f3030";
    }

    void protocolDirName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(LogWriterWorker::protocolDirName(name), expected);
        // Names already encoded map to themselves, so purging a directory by its name is stable.
        QCOMPARE(LogWriterWorker::protocolDirName(expected), expected);
    }

    void paths()
    {
        QTemporaryDir data;
        QVERIFY(LogTestFiles::useDataDir(data));
        const QString root = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath("logs");
        QVERIFY(root.startsWith(data.path()));
        QCOMPARE(LogWriterWorker::logsRootDir(), root);
        QCOMPARE(LogWriterWorker::dailyLogDir(), root + "/daily");
        QCOMPARE(LogWriterWorker::protocolLogRootDir(), root + "/protocols");
        QCOMPARE(LogWriterWorker::dailyLogPath(QDate(2025, 3, 1)), root + "/daily/2025-03-01.log");
        QCOMPARE(LogWriterWorker::protocolLogPath("PLC1", QDateTime(QDate(2025, 3, 1), QTime(9, 0))),
                 root + "/protocols/phex_504c4331/2025-03-01_09.log");
        LogWriterWorker::ensureLogDirs();
        QVERIFY(QFileInfo(root + "/daily").isDir());
        QVERIFY(QFileInfo(root + "/protocols").isDir());
        qunsetenv("XDG_DATA_HOME");
    }
};

QTEST_GUILESS_MAIN(TestLogFormat)
#include "tst_log_format.moc"

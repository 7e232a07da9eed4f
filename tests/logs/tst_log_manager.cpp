// The process-wide log service end to end: calls from any thread reach both files, repeated
// tag values are dropped, clearing and stopping. The service is a singleton, so the stop
// test runs last.
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include "LogManager.h"
#include "LogTestFiles.h"
#include "LogWriterWorker.h"

using LogTestFiles::linesOfLogsIn;

namespace {

// Upper bound for each wait on the writer thread to reach the disk; each wait returns as soon as
// its condition holds.
constexpr int kDiskTimeoutMs = 20000;
// The closing bracket of the stamp sits at index kStampLength - 2, that is 24, and the protocol
// field starts right after the space.
constexpr qsizetype kStampLength = 26; // "[yyyy-MM-dd HH:mm:ss.zzz] "
// The argument that makes main act as the child process of eventsAreWrittenAtExit instead of
// running the tests.
const QLatin1String kLogAndExit("--log-and-exit");

QStringList dailyLines()
{
    return linesOfLogsIn(LogWriterWorker::dailyLogDir());
}

// Lines of the per-connection files of one protocol, found in the directory whose name the writer
// derives from the protocol.
QStringList connectionLines(const QString &protocol)
{
    return linesOfLogsIn(QDir(LogWriterWorker::protocolLogRootDir()).filePath(LogWriterWorker::protocolDirName(protocol)));
}

// The lines of one connection without their time stamps.
QStringList tails(const QStringList &lines, const QString &protocol)
{
    QStringList result;
    const QString name = QStringLiteral("] [protocol name %1] ").arg(protocol);
    for (const QString &line : lines) {
        // This matches only when the protocol field comes right after the stamp. Because the
        // searched text ends in "] ", the protocol PLC does not match the lines of PLC1, and a
        // protocol name quoted inside a message is ignored.
        if (line.indexOf(name) == kStampLength - 2)
            result.append(line.mid(kStampLength));
    }
    return result;
}

// Logs a marker and waits until it is in the daily log; events logged before it from this
// thread are in the daily log before it. A connection's own file is flushed right after the
// daily log, and may still be on its way when the marker shows.
bool waitForMarker()
{
    // A fresh UUID makes each marker unique, so a marker from an earlier wait or test cannot
    // satisfy this one.
    const QString marker = QUuid::createUuid().toString(QUuid::WithoutBraces);
    LogManager::instance().logError(QStringLiteral("marker"), QStringLiteral("TEST"), marker);
    const QString suffix = QStringLiteral("[ERROR] ") + marker;
    const auto onDisk = [&] {
        const QStringList lines = dailyLines();
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.endsWith(suffix); });
    };
    // qWaitFor processes events and calls onDisk again, rereading the daily files each time, until
    // it returns true or the timeout ends.
    return QTest::qWaitFor(onDisk, kDiskTimeoutMs);
}

// One logTagValueChanged call of a data row. It is declared as a metatype below, so that QTest can
// carry a list of these in a column.
struct TagCall
{
    QString protocol;
    QString type;
    QString tag;
    QVariant value;
};

} // namespace

Q_DECLARE_METATYPE(QList<TagCall>)

class TestLogManager : public QObject
{
    Q_OBJECT

private:
    // The data folder for the whole run. It is set up once, because the service is a process-wide
    // singleton and is created in initTestCase.
    QTemporaryDir data_;

private slots:
    void initTestCase()
    {
        // The folder and the time zone are both set before instance() is first called, so the
        // service starts with them in place.
        QVERIFY(LogTestFiles::useDataDir(data_));
        // A zone with an offset in minutes, so that a time stamp taken in the wrong zone shows.
        qputenv("TZ", "QFT-5:45");
        LogManager::instance();
    }

    // Each test starts from empty log folders, and a clear that fails stops the test at once.
    void init() { QVERIFY(LogManager::instance().clearAllLogs()); }

    void tagValueDeduplication_data()
    {
        QTest::addColumn<QList<TagCall>>("calls");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QStringList>("expected");
        const QString t = QStringLiteral("T");
        const auto line = [](const QString &p, const QString &tag, const QString &v) {
            return QStringLiteral("[protocol name %1] [type=T] [LEVEL=INFO] [TAG=%2] value=%3").arg(p, tag, v);
        };
        // Three equal values in a row: only the first is written.
        QTest::newRow("1 1 1") << QList<TagCall>{{"A1", t, "x", 1}, {"A1", t, "x", 1}, {"A1", t, "x", 1}} << "A1"
                               << QStringList{line("A1", "x", "1")};
        // A value is dropped only when it equals the last one for the same key, so returning to 1
        // after 2 is written again.
        QTest::newRow("1 2 1") << QList<TagCall>{{"A2", t, "x", 1}, {"A2", t, "x", 2}, {"A2", t, "x", 1}} << "A2"
                               << QStringList{line("A2", "x", "1"), line("A2", "x", "2"), line("A2", "x", "1")};
        QTest::newRow("two tags") << QList<TagCall>{{"A3", t, "x", 1}, {"A3", t, "y", 1}} << "A3"
                                  << QStringList{line("A3", "x", "1"), line("A3", "y", "1")};
        // The type word is not part of the key, so the second call, with the same protocol, tag
        // and value, is dropped.
        QTest::newRow("type word takes no part")
            << QList<TagCall>{{"A4", t, "x", 1}, {"A4", "OTHER", "x", 1}} << "A4" << QStringList{line("A4", "x", "1")};
        // A QByteArray and a QString both holding "1" differ as variants, so both are written. The
        // third call's QString equals the one before it and is dropped.
        QTest::newRow("values compared as variants")
            << QList<TagCall>{{"A5", t, "x", QByteArray("1")}, {"A5", t, "x", QString("1")}, {"A5", t, "x", QString("1")}} << "A5"
            << QStringList{line("A5", "x", "1"), line("A5", "x", "1")};
        // Protocol A6::b with tag c and protocol A6 with tag b::c give the same key. The second
        // call is therefore dropped even though it names another protocol.
        QTest::newRow("double colon keys collide")
            << QList<TagCall>{{"A6::b", t, "c", 1}, {"A6", t, "b::c", 1}} << "A6::b" << QStringList{line("A6::b", "c", "1")};
    }

    void tagValueDeduplication()
    {
        QFETCH(QList<TagCall>, calls);
        QFETCH(QString, protocol);
        QFETCH(QStringList, expected);
        // Every connection seen in a row; "A6" of the collision row must have logged nothing.
        QSet<QString> protocols;
        for (const TagCall &call : calls) {
            LogManager::instance().logTagValueChanged(call.protocol, call.type, call.tag, call.value);
            protocols.insert(call.protocol);
        }
        QVERIFY(waitForMarker());
        // Lines are gathered per protocol in QSet order. That order does not matter, because in
        // every row only one protocol writes anything.
        QStringList got;
        for (const QString &p : protocols)
            got += tails(dailyLines(), p);
        QCOMPARE(got, expected);
        // The connection file is flushed after the daily log, so it is polled instead of read
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(tails(connectionLines(protocol), protocol), expected, kDiskTimeoutMs);
    }

    void eachKindOfEventIsWritten()
    {
        const QDateTime before = QDateTime::currentDateTime();
        // Confirms that the TZ set in initTestCase took effect: an offset of +5:45 is 18000 + 2700
        // = 20700 s.
        QCOMPARE(before.offsetFromUtc(), 5 * 3600 + 45 * 60);
        LogManager &logs = LogManager::instance();
        // Through the meta-object, as QML calls it, with five, four and three arguments.
        QVERIFY(QMetaObject::invokeMethod(&logs, "logError", Q_ARG(QString, "PLC1"), Q_ARG(QString, "TYPE"),
                                          Q_ARG(QString, "five"), Q_ARG(QString, "5"), Q_ARG(QString, "d")));
        QVERIFY(QMetaObject::invokeMethod(&logs, "logError", Q_ARG(QString, "PLC1"), Q_ARG(QString, "TYPE"),
                                          Q_ARG(QString, "four"), Q_ARG(QString, "4")));
        QVERIFY(QMetaObject::invokeMethod(&logs, "logError", Q_ARG(QString, "PLC1"), Q_ARG(QString, "TYPE"),
                                          Q_ARG(QString, "three")));
        // The expected lines show that a status of Error is logged at ERROR level and any other
        // status at INFO.
        logs.logProtocolStatusChanged("PLC1", "TYPE", "Error");
        logs.logProtocolStatusChanged("PLC1", "TYPE", "Connected");
        logs.logTagValueChanged("PLC1", "TYPE", "Temp", 21.5);
        // The line feed is written as a backslash followed by n, so the event stays one line.
        logs.logError("PLC1", "TYPE", "multi\nline");
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(waitForMarker());

        // Stamped with the local time of the call.
        for (const QString &line : dailyLines()) {
            if (!line.contains("[protocol name PLC1]"))
                continue;
            // mid(1, 23) takes the stamp without its brackets, e.g. "2025-03-01 10:00:00.000".
            const QDateTime stamp = QDateTime::fromString(line.mid(1, kStampLength - 3), "yyyy-MM-dd HH:mm:ss.zzz");
            // Each stamp must fall between clock readings taken before and after the calls. A
            // stamp taken in UTC or another zone would miss that window by at least the 5:45
            // offset.
            QVERIFY2(stamp >= before && stamp <= after, qPrintable(line));
        }
        const QString head = QStringLiteral("[protocol name PLC1] [type=TYPE] ");
        const QStringList expected{
            head + "[LEVEL=ERROR] [ERROR] five (code=5 details=d)",
            head + "[LEVEL=ERROR] [ERROR] four (code=4)",
            head + "[LEVEL=ERROR] [ERROR] three",
            head + "[LEVEL=ERROR] status=Error",
            head + "[LEVEL=INFO] status=Connected",
            head + "[LEVEL=INFO] [TAG=Temp] value=21.5",
            head + "[LEVEL=ERROR] [ERROR] multi\\nline",
        };
        QCOMPARE(tails(dailyLines(), "PLC1"), expected);
        QTRY_COMPARE_WITH_TIMEOUT(tails(connectionLines("PLC1"), "PLC1"), expected, kDiskTimeoutMs);
    }

    void callsFromManyThreads()
    {
        // Four threads each log 250 errors under a protocol of their own, T0 to T3.
        constexpr int kThreads = 4;
        constexpr int kPerThread = 250;
        QList<QThread *> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.append(QThread::create([t] {
                for (int i = 0; i < kPerThread; ++i)
                    LogManager::instance().logError(QStringLiteral("T%1").arg(t), "TYPE", QString::number(i));
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // wait() returns only when the thread has finished, so every call has been made before
            // the marker is logged.
            QVERIFY(thread->wait());
            delete thread;
        }
        QVERIFY(waitForMarker());
        const QStringList daily = dailyLines();
        for (int t = 0; t < kThreads; ++t) {
            const QStringList lines = tails(daily, QStringLiteral("T%1").arg(t));
            // Each thread's 250 events all arrive, in the order that thread logged them. Lines of
            // different threads may interleave, which tails filters out.
            QCOMPARE(lines.size(), kPerThread);
            for (int i = 0; i < kPerThread; ++i)
                QVERIFY(lines.at(i).endsWith("[ERROR] " + QString::number(i)));
        }
    }

    void clearAllLogsRemovesEverything()
    {
        LogManager::instance().logError("PLC1", "TYPE", "before");
        QVERIFY(waitForMarker());
        QVERIFY(LogManager::instance().clearAllLogs());
        // The checks right after the call show that the folders are already empty when
        // clearAllLogs returns.
        QVERIFY(QDir(LogWriterWorker::dailyLogDir()).isEmpty());
        QVERIFY(QDir(LogWriterWorker::protocolLogRootDir()).isEmpty());

        // Logging goes on into the emptied folders after a clear, recreating the connection's
        // directory.
        LogManager::instance().logError("PLC1", "TYPE", "after");
        QVERIFY(waitForMarker());
        const QStringList expected{"[protocol name PLC1] [type=TYPE] [LEVEL=ERROR] [ERROR] after"};
        QCOMPARE(tails(dailyLines(), "PLC1"), expected);
        QTRY_COMPARE_WITH_TIMEOUT(tails(connectionLines("PLC1"), "PLC1"), expected, kDiskTimeoutMs);
    }

    // A program that never calls flushAndStop still gets its events on disk when it ends.
    void eventsAreWrittenAtExit()
    {
        const QString marker = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QProcess child;
        // Runs this same test executable again as a child, passing the marker; see the branch in
        // main.
        child.start(QCoreApplication::applicationFilePath(), {kLogAndExit, marker});
        QVERIFY(child.waitForFinished(kDiskTimeoutMs));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // The parent finds the child's single event in the daily log after the child ended
        // normally with exit code 0.
        QCOMPARE(tails(dailyLines(), "Exit"), QStringList{"[protocol name Exit] [type=TEST] [LEVEL=ERROR] [ERROR] " + marker});
    }

    // Must stay the last test: the service cannot be restarted.
    void flushAndStopWritesEverything()
    {
        // Two threads each log 5000 changing values, so none is dropped as a repeat.
        constexpr int kEvents = 5000;
        QThread *other = QThread::create([] {
            for (int i = 0; i < kEvents; ++i)
                LogManager::instance().logTagValueChanged("Other", "TYPE", "x", i);
        });
        other->start();
        for (int i = 0; i < kEvents; ++i)
            LogManager::instance().logTagValueChanged("PLC1", "TYPE", "x", i);
        QVERIFY(other->wait());
        delete other;
        // Called only after both loggers have finished. Every event must be on disk when it
        // returns, so nothing below waits.
        LogManager::instance().flushAndStop();

        for (const QString &protocol : {QStringLiteral("PLC1"), QStringLiteral("Other")}) {
            const QStringList lines = tails(dailyLines(), protocol);
            // All 5000 values of each protocol are present, and the last one logged is the last
            // line.
            QCOMPARE(lines.size(), kEvents);
            QVERIFY(lines.last().endsWith("value=" + QString::number(kEvents - 1)));
            // Each connection file holds exactly the same lines as the daily log for that
            // protocol.
            QCOMPARE(tails(connectionLines(protocol), protocol), lines);
        }

        // The writer thread has ended, so nothing logged now can reach the disk later.
        const QStringList before = dailyLines();
        LogManager::instance().logError("PLC1", "TYPE", "after stop");
        LogManager::instance().logTagValueChanged("PLC1", "TYPE", "x", -1);
        LogManager::instance().logProtocolStatusChanged("PLC1", "TYPE", "Connected");
        // After the stop, clearing reports failure, and a second flushAndStop neither blocks nor
        // writes.
        QVERIFY(!LogManager::instance().clearAllLogs());
        LogManager::instance().flushAndStop();
        QCOMPARE(dailyLines(), before);
    }
};

int main(int argc, char *argv[])
{
    // Both modes need a QCoreApplication. The child branch returns before any test object exists.
    QCoreApplication app(argc, argv);
    // Child of eventsAreWrittenAtExit: logs one event and leaves main without stopping the service.
    if (argc == 3 && QLatin1String(argv[1]) == kLogAndExit) {
        LogManager::instance().logError("Exit", "TEST", QString::fromLocal8Bit(argv[2]));
        // Returning without flushAndStop is what the child is meant to do.
        return 0;
    }
    TestLogManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_log_manager.moc"

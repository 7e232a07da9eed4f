// The log writer on its own thread against real files in a temporary data folder: file
// layout, day and hour roll-over, retention purges, shutdown and clearing.
#include <QDir>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "LogEvent.h"
#include "LogQueryService.h"
#include "LogTestFiles.h"
#include "LogWriterWorker.h"

using LogTestFiles::readLines;
using LogTestFiles::writeFile;

namespace {

// Noon on 2025-03-01: the default fake time and the base of the event stamps.
const QDateTime kBase(QDate(2025, 3, 1), QTime(12, 0));

// A clock set by hand. The mutex guards now_, because the writer thread reads it while the test
// thread sets it.
class FakeClock
{
public:
    explicit FakeClock(const QDateTime &now) : now_(now) {}
    void set(const QDateTime &now)
    {
        QMutexLocker lock(&mutex_);
        now_ = now;
    }
    // The returned function captures this, so the FakeClock must outlive any writer that uses it,
    // as it does when declared first in each test.
    LogWriterWorker::Clock function()
    {
        return [this] {
            QMutexLocker lock(&mutex_);
            return now_;
        };
    }

private:
    QMutex mutex_;
    QDateTime now_;
};

// A writer on a thread of its own, driven the way the log service drives it.
class WriterThread
{
public:
    // Initialize is connected to QThread::started, which is emitted on the new thread before its
    // event loop runs. Initialize therefore runs on the writer thread before any queued call is
    // handled.
    explicit WriterThread(FakeClock &clock, qint64 queue_limit = LogWriterWorker::kMaxQueuedBytes)
    {
        worker_ = new LogWriterWorker;
        worker_->setClock(clock.function());
        worker_->setQueueLimit(queue_limit);
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::started, worker_, &LogWriterWorker::Initialize);
        thread_.start();
    }
    // stop() ends the thread before the worker is deleted, so no queued call can reach a deleted
    // worker.
    ~WriterThread()
    {
        stop();
        delete worker_;
    }
    void setRetentionDays(int days)
    {
        // Queued, so the setting is applied on the writer thread in order with the events queued
        // after it.
        QMetaObject::invokeMethod(worker_, "SetRetentionDays", Qt::QueuedConnection, Q_ARG(int, days));
    }
    // As the log service hands events in: at once, from the caller's thread.
    void enqueueDirectly(const LogEvent &event) { worker_->EnqueueEvent(event); }
    // Queued through the meta-object, which needs LogEvent registered as a metatype; initTestCase
    // does that.
    void enqueue(const LogEvent &event)
    {
        QMetaObject::invokeMethod(worker_, "EnqueueEvent", Qt::QueuedConnection, Q_ARG(LogEvent, event));
    }
    // Writes and flushes everything enqueued so far, on the writer thread.
    void drain()
    {
        // Blocking calls return only after the writer thread has run them, and the events queued
        // earlier are handled first, in posting order. Once drain returns, the files can be read.
        QMetaObject::invokeMethod(worker_, "ProcessQueue", Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(worker_, "Flush", Qt::BlockingQueuedConnection);
    }
    bool clearAllLogs()
    {
        bool ok = false;
        // Q_RETURN_ARG carries the worker's result back across the blocking call.
        QMetaObject::invokeMethod(worker_, "ClearAllLogs", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok));
        return ok;
    }
    void stop()
    {
        // Returns early once the thread has ended, so a test's own stop and the destructor's stop
        // never both run Shutdown.
        if (!thread_.isRunning())
            return;
        // Shutdown finishes on the writer thread before quit ends that thread's event loop.
        QMetaObject::invokeMethod(worker_, "Shutdown", Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

private:
    QThread thread_;
    LogWriterWorker *worker_ = nullptr;
};

// A tag-value event with a fixed type, connection type and tag; only the protocol, the stamp and
// the value vary.
LogEvent tagEvent(const QString &protocol, const QDateTime &stamp, const QString &value = QStringLiteral("1"))
{
    LogEvent event;
    event.type = int(LogEventType::TagValue);
    event.timestamp = stamp;
    event.protocol = protocol;
    event.protocolType = QStringLiteral("MODBUS_TCP_CLIENT");
    event.tag = QStringLiteral("Temp");
    event.value = value;
    return event;
}

QString hourlyPath(const QString &protocol, const QDateTime &stamp)
{
    // The hourly file for the hour that contains stamp, e.g. 12:02:05 maps to the file for 12:00.
    return LogWriterWorker::protocolLogPath(protocol, QDateTime(stamp.date(), QTime(stamp.time().hour(), 0)));
}

// Files of this process that are open below dir.
int openFilesUnder(const QString &dir)
{
    int count = 0;
    // On Linux each open descriptor shows up as a symlink under /proc/self/fd. The callers check
    // this count only under Q_OS_LINUX.
    const QFileInfoList fds = QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &fd : fds) {
        // The trailing slash stops a sibling folder whose name merely starts with dir from being
        // counted.
        if (fd.symLinkTarget().startsWith(dir + u'/'))
            ++count;
    }
    return count;
}

QString connectionDir(const QString &protocol)
{
    return QDir(LogWriterWorker::protocolLogRootDir()).filePath(LogWriterWorker::protocolDirName(protocol));
}

} // namespace

class TestLogWriter : public QObject
{
    Q_OBJECT

private:
    // A fresh data folder for each test: init creates it and cleanup deletes it, so no file
    // carries over from one test to the next.
    QScopedPointer<QTemporaryDir> data_;

private slots:
    // Needed because WriterThread passes events through queued meta-object calls.
    void initTestCase() { qRegisterMetaType<LogEvent>("LogEvent"); }

    void init()
    {
        data_.reset(new QTemporaryDir);
        QVERIFY(LogTestFiles::useDataDir(*data_));
    }

    void cleanup() { data_.reset(); }

    void eventReachesDailyAndConnectionFile_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("dir");
        // Expected directory names for a plain name, a non-ASCII name, an empty name, a name
        // already starting with phex_, which is kept as it stands, and the Application name.
        QTest::newRow("ascii") << "PLC1" << "phex_504c4331";
        QTest::newRow("non-ASCII") << QStringLiteral("Estação 1") << "phex_45737461c3a7c3a36f2031";
        QTest::newRow("empty") << "" << "phex_";
        QTest::newRow("already encoded") << "phex_0A" << "phex_0A";
        QTest::newRow("application") << "Application" << "phex_4170706c69636174696f6e";
    }

    void eventReachesDailyAndConnectionFile()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, dir);
        FakeClock clock(kBase);
        WriterThread writer(clock);
        writer.enqueue(LogEvent()); // no time stamp: dropped
        const LogEvent event = tagEvent(protocol, kBase.addSecs(125), QStringLiteral("ação"));
        writer.enqueue(event);
        writer.drain();

        // formatLogLine gives the exact text the writer puts on disk, so each file must hold that
        // one line and nothing else.
        const QString line = formatLogLine(event);
        QCOMPARE(readLines(LogWriterWorker::dailyLogDir() + "/2025-03-01.log"), QStringList{line});
        // The event at 12:00 + 125 s = 12:02:05 lands in the file for hour 12 of 2025-03-01.
        const QString hourly = LogWriterWorker::protocolLogRootDir() + '/' + dir + "/2025-03-01_12.log";
        QCOMPARE(readLines(hourly), QStringList{line});
        // Only one connection directory exists, because the stampless event that was dropped
        // created none.
        QCOMPARE(QDir(LogWriterWorker::protocolLogRootDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{dir});
    }

    // Events that find the queue full are let go at once; the writer counts them in a line of
    // its own after the events it wrote, and the queue takes events again once it was written.
    void fullQueueLetsEventsGoAndCountsThem()
    {
        FakeClock clock(kBase);
        const QString value(1000, u'v');
        // The queue limit is counted in bytes and sized for exactly ten of these 1000-character
        // events.
        const qint64 each = LogWriterWorker::queuedSize(tagEvent("PLC1", kBase, value));
        // With room for 10, the 25 events offered below keep the first 10 and drop 15.
        WriterThread writer(clock, 10 * each);
        const int offered = 25;
        for (int i = 0; i < offered; ++i)
            writer.enqueueDirectly(tagEvent("PLC1", kBase.addSecs(i), value));
        writer.drain();
        writer.enqueueDirectly(tagEvent("PLC1", kBase.addSecs(100), "after"));
        writer.drain();

        const QStringList lines = readLines(LogWriterWorker::dailyLogPath(kBase.date()));
        // 10 written events, then the drop report, then the event sent after the drain.
        QCOMPARE(lines.size(), 10 + 1 + 1);
        QVERIFY(lines.at(9).endsWith("value=" + value));
        // The report is logged under the Application protocol and counts 25 - 10 = 15 dropped
        // events.
        QVERIFY2(lines.at(10).contains("[protocol name Application] [type=APP] [LEVEL=ERROR] [ERROR] Log events dropped "
                                       "(code=LOG_QUEUE_FULL details=dropped=15: "),
                 qPrintable(lines.at(10)));
        // After the queue was written, it accepts events again.
        QVERIFY(lines.at(11).endsWith("value=after"));
    }

    // A run killed mid-write leaves a file without its last line feed: the next run ends that
    // line before appending, so both its own lines and the torn one stay readable apart.
    void tornLastLineIsEndedBeforeAppending_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QStringList>("kept");
        // The torn text is kept as a line of its own, and the new event starts on the next line.
        QTest::newRow("torn") << QByteArray("whole\n2025-03-01 11:59:59.1") << QStringList{"whole", "2025-03-01 11:59:59.1"};
        QTest::newRow("whole") << QByteArray("whole\n") << QStringList{"whole"};
        // An empty file gains only the new line, with no blank line before it.
        QTest::newRow("empty") << QByteArray() << QStringList{};
    }

    void tornLastLineIsEndedBeforeAppending()
    {
        QFETCH(QByteArray, before);
        QFETCH(QStringList, kept);
        const QString daily = LogWriterWorker::dailyLogPath(kBase.date());
        const QString hourly = hourlyPath("PLC1", kBase);
        writeFile(daily, before);
        writeFile(hourly, before);
        FakeClock clock(kBase);
        WriterThread writer(clock);
        const LogEvent event = tagEvent("PLC1", kBase.addSecs(1));
        writer.enqueue(event);
        writer.drain();

        const QStringList expected = kept + QStringList{formatLogLine(event)};
        QCOMPARE(readLines(daily), expected);
        QCOMPARE(readLines(hourly), expected);
    }

    void dayRollOverPurges()
    {
        const QDate day(2025, 3, 31);
        // Two events 200 ms apart that fall on either side of midnight and of the end of the
        // month.
        const QDateTime late(day, QTime(23, 59, 59, 900));
        const QDateTime early(day.addDays(1), QTime(0, 0, 0, 100));
        FakeClock clock(late);
        WriterThread writer(clock);
        // Queued ahead of the events, so 90 days applies when the day rolls over.
        writer.setRetentionDays(90);

        // With 2025-04-01 as today and 90 days kept, the cutoff is 2025-01-02.
        const QString daily = LogWriterWorker::dailyLogDir();
        // Kept: a file on the cutoff day, a name with month 13, and a name not shaped like a date.
        const QStringList kept{"2025-01-02.log", "2025-13-01.log", "notes.log"};
        for (const QString &name : kept + QStringList{"2025-01-01.log"})
            writeFile(daily + '/' + name);
        // A directory with a date-shaped name is left alone.
        QDir().mkpath(daily + "/2020-01-01.log");
        const QString other = connectionDir("other");
        writeFile(other + "/2025-03-30_23.log"); // more than 24 h before the roll: removed
        writeFile(other + "/2025-03-31_01.log"); // within 24 h: kept

        writer.enqueue(tagEvent("PLC1", late));
        writer.drain();
        // Opening the first file of a run purges nothing.
        QVERIFY(QFile::exists(daily + "/2025-01-01.log"));
        QVERIFY(QFile::exists(other + "/2025-03-30_23.log"));

        // Both the clock and the event move past midnight into 2025-04-01.
        clock.set(early);
        writer.enqueue(tagEvent("PLC1", early, "2"));
        writer.drain();

        // The old day keeps its one line, and the new day gets a file of its own.
        QCOMPARE(readLines(daily + "/2025-03-31.log").size(), 1);
        QCOMPARE(readLines(daily + "/2025-04-01.log").size(), 1);
        QVERIFY(readLines(daily + "/2025-04-01.log").constFirst().endsWith("value=2"));
        QVERIFY(!QFile::exists(daily + "/2025-01-01.log"));
        for (const QString &name : kept)
            QVERIFY2(QFile::exists(daily + '/' + name), qPrintable(name));
        QVERIFY(QFileInfo(daily + "/2020-01-01.log").isDir());
        QVERIFY(!QFile::exists(other + "/2025-03-30_23.log"));
        QVERIFY(QFile::exists(other + "/2025-03-31_01.log"));
#ifdef Q_OS_LINUX
        // After the roll, only the new day's file is still open.
        QCOMPARE(openFilesUnder(daily), 1);
#endif
    }

    void hourRollOver_data()
    {
        QTest::addColumn<QDateTime>("first");
        QTest::addColumn<QDateTime>("second");
        QTest::addColumn<bool>("sameFile");
        const QDate day(2025, 3, 1);
        // One second apart but across an hour boundary, so two files.
        QTest::newRow("hour boundary") << QDateTime(day, QTime(10, 59, 59)) << QDateTime(day, QTime(11, 0)) << false;
        QTest::newRow("same hour") << QDateTime(day, QTime(11, 0)) << QDateTime(day, QTime(11, 59, 59, 999)) << true;
        QTest::newRow("same hour next day")
            << QDateTime(day, QTime(11, 0)) << QDateTime(day.addDays(1), QTime(11, 0)) << false;
        // Going back to an earlier hour also switches files, into that hour's own file.
        QTest::newRow("back to an earlier hour")
            << QDateTime(day, QTime(11, 30)) << QDateTime(day, QTime(10, 30)) << false;
    }

    void hourRollOver()
    {
        QFETCH(QDateTime, first);
        QFETCH(QDateTime, second);
        QFETCH(bool, sameFile);
        FakeClock clock(first);
        WriterThread writer(clock);
        writer.enqueue(tagEvent("PLC1", first, "1"));
        writer.enqueue(tagEvent("PLC1", second, "2"));
        writer.drain();

        const QStringList firstLines = readLines(hourlyPath("PLC1", first));
        const QStringList secondLines = readLines(hourlyPath("PLC1", second));
        if (sameFile) {
            QCOMPARE(firstLines.size(), 2);
        } else {
            QCOMPARE(firstLines.size(), 1);
            QVERIFY(firstLines.constFirst().endsWith("value=1"));
            QCOMPARE(secondLines.size(), 1);
            QVERIFY(secondLines.constFirst().endsWith("value=2"));
        }
#ifdef Q_OS_LINUX
        // Whichever file was written last, the writer holds exactly one hourly file of PLC1 open.
        QCOMPARE(openFilesUnder(connectionDir("PLC1")), 1);
#endif
    }

    // More connections than files held open: each file is reopened for appending when its
    // connection logs again, so every line lands in its own file and the open files stay few.
    void manyConnectionsKeepFewFilesOpen()
    {
        FakeClock clock(kBase);
        WriterThread writer(clock);
        // Three times as many connections as the open-file cap, so files must be closed and later
        // reopened.
        constexpr int kConnections = LogWriterWorker::kMaxOpenProtocolFiles * 3;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kConnections; ++i)
                writer.enqueue(tagEvent(QStringLiteral("PLC%1").arg(i), kBase.addSecs(round), QString::number(round)));
            writer.drain();
#ifdef Q_OS_LINUX
            // The cap holds after each round.
            QVERIFY(openFilesUnder(LogWriterWorker::protocolLogRootDir()) <= LogWriterWorker::kMaxOpenProtocolFiles);
#endif
        }
        for (int i = 0; i < kConnections; ++i) {
            const QStringList lines = readLines(hourlyPath(QStringLiteral("PLC%1").arg(i), kBase));
            // Reopening appends and does not truncate, so each file holds both rounds' lines in
            // order.
            QCOMPARE(lines.size(), 2);
            QVERIFY(lines.at(0).endsWith("value=0"));
            QVERIFY(lines.at(1).endsWith("value=1"));
        }
    }

    void connectionPurgeRunsAtMostHourly()
    {
        FakeClock clock(kBase);
        WriterThread writer(clock);
        const QString dir = connectionDir("PLC1");
        // An hourly file from two days before kBase, well over 24 h old.
        const QString stale = dir + "/2025-02-27_12.log";
        writeFile(stale);
        writer.enqueue(tagEvent("PLC1", kBase));
        writer.drain();
        QVERIFY(!QFile::exists(stale)); // the first event of a run purges its connection

        writeFile(stale);
        clock.set(kBase.addSecs(3600));
        writer.enqueue(tagEvent("PLC1", kBase.addSecs(3600)));
        writer.drain();
        QVERIFY(QFile::exists(stale)); // purged 3600 s ago: not yet due

        clock.set(kBase.addSecs(3601));
        writer.enqueue(tagEvent("PLC1", kBase.addSecs(3601)));
        writer.drain();
        // One second later, more than an hour after the last purge, the purge runs again and
        // removes the stale file.
        QVERIFY(!QFile::exists(stale));
    }

    void purgeDailyLogs_data()
    {
        QTest::addColumn<int>("retention");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QStringList>("removed");
        const QDate today(2025, 3, 31);
        // Files dated before today minus (days - 1) are removed: for 2025-03-31 and 90 days, the
        // first day kept is 2025-01-01.
        QTest::newRow("90 days") << 90 << today << QStringList{"2024-12-31.log"};
        // With 1 day, only today and later dates are kept.
        QTest::newRow("1 day") << 1 << today << QStringList{"2024-12-31.log", "2025-01-01.log", "2025-03-30.log"};
        // Zero or a negative count keeps every file.
        QTest::newRow("0 turns it off") << 0 << today << QStringList{};
        QTest::newRow("negative turns it off") << -5 << today << QStringList{};
    }

    void purgeDailyLogs()
    {
        QFETCH(int, retention);
        QFETCH(QDate, today);
        QFETCH(QStringList, removed);
        const QString daily = LogWriterWorker::dailyLogDir();
        // Future dates, month 13, a name that is not a date and another extension survive in every
        // row.
        const QStringList files{"2024-12-31.log", "2025-01-01.log", "2025-03-30.log", "2025-03-31.log",
                                "2025-04-01.log", "2025-13-01.log", "notes.log", "2024-12-31.txt"};
        for (const QString &name : files)
            writeFile(daily + '/' + name);
        QDir().mkpath(daily + "/2020-01-01.log");

        LogWriterWorker worker;
        // Called directly on a worker that was never started; purging needs no thread.
        worker.SetRetentionDays(retention);
        worker.purgeDailyLogs(today);

        for (const QString &name : files)
            QVERIFY2(QFile::exists(daily + '/' + name) != removed.contains(name), qPrintable(name));
        QVERIFY(QFileInfo(daily + "/2020-01-01.log").isDir());
    }

    void purgeProtocolDir_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<bool>("removed");
        const QDate next(2025, 3, 2);
        // Hour 10 of 2025-03-01 is removed only once now is more than 24 h past the start of that
        // hour; at exactly 24 h the file stays.
        QTest::newRow("exactly 24 h") << "2025-03-01_10.log" << QDateTime(next, QTime(10, 0)) << false;
        QTest::newRow("24 h and 1 s") << "2025-03-01_10.log" << QDateTime(next, QTime(10, 0, 1)) << true;
        QTest::newRow("recent") << "2025-03-02_09.log" << QDateTime(next, QTime(10, 0, 1)) << false;
        QTest::newRow("future") << "2025-03-05_09.log" << QDateTime(next, QTime(10, 0, 1)) << false;
        QTest::newRow("not a time") << "notes.log" << QDateTime(next, QTime(10, 0, 1)) << false;
        // Hour 25 is not a valid time, so the file is not treated as dated and is kept.
        QTest::newRow("invalid hour") << "2025-03-01_25.log" << QDateTime(next, QTime(10, 0, 1)) << false;
        QTest::newRow("other extension") << "2025-03-01_10.txt" << QDateTime(next, QTime(10, 0, 1)) << false;
    }

    void purgeProtocolDir()
    {
        QFETCH(QString, file);
        QFETCH(QDateTime, now);
        QFETCH(bool, removed);
        const QString path = connectionDir("PLC1") + '/' + file;
        writeFile(path);
        LogWriterWorker worker;
        worker.purgeProtocolDir("PLC1", now);
        QCOMPARE(QFile::exists(path), !removed);
        // The encoded directory name selects the same directory.
        writeFile(path);
        worker.purgeProtocolDir(LogWriterWorker::protocolDirName("PLC1"), now);
        QCOMPARE(QFile::exists(path), !removed);
    }

    void purgeAllConnections()
    {
        const QString root = LogWriterWorker::protocolLogRootDir();
        const QStringList stale{connectionDir("PLC1") + "/2025-03-01_10.log", connectionDir("PLC2") + "/2025-03-01_10.log"};
        // Kept: a file that is too recent, a file in a directory without the phex_ prefix, and a
        // file lying directly in the root.
        const QStringList kept{connectionDir("PLC1") + "/2025-03-02_09.log", root + "/plain/2025-03-01_10.log",
                               root + "/2025-03-01_10.log"};
        for (const QString &path : stale + kept)
            writeFile(path);
        LogWriterWorker worker;
        // 2025-03-02 10:00:01 is just over 24 h after hour 10 of the day before.
        worker.purgeProtocolLogs(QDateTime(QDate(2025, 3, 2), QTime(10, 0, 1)));
        for (const QString &path : stale)
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        for (const QString &path : kept)
            QVERIFY2(QFile::exists(path), qPrintable(path));
    }

    void shutdownWritesQueuedEventsAndPurges()
    {
        FakeClock clock(kBase);
        WriterThread writer(clock);
        writer.setRetentionDays(90);
        const QString oldDaily = LogWriterWorker::dailyLogDir() + "/2024-11-01.log";
        const QString oldHourly = connectionDir("other") + "/2025-02-27_12.log";
        writeFile(oldDaily);
        writeFile(oldHourly);

        constexpr int kEvents = 1000;
        // Queued with no drain. Stopping has to write all 1000 events before the thread ends.
        for (int i = 0; i < kEvents; ++i)
            writer.enqueue(tagEvent("PLC1", kBase.addMSecs(i), QString::number(i)));
        // Stopping runs Shutdown, which writes the queue, purges old files and closes every file.
        writer.stop();

        const QStringList daily = readLines(LogWriterWorker::dailyLogPath(kBase.date()));
        QCOMPARE(daily.size(), kEvents);
        for (int i = 0; i < kEvents; ++i)
            QVERIFY(daily.at(i).endsWith("value=" + QString::number(i)));
        // The hourly file holds the same 1000 lines as the daily one.
        QCOMPARE(readLines(hourlyPath("PLC1", kBase)), daily);
        QVERIFY(!QFile::exists(oldDaily));
        QVERIFY(!QFile::exists(oldHourly));
#ifdef Q_OS_LINUX
        // No file under the logs root stays open after shutdown.
        QCOMPARE(openFilesUnder(LogWriterWorker::logsRootDir()), 0);
#endif
    }

    void shutdownBeforeStartDoesNothing()
    {
        const QString oldDaily = LogWriterWorker::dailyLogDir() + "/2000-01-01.log";
        writeFile(oldDaily);
        LogWriterWorker worker;
        // On a worker whose Initialize never ran, Shutdown writes no event, purges nothing and
        // creates no connection folder.
        worker.EnqueueEvent(tagEvent("PLC1", kBase));
        worker.Shutdown();
        QVERIFY(QFile::exists(oldDaily));
        QCOMPARE(QDir(LogWriterWorker::dailyLogDir()).entryList(QDir::Files), QStringList{"2000-01-01.log"});
        QVERIFY(!QFile::exists(LogWriterWorker::protocolLogRootDir()));
    }

    void clearAllLogs_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("expected");
        QTest::newRow("open files") << "files" << true;
        QTest::newRow("root missing") << "missing" << true;
        // A plain file where the root folder should be makes clearing report failure.
        QTest::newRow("root is a file") << "file" << false;
    }

    void clearAllLogs()
    {
        QFETCH(QString, setup);
        QFETCH(bool, expected);
        FakeClock clock(kBase);
        WriterThread writer(clock);
        const QString root = LogWriterWorker::logsRootDir();
        writer.enqueue(tagEvent("PLC1", kBase, "old"));
        writer.drain();
        writer.enqueue(tagEvent("PLC1", kBase, "pending")); // written, then deleted with the rest
        if (setup != "files")
            QVERIFY(QDir(root).removeRecursively());
        if (setup == "file")
            writeFile(root);

        QCOMPARE(writer.clearAllLogs(), expected);
        if (!expected)
            return;
        // After clearing, the root holds exactly the two folders daily and protocols, both empty.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"daily", "protocols"}));
        QVERIFY(QDir(LogWriterWorker::dailyLogDir()).isEmpty());
        QVERIFY(QDir(LogWriterWorker::protocolLogRootDir()).isEmpty());

        // Writing resumes into fresh files, which hold only the new event.
        writer.enqueue(tagEvent("PLC1", kBase, "new"));
        writer.drain();
        const QStringList daily = readLines(LogWriterWorker::dailyLogPath(kBase.date()));
        QCOMPARE(daily.size(), 1);
        QVERIFY(daily.constFirst().endsWith("value=new"));
        QCOMPARE(readLines(hourlyPath("PLC1", kBase)), daily);
    }

    // A field holding a line break and a time-stamped text stays inside its own entry.
    void forgedLineStaysOneEntry()
    {
        FakeClock clock(kBase);
        WriterThread writer(clock);
        const QString forged = QStringLiteral("21.5\n[2025-03-01 12:00:01.000] [protocol name PLC1] "
                                              "[type=MODBUS_TCP_CLIENT] [LEVEL=ERROR] [ERROR] forged\r\nmore\\n");
        // The protocol name itself holds a line break followed by a stamp.
        LogEvent error = tagEvent("PLC1\n[2025-03-01 12:00:02.000] x", kBase.addSecs(2));
        error.type = int(LogEventType::Error);
        error.message = forged;
        writer.enqueue(tagEvent("PLC1", kBase, forged));
        writer.enqueue(error);
        writer.drain();

        const QStringList daily = readLines(LogWriterWorker::dailyLogPath(kBase.date()));
        QCOMPARE(daily.size(), 2);
        // Carriage return and line feed are written as a backslash followed by r or n, and a
        // backslash is doubled. The forged stamp therefore stays inside the value.
        QVERIFY(daily.constFirst().endsWith(
            "value=21.5\\n[2025-03-01 12:00:01.000] [protocol name PLC1] [type=MODBUS_TCP_CLIENT] [LEVEL=ERROR] "
            "[ERROR] forged\\r\\nmore\\\\n"));
        LogQueryService query;
        const QString text = query.loadLogsInRange(kBase.addSecs(-60), kBase.addSecs(60));
        // The query returns exactly the two written lines; no forged line comes back as an extra
        // entry.
        QCOMPARE(text.split(u'\n'), daily);
    }
};

QTEST_GUILESS_MAIN(TestLogWriter)
#include "tst_log_writer.moc"

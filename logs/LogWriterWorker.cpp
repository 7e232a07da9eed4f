/*
 * Writes queued log events as lines to one file per day and, per connection name, to one file per
 * hour in a directory named by protocolDirName. EnqueueEvent appends to a size-bounded queue under
 * mutex_. The process timer's ProcessQueue swaps the queue out and passes each event to
 * writeEvent, which rolls the daily and hourly files as their time stamps need, and the flush
 * timer pushes buffered text to disk. Old files are purged when the day rolls, once an hour per
 * connection, and on Shutdown.
 */
#include "LogWriterWorker.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

namespace {

// The queue is drained every 200 ms; written lines wait in the stream and file buffers until the
// flush every 2 s.
constexpr int kProcessIntervalMs = 200;
constexpr int kFlushIntervalMs = 2000;
constexpr qsizetype kReservedEvents = 65536;
// Each connection directory is purged at most once an hour, and the file of an hour goes once that
// hour's start lies more than 86400 s before now.
constexpr qint64 kProtocolPurgeEverySecs = 3600;
constexpr qint64 kProtocolRetentionSecs = 86400;
const QLatin1String kDirPrefix("phex_");
const QString kDayFormat = QStringLiteral("yyyy-MM-dd");
const QString kHourFormat = QStringLiteral("yyyy-MM-dd_HH");

bool isHexDigit(QChar c)
{
    return c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// True when the file at path is not empty and its last byte is not a line feed: the line a
// killed run was writing when it died.
bool endsMidLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0 || !file.seek(file.size() - 1))
        return false;
    char last = '\n';
    return file.getChar(&last) && last != '\n';
}

// Opens file for appending and attaches stream to it, or leaves stream without a device. A
// torn last line is ended first, so the next line does not join it.
void openForAppend(QFile &file, QTextStream &stream, const QString &path)
{
    const bool torn = endsMidLine(path);
    file.setFileName(path);
    // On failure the stream is detached, and writers test file.isOpen() before writing, so only
    // this file's lines are lost.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        stream.setDevice(nullptr);
        return;
    }
    stream.setDevice(&file);
    if (torn)
        stream << '\n';
}

void flushAndClose(QFile &file, QTextStream &stream)
{
    if (!file.isOpen())
        return;
    stream.flush();
    stream.setDevice(nullptr);
    file.flush();
    file.close();
}

QFileInfoList logFilesIn(const QString &dir)
{
    return QDir(dir).entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
}

} // namespace

LogWriterWorker::LogWriterWorker(QObject *parent)
    : QObject(parent)
    , daily_file_(this)
    // UTC: the purge triggers compare instants only, and the local-time conversion would take
    // the C library's time-zone lock (and stat the zone file) once per written event, stalling
    // callers that stamp their events at the same moment.
    , clock_([] { return QDateTime::currentDateTimeUtc(); })
{
}

LogWriterWorker::~LogWriterWorker() = default;

QString LogWriterWorker::logsRootDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("logs"));
}

QString LogWriterWorker::dailyLogDir()
{
    return QDir(logsRootDir()).filePath(QStringLiteral("daily"));
}

QString LogWriterWorker::protocolLogRootDir()
{
    return QDir(logsRootDir()).filePath(QStringLiteral("protocols"));
}

void LogWriterWorker::ensureLogDirs()
{
    for (const QString &dir : {logsRootDir(), dailyLogDir(), protocolLogRootDir()})
        QDir().mkpath(dir);
}

QString LogWriterWorker::protocolDirName(const QString &name)
{
    // A name already in directory form comes back unchanged, so purgeProtocolLogs, which passes
    // directory names, reaches the same directory. For example, a name of 3 UTF-8 bytes becomes
    // the prefix plus 6 hex digits, and that result maps to itself.
    if (name.startsWith(kDirPrefix)) {
        const QStringView rest = QStringView(name).mid(kDirPrefix.size());
        if (rest.size() % 2 == 0 && std::all_of(rest.begin(), rest.end(), isHexDigit))
            return name;
    }
    return kDirPrefix + QString::fromLatin1(name.toUtf8().toHex());
}

QString LogWriterWorker::dailyLogPath(const QDate &date)
{
    return QDir(dailyLogDir()).filePath(QStringLiteral("%1.log").arg(date.toString(kDayFormat)));
}

QString LogWriterWorker::protocolLogPath(const QString &name, const QDateTime &hour_start)
{
    const QDir dir(QDir(protocolLogRootDir()).filePath(protocolDirName(name)));
    return dir.filePath(QStringLiteral("%1.log").arg(hour_start.toString(kHourFormat)));
}

void LogWriterWorker::purgeDailyLogs(const QDate &today)
{
    if (retention_days_ <= 0)
        return;
    // With 3, the files of today and the two days before stay and older ones go; a zero or
    // negative setting keeps every file, and a file whose name is no date is never removed.
    const QDate cutoff = today.addDays(1 - retention_days_);
    for (const QFileInfo &info : logFilesIn(dailyLogDir())) {
        const QDate date = QDate::fromString(info.completeBaseName(), kDayFormat);
        if (date.isValid() && date < cutoff)
            QFile::remove(info.filePath());
    }
}

void LogWriterWorker::purgeProtocolDir(const QString &name, const QDateTime &now)
{
    const QDateTime cutoff = now.addSecs(-kProtocolRetentionSecs);
    const QString dir = QDir(protocolLogRootDir()).filePath(protocolDirName(name));
    for (const QFileInfo &info : logFilesIn(dir)) {
        // The name gives the local start of its hour; it is compared with now as an instant,
        // whatever zone the clock returns.
        const QDateTime hour = QDateTime::fromString(info.completeBaseName(), kHourFormat);
        if (hour.isValid() && hour < cutoff)
            QFile::remove(info.filePath());
    }
}

void LogWriterWorker::purgeProtocolLogs(const QDateTime &now)
{
    const QStringList dirs = QDir(protocolLogRootDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &dir : dirs)
        purgeProtocolDir(dir, now);
}

void LogWriterWorker::setClock(Clock clock)
{
    clock_ = std::move(clock);
}

void LogWriterWorker::Initialize()
{
    if (initialized_)
        return;
    startCoarseTimer(process_timer_, kProcessIntervalMs, &LogWriterWorker::ProcessQueue);
    startCoarseTimer(flush_timer_, kFlushIntervalMs, &LogWriterWorker::Flush);
    initialized_ = true;
}

void LogWriterWorker::startCoarseTimer(QTimer *&timer, int interval_ms, void (LogWriterWorker::*slot)())
{
    // Each timer is created once, so restarting after Shutdown reuses it instead of connecting the
    // slot a second time.
    if (!timer) {
        timer = new QTimer(this);
        timer->setInterval(interval_ms);
        timer->setTimerType(Qt::CoarseTimer);
        connect(timer, &QTimer::timeout, this, slot);
    }
    timer->start();
}

qint64 LogWriterWorker::queuedSize(const LogEvent &event)
{
    const qsizetype chars = event.protocol.size() + event.protocolType.size() + event.message.size()
        + event.code.size() + event.details.size() + event.tag.size() + event.value.size() + event.status.size();
    // Texts are UTF-16, two bytes a character; an event whose texts hold 100 characters in all
    // counts sizeof(LogEvent) + 200 bytes.
    return qint64(sizeof(LogEvent)) + 2 * qint64(chars);
}

void LogWriterWorker::EnqueueEvent(const LogEvent &event)
{
    const qint64 size = queuedSize(event);
    QMutexLocker lock(&mutex_);
    // A full queue drops the event and only counts it; an event larger than the limit on its own
    // is always dropped.
    if (queued_bytes_ + size > queue_limit_) {
        ++dropped_events_;
        return;
    }
    queued_bytes_ += size;
    queue_.append(event);
}

void LogWriterWorker::SetRetentionDays(int days)
{
    retention_days_ = days;
}

void LogWriterWorker::Shutdown()
{
    if (!initialized_)
        return;
    // The timers stop first, so no ProcessQueue or Flush runs between the final drain and the
    // closing of the files.
    if (process_timer_)
        process_timer_->stop();
    if (flush_timer_)
        flush_timer_->stop();
    ProcessQueue();
    Flush();
    closeFiles();
    const QDateTime now = clock_();
    purgeDailyLogs(now.toLocalTime().date());
    purgeProtocolLogs(now);
    // Cleared so that a second Shutdown does nothing and Initialize starts the timers again.
    initialized_ = false;
}

bool LogWriterWorker::ClearAllLogs()
{
    // Pending events are written and every file is closed before the tree is removed, so no open
    // handle points into it.
    ProcessQueue();
    Flush();
    closeFiles();
    current_day_ = QDate();
    protocol_files_.clear();
    last_protocol_purge_.clear();

    QDir root(logsRootDir());
    // A failed removal returns false without recreating anything; a directory that cannot be
    // recreated also gives false.
    if (root.exists() && !root.removeRecursively())
        return false;
    for (const QString &dir : {logsRootDir(), dailyLogDir(), protocolLogRootDir()}) {
        if (!QDir().mkpath(dir))
            return false;
    }
    return true;
}

void LogWriterWorker::ProcessQueue()
{
    QList<LogEvent> batch;
    qint64 dropped = 0;
    {
        QMutexLocker lock(&mutex_);
        dropped = std::exchange(dropped_events_, 0);
        if (queue_.isEmpty() && dropped == 0)
            return;
        // The batch leaves the lock with the swap, so writing to disk never holds up EnqueueEvent.
        batch.swap(queue_);
        queued_bytes_ = 0;
        // Room for a batch like this one, so callers rarely grow the list under the lock;
        // not for a flood's, which would stay reserved after it.
        queue_.reserve(qMin(batch.size(), kReservedEvents));
    }
    for (const LogEvent &event : std::as_const(batch))
        writeEvent(event);
    // The notice of dropped events follows the batch's events and is written directly rather than
    // queued, so the queue's limit cannot drop it.
    if (dropped > 0) {
        LogEvent lost;
        lost.type = int(LogEventType::Error);
        lost.timestamp = clock_().toLocalTime();
        lost.protocol = QStringLiteral("Application");
        lost.protocolType = QStringLiteral("APP");
        lost.message = QStringLiteral("Log events dropped");
        lost.code = QStringLiteral("LOG_QUEUE_FULL");
        lost.details = QStringLiteral("dropped=%1: more events waited to be written than the log holds").arg(dropped);
        writeEvent(lost);
    }
}

void LogWriterWorker::Flush()
{
    if (daily_file_.isOpen()) {
        daily_stream_.flush();
        daily_file_.flush();
    }
    for (const auto &entry : std::as_const(open_protocol_files_)) {
        if (entry->file.isOpen()) {
            entry->stream.flush();
            entry->file.flush();
        }
    }
}

void LogWriterWorker::writeEvent(const LogEvent &event)
{
    // An event without a valid time stamp is discarded, since both of its file names come from
    // that time stamp.
    if (!event.timestamp.isValid())
        return;
    // The event's own date picks the daily file, so an event stamped on another day rolls the file
    // to that day.
    openDailyFile(event.timestamp.date());
    const QString line = formatLogLine(event);
    if (daily_file_.isOpen())
        daily_stream_ << line << '\n';

    const QString key = protocolDirName(event.protocol);
    ProtocolLogFile &hourly = protocolFile(key, event.timestamp);
    if (hourly.file.isOpen())
        hourly.stream << line << '\n';

    const QDateTime now = clock_();
    const auto last = last_protocol_purge_.constFind(key);
    // The first write of a connection in a run purges its directory; after that, at most once an
    // hour per connection.
    if (last == last_protocol_purge_.cend() || last->secsTo(now) > kProtocolPurgeEverySecs) {
        purgeProtocolDir(key, now);
        last_protocol_purge_.insert(key, now);
    }
}

void LogWriterWorker::openDailyFile(const QDate &date)
{
    if (date == current_day_ && daily_file_.isOpen())
        return;
    // Only a roll away from an open file purges; the first open of a run does not.
    if (daily_file_.isOpen()) {
        flushAndClose(daily_file_, daily_stream_);
        purgeDailyLogs(date);
        purgeProtocolLogs(clock_());
    }
    current_day_ = date;
    const QString path = dailyLogPath(date);
    QDir().mkpath(QFileInfo(path).path());
    openForAppend(daily_file_, daily_stream_, path);
}

LogWriterWorker::ProtocolLogFile &LogWriterWorker::protocolFile(const QString &key, const QDateTime &timestamp)
{
    QSharedPointer<ProtocolLogFile> &entry = protocol_files_[key];
    if (!entry)
        entry.reset(new ProtocolLogFile);
    entry->lastUse = ++use_counter_;
    const QDate date = timestamp.date();
    const int hour = timestamp.time().hour();
    // Compared by date and hour so that the common case builds no QDateTime.
    if (entry->file.isOpen() && entry->hourStart.date() == date && entry->hourStart.time().hour() == hour)
        return *entry;
    // Leaving the hour, or reopening a file closed to make room, closes the entry's file first and
    // takes it off the open list.
    const bool was_open = entry->file.isOpen();
    flushAndClose(entry->file, entry->stream);
    if (was_open)
        open_protocol_files_.removeOne(entry);

    const QDateTime hour_start(date, QTime(hour, 0));
    // The path is recomputed only when the hour changes, so reopening within the same hour appends
    // to the same file.
    if (entry->path.isEmpty() || entry->hourStart != hour_start) {
        entry->hourStart = hour_start;
        entry->path = protocolLogPath(key, entry->hourStart);
    }
    QDir().mkpath(QFileInfo(entry->path).path());
    // Room is made before opening, so at most kMaxOpenProtocolFiles stay open; this entry is not
    // on the list at that point, so it is never the one closed.
    if (open_protocol_files_.size() >= kMaxOpenProtocolFiles)
        closeLeastRecentProtocolFile();
    openForAppend(entry->file, entry->stream, entry->path);
    if (entry->file.isOpen())
        open_protocol_files_.append(entry);
    return *entry;
}

void LogWriterWorker::closeLeastRecentProtocolFile()
{
    const auto oldest = std::min_element(open_protocol_files_.begin(), open_protocol_files_.end(),
                                         [](const auto &a, const auto &b) { return a->lastUse < b->lastUse; });
    if (oldest == open_protocol_files_.end())
        return;
    flushAndClose((*oldest)->file, (*oldest)->stream);
    open_protocol_files_.erase(oldest);
}

void LogWriterWorker::closeFiles()
{
    // Entries stay in protocol_files_ with closed files and reopen for appending on their
    // connection's next write.
    flushAndClose(daily_file_, daily_stream_);
    for (const auto &entry : std::as_const(open_protocol_files_))
        flushAndClose(entry->file, entry->stream);
    open_protocol_files_.clear();
}

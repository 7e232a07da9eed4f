// Writes log events to the daily and per-connection hourly files. LogManager creates it and
// moves it to "LogManagerWorkerThread"; from then on every file, timer and purge runs on that
// thread, driven through the slots (SetRetentionDays queued, Shutdown and ClearAllLogs
// blocking-queued, the timers for ProcessQueue and Flush). EnqueueEvent only appends to the
// queue under its lock, so any thread may call it directly (LogManager does) or queued. The
// static path functions are stateless and thread-safe; setClock is for the creating thread
// before the move.
// The queue holds at most kMaxQueuedBytes (as queuedSize counts them): an event that finds it
// full is let go at once, so a caller never waits for the disk, and the writer then logs how
// many it let go ("Log events dropped") after the events it wrote before them.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTextStream>
#include <functional>

#include "LogEvent.h"

class QTimer;

class LogWriterWorker : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    explicit LogWriterWorker(QObject *parent = nullptr);
    ~LogWriterWorker() override;

    static QString logsRootDir();
    static QString dailyLogDir();
    static QString protocolLogRootDir();
    static void ensureLogDirs();
    static QString protocolDirName(const QString &name);
    static QString dailyLogPath(const QDate &date);
    static QString protocolLogPath(const QString &name, const QDateTime &hour_start);

    // Connection files held open at once; the others are opened when written.
    static constexpr int kMaxOpenProtocolFiles = 32;
    // What the queue of events waiting to be written holds at most.
    static constexpr qint64 kMaxQueuedBytes = 128 * 1024 * 1024;
    // The memory an event takes while it waits, about: its texts and its own size.
    static qint64 queuedSize(const LogEvent &event);

    // Retention purges. They read the retention setting, so they run where the worker lives.
    void purgeDailyLogs(const QDate &today);
    void purgeProtocolDir(const QString &name, const QDateTime &now);
    void purgeProtocolLogs(const QDateTime &now);

    // Seam for tests: the queue's limit instead of kMaxQueuedBytes; before the move.
    void setQueueLimit(qint64 bytes) { queue_limit_ = bytes; }

    // Source of "now" for the purge triggers: QDateTime::currentDateTimeUtc unless replaced.
    // Only instants are compared, so a clock may return UTC or local time.
    void setClock(Clock clock);

public slots:
    void Initialize();
    void EnqueueEvent(const LogEvent &event);
    void SetRetentionDays(int days);
    void Shutdown();
    bool ClearAllLogs();

private slots:
    void ProcessQueue();
    void Flush();

private:
    struct ProtocolLogFile
    {
        QDateTime hourStart;
        QString path;
        QFile file;
        QTextStream stream;
        quint64 lastUse = 0;
    };

    void startCoarseTimer(QTimer *&timer, int interval_ms, void (LogWriterWorker::*slot)());
    void writeEvent(const LogEvent &event);
    void openDailyFile(const QDate &date);
    // The entry of connection directory key, rolled to the hour of timestamp; its file is
    // open unless opening failed.
    ProtocolLogFile &protocolFile(const QString &key, const QDateTime &timestamp);
    // Makes room for one more open connection file: at most kMaxOpenProtocolFiles stay
    // open, the least recently written one is closed first (and reopened for appending when
    // its connection logs again), so many connections never use up the process's files.
    void closeLeastRecentProtocolFile();
    void closeFiles();

    // The three guarded by mutex_.
    QList<LogEvent> queue_;
    qint64 queued_bytes_ = 0;
    qint64 dropped_events_ = 0;
    QMutex mutex_;
    qint64 queue_limit_ = kMaxQueuedBytes;
    QTimer *process_timer_ = nullptr;
    QTimer *flush_timer_ = nullptr;
    QDate current_day_;
    QFile daily_file_;
    QTextStream daily_stream_;
    QHash<QString, QSharedPointer<ProtocolLogFile>> protocol_files_;
    QList<QSharedPointer<ProtocolLogFile>> open_protocol_files_;
    quint64 use_counter_ = 0;
    QHash<QString, QDateTime> last_protocol_purge_;
    int retention_days_ = 1;
    bool initialized_ = false;
    Clock clock_;
};

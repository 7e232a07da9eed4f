// Process-wide event log service. Lives on the thread that first used instance() (the GUI
// thread); the log operations may be called from any thread and never touch the disk.
// flushAndStop and clearAllLogs block their caller until the writer thread has finished.
#pragma once

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QVariant>
#include <atomic>

#include "LogEvent.h"

class LogWriterWorker;

class LogManager : public QObject
{
    Q_OBJECT
public:
    static LogManager &instance();
    // The local current time as QDateTime::currentDateTime() gives it (as an offset from UTC),
    // but without the C library's time-zone look-up on every call. Any thread.
    static QDateTime localNow();

    Q_INVOKABLE void logError(const QString &protocol, const QString &protocol_type, const QString &message,
                              const QString &code = QString(), const QString &details = QString());
    // An event worth keeping that is no error: logged at the level INFO, worded like an error.
    Q_INVOKABLE void logNotice(const QString &protocol, const QString &protocol_type, const QString &message,
                               const QString &code = QString(), const QString &details = QString());
    Q_INVOKABLE void logTagValueChanged(const QString &protocol, const QString &protocol_type, const QString &tag,
                                        const QVariant &value);
    Q_INVOKABLE void logProtocolStatusChanged(const QString &protocol, const QString &protocol_type,
                                              const QString &status);
    Q_INVOKABLE void flushAndStop();
    Q_INVOKABLE bool clearAllLogs();

private:
    LogManager();
    ~LogManager() override;
    void enqueueEvent(const LogEvent &event);

    QThread worker_thread_;
    LogWriterWorker *worker_ = nullptr;
    QMutex mutex_;
    QHash<QString, QVariant> last_tag_values_;
    QFuture<void> startup_task_;
    std::atomic<bool> stopped_{false};
};

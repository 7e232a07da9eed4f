#include "LogManager.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentRun>

#include "LogWriterWorker.h"

namespace {

constexpr qint64 kOffsetTrustMs = 60 * 1000;

// The local current time, as QDateTime::currentDateTime() gives it but without taking the C
// library's time-zone lock on every call: that lock serialises every thread that logs. Each
// thread keeps the zone offset it last looked up for a minute, and only when the offset a
// minute later is the same, so that no zone transition lies in between (they are hours apart).
QDateTime cachedLocalNow()
{
    struct OffsetCache
    {
        qint64 from = 0;
        qint64 until = -1;
        int offset = 0;
    };
    thread_local OffsetCache cache;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now < cache.from || now >= cache.until) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime);
        const int later = QDateTime::fromMSecsSinceEpoch(now + kOffsetTrustMs, Qt::LocalTime).offsetFromUtc();
        if (later != local.offsetFromUtc())
            return local;
        cache = {now, now + kOffsetTrustMs, later};
    }
    return QDateTime::fromMSecsSinceEpoch(now, Qt::OffsetFromUTC, cache.offset);
}

LogEvent makeEvent(LogEventType type, const QString &protocol, const QString &protocol_type)
{
    LogEvent event;
    event.type = int(type);
    event.timestamp = cachedLocalNow();
    event.protocol = protocol;
    event.protocolType = protocol_type;
    return event;
}

LogEvent messageEvent(LogEventType type, const QString &protocol, const QString &protocol_type,
                      const QString &message, const QString &code, const QString &details)
{
    LogEvent event = makeEvent(type, protocol, protocol_type);
    event.message = message;
    event.code = code;
    event.details = details;
    return event;
}

} // namespace

LogManager &LogManager::instance()
{
    static LogManager manager;
    return manager;
}

QDateTime LogManager::localNow()
{
    return cachedLocalNow();
}

LogManager::LogManager()
{
    qRegisterMetaType<LogEvent>("LogEvent");
    startup_task_ = QtConcurrent::run(&LogWriterWorker::ensureLogDirs);
    worker_thread_.setObjectName(QStringLiteral("LogManagerWorkerThread"));
    worker_ = new LogWriterWorker;
    worker_->moveToThread(&worker_thread_);
    connect(&worker_thread_, &QThread::started, worker_, &LogWriterWorker::Initialize);
    worker_thread_.start();
    QMetaObject::invokeMethod(worker_, "SetRetentionDays", Qt::QueuedConnection, Q_ARG(int, 90));
    // The instance outlives the application object, and once that is gone Qt delivers no more
    // events, so the writer could no longer be told to write what is queued. Stop while the
    // application object is being destroyed instead.
    qAddPostRoutine([] { LogManager::instance().flushAndStop(); });
}

LogManager::~LogManager()
{
    flushAndStop();
    // The thread has finished, so the worker can be destroyed from here.
    delete worker_;
}

void LogManager::logError(const QString &protocol, const QString &protocol_type, const QString &message,
                          const QString &code, const QString &details)
{
    enqueueEvent(messageEvent(LogEventType::Error, protocol, protocol_type, message, code, details));
}

void LogManager::logNotice(const QString &protocol, const QString &protocol_type, const QString &message,
                           const QString &code, const QString &details)
{
    enqueueEvent(messageEvent(LogEventType::Notice, protocol, protocol_type, message, code, details));
}

void LogManager::logTagValueChanged(const QString &protocol, const QString &protocol_type, const QString &tag,
                                    const QVariant &value)
{
    const QString key = protocol + QLatin1String("::") + tag;
    {
        QMutexLocker lock(&mutex_);
        const auto last = last_tag_values_.find(key);
        if (last == last_tag_values_.end())
            last_tag_values_.insert(key, value);
        else if (*last == value)
            return;
        else
            *last = value;
    }
    LogEvent event = makeEvent(LogEventType::TagValue, protocol, protocol_type);
    event.tag = tag;
    event.value = limitLogValue(value.toString());
    enqueueEvent(event);
}

void LogManager::logProtocolStatusChanged(const QString &protocol, const QString &protocol_type,
                                          const QString &status)
{
    LogEvent event = makeEvent(LogEventType::Status, protocol, protocol_type);
    event.status = status;
    enqueueEvent(event);
}

void LogManager::flushAndStop()
{
    if (stopped_.exchange(true))
        return;
    startup_task_.waitForFinished();
    if (worker_)
        QMetaObject::invokeMethod(worker_, "Shutdown", Qt::BlockingQueuedConnection);
    worker_thread_.quit();
    worker_thread_.wait();
}

bool LogManager::clearAllLogs()
{
    if (!worker_ || stopped_.load())
        return false;
    // The start-up task creates the folders that this removes; let it finish first.
    startup_task_.waitForFinished();
    bool ok = false;
    QMetaObject::invokeMethod(worker_, "ClearAllLogs", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok));
    return ok;
}

void LogManager::enqueueEvent(const LogEvent &event)
{
    if (!worker_ || stopped_.load())
        return;
    // Appended under the writer's queue lock, which the writer holds only to take a batch:
    // posting one queued call per event cost the writer a dispatch and the callers contention
    // on its event queue for every event.
    worker_->EnqueueEvent(event);
}

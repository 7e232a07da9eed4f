/*
 * Qt message handler that records each message with its level and category under a mutex, then
 * forwards it to the handler it replaced.
 */
#include "MessageCapture.h"

#include <QMutex>

namespace {
QMutex mutex;
QList<MessageCapture::Entry> recorded;
QtMessageHandler previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&mutex);
        recorded.append({type, QString::fromLatin1(context.category ? context.category : "default"), text});
    }
    // Forwarded after the lock is released: a previous handler that logs again re-enters capture,
    // and the non-recursive mutex would otherwise deadlock.
    previous(type, context, text);
}
} // namespace

void MessageCapture::install()
{
    previous = qInstallMessageHandler(capture);
}

void MessageCapture::uninstall()
{
    qInstallMessageHandler(previous);
}

QStringList MessageCapture::messages()
{
    QMutexLocker lock(&mutex);
    QStringList texts;
    for (const Entry &entry : std::as_const(recorded))
        texts << entry.text;
    return texts;
}

QList<MessageCapture::Entry> MessageCapture::entries()
{
    QMutexLocker lock(&mutex);
    return recorded;
}

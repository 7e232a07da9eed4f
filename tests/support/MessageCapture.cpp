#include "MessageCapture.h"

#include <QMutex>

namespace {
QMutex mutex;
QStringList recorded;
QtMessageHandler previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&mutex);
        recorded << text;
    }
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
    return recorded;
}

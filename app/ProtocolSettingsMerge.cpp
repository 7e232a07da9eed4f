/*
 * Merges a set of settings keys into a connection's current data and re-applies that data. The
 * merge runs on the connection object's own thread. A shared promise reports whether the merge was
 * applied or cancelled.
 */
#include "ProtocolSettingsMerge.h"

#include <QLoggingCategory>
#include <QPromise>
#include <QThread>

#include "ProtocolIf.h"

QFuture<void> mergeProtocolSettings(const std::shared_ptr<ProtocolIf> &protocol, const QVariantMap &values)
{
    // Held by shared_ptr so the queued lambda keeps the promise alive after this function has
    // returned, and finishes it later.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    if (!protocol) {
        // With no connection the returned future is already cancelled and finished.
        promise->future().cancel();
        promise->finish();
        return future;
    }
    // The lambda keeps only a weak reference, so a queued merge does not keep a destroyed
    // connection alive; it then cancels instead.
    std::weak_ptr<ProtocolIf> weak = protocol;
    auto merge = [weak, values, promise] {
        if (const auto target = weak.lock()) {
            // On the connection's thread both operations run at once, so nothing the
            // connection does can come between the read and the apply.
            QFuture<ProtocolData> current = target->GetProperties();
            // Only a result that is already available is used; the lambda never waits for one.
            if (current.isFinished() && current.resultCount() > 0) {
                ProtocolData data = current.result();
                for (auto it = values.cbegin(); it != values.cend(); ++it)
                    data.SetCustomValue(it.key(), it.value());
                data.modified = true;
                target->SetProtocolData(data);
            } else {
                qWarning("Settings merge skipped: the connection did not answer on its own thread");
                promise->future().cancel();
            }
        } else {
            promise->future().cancel();
        }
        promise->finish();
    };
    // On the connection's own thread the merge runs at once; otherwise it is queued to that
    // object's event loop and the caller gets an unfinished future.
    if (protocol->thread() == QThread::currentThread())
        merge();
    else
        QMetaObject::invokeMethod(protocol.get(), std::move(merge), Qt::QueuedConnection);
    return future;
}

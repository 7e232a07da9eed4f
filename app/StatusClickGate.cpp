/*
 * Records when a connection's shown status is about to change, and refuses a click that comes
 * within kUnseenMs of that change.
 */
#include "StatusClickGate.h"

#include <QElapsedTimer>

#include "ProtocolModel.h"

StatusClickGate::StatusClickGate(const ProtocolModel *model) : model(model)
{
    // The default clock is one steady timer, started on first use and shared by all gates; only
    // differences between its readings are used.
    now = [] {
        static QElapsedTimer clock = [] {
            QElapsedTimer started;
            started.start();
            return started;
        }();
        return clock.elapsed();
    };
}

void StatusClickGate::statusArriving(const QString &name, const QString &status)
{
    const int row = model->indexOf(name);
    if (row < 0 || model->data(model->index(row), ProtocolModel::ProtocolStatusRole).toString() == status)
        return;
    const qint64 at = now();
    changedAt.removeIf([at](const auto &entry) { return at - entry.value() >= kUnseenMs; });
    changedAt.insert(name, at);
}

bool StatusClickGate::acts(const QString &name) const
{
    const auto changed = changedAt.constFind(name);
    // For example, a change at 5000 blocks a click at 5600 (600 < 1000), but a click at 6000 acts.
    return changed == changedAt.cend() || now() - *changed >= kUnseenMs;
}

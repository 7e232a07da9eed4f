// Whether a click on a connection's status dot or name acts. The click starts a connection
// shown down and stops one shown up: it acts on the status the user saw. A status that
// changed just before the click reached the program (a retry that connected half a second
// earlier) was most likely not seen yet, so such a click does nothing: the list already
// shows the new status, and the next click acts on that.
// Thread: the GUI thread's view model uses it; no thread of its own.
#pragma once

#include <QHash>
#include <QString>
#include <functional>

class ProtocolModel;

class StatusClickGate
{
public:
    // Milliseconds of a steady clock.
    using Clock = std::function<qint64()>;
    // How long after a change of its shown status a click on a connection is taken as aimed
    // at the status before.
    static constexpr qint64 kUnseenMs = 1000;

    // model: the list whose status texts the user sees.
    explicit StatusClickGate(const ProtocolModel *model);

    void setClock(Clock clock) { now = std::move(clock); }
    // A status arrives for the connection, before the list shows it.
    void statusArriving(const QString &name, const QString &status);
    // Whether a click on the connection acts now.
    bool acts(const QString &name) const;
    // How many connections' changes it holds: those of the last kUnseenMs, and the older ones
    // until the next change.
    int held() const { return int(changedAt.size()); }

private:
    const ProtocolModel *model;
    Clock now;
    // When the shown status last changed, of the connections whose status changed within
    // kUnseenMs: older entries go at the next change.
    QHash<QString, qint64> changedAt;
};

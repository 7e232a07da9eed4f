/*
 * Counts dropped values per reason under one mutex and turns them into summary lines. add()
 * records counts and answers true when a new run of drops begins, so the caller knows a take() is
 * wanted. take() hands the owner everything pending, at most once per kLogIntervalMs unless
 * forced. takeOverdue() lets another thread tell reasons the held owner has not taken kOwnerLateMs
 * after they fell due. Both paths go through summarise(), which zeroes what it tells, so no count
 * is told twice.
 */
#include "DroppedValues.h"

#include <QDeadlineTimer>

// The throttles are built from the member clock, already set from the argument or the monotonic
// default; this relies on clock being declared before summaries and heldLines.
DroppedValues::DroppedValues(RepeatedEventThrottle::Clock clock_)
    : clock(clock_ ? std::move(clock_)
                   : RepeatedEventThrottle::Clock([] { return QDeadlineTimer::current().deadline(); })),
      summaries(kLogIntervalMs, clock), heldLines(kHeldLineIntervalMs, clock)
{
}

bool DroppedValues::add(Reason reason, qint64 count, const QString &tag)
{
    // A zero or negative count changes nothing and never starts a run.
    if (count <= 0)
        return false;
    QMutexLocker lock(&mutex);
    pending[size_t(reason)] += count;
    pendingTotal += count;
    allTime += count;
    // An empty tag leaves the last named one in place.
    if (!tag.isEmpty())
        lastTag = tag;
    // Once a summary is pending, later drops only add to it. The first of a run stamps dueAtMs
    // with now, the time takeOverdue measures lateness from.
    if (summaryPending)
        return false;
    summaryPending = true;
    dueAtMs = clock();
    return true;
}

std::optional<DroppedValues::Summary> DroppedValues::take(bool force, qint64 *waitMs)
{
    QMutexLocker lock(&mutex);
    // Nothing is pending, for example because takeOverdue told it all: the run ends here, so the
    // next add() answers true again.
    if (pendingTotal == 0) {
        summaryPending = false;
        return std::nullopt;
    }
    qint64 wait_ms = 0;
    if (!summaries.pass(QString(), &wait_ms)) {
        if (!force) {
            // Held back: the due time moves to when the throttle will pass (now 5000 and wait_ms
            // 600 give 5600), so lateness counts only from then, and the counts stay pending.
            dueAtMs = clock() + wait_ms;
            if (waitMs)
                *waitMs = wait_ms;
            return std::nullopt;
        }
        // Forced: written now, and the next one a full interval after it.
        summaries.reset();
        summaries.pass();
    }
    // Every reason is taken. lastTag is cleared only here, so a line from takeOverdue leaves it
    // for the owner's line too.
    Summary summary = summarise([](Reason) { return true; });
    lastTag.clear();
    summaryPending = false;
    return summary;
}

std::optional<DroppedValues::Summary> DroppedValues::takeOverdue()
{
    QMutexLocker lock(&mutex);
    const qint64 now = clock();
    // Late means at least kOwnerLateMs past dueAtMs, so a summary due at 1000 is not told before
    // 3000. summaryPending, lastTag and dueAtMs stay as they are, so the owner's take still ends
    // the run.
    if (!summaryPending || pendingTotal == 0 || now - dueAtMs < kOwnerLateMs)
        return std::nullopt;
    // heldLines is asked only for reasons with a count, since summarise skips zeros before calling
    // taken. A reason spends its once-a-minute allowance only when it is told.
    Summary summary = summarise([this](Reason reason) { return heldLines.pass(reasonName(reason)); });
    // Every reason with a count was already told within kHeldLineIntervalMs, so all of it waits
    // for the owner.
    if (summary.dropped == 0)
        return std::nullopt;
    summary.details += QStringLiteral(" thread_busy_ms=%1").arg(now - dueAtMs);
    return summary;
}

DroppedValues::Summary DroppedValues::summarise(const std::function<bool(Reason)> &taken)
{
    // Called with the mutex held; reasons come in enum order. InboxFull 3 and BufferFull 2, with
    // 10 dropped ever, give "dropped=5 inbox_full=3 buffer_full=2 total=10".
    Summary summary;
    QString counts;
    for (int i = 0; i < kReasonCount; ++i) {
        const qint64 count = pending[size_t(i)];
        if (count == 0 || !taken(Reason(i)))
            continue;
        counts += QStringLiteral(" %1=%2").arg(reasonName(Reason(i))).arg(count);
        summary.dropped += count;
        summary.fault = summary.fault || isFault(Reason(i));
        pending[size_t(i)] = 0;
    }
    // Only what was told leaves pendingTotal; reasons not selected keep their counts for a later
    // summary.
    pendingTotal -= summary.dropped;
    summary.details = QStringLiteral("dropped=%1").arg(summary.dropped) + counts
                      + QStringLiteral(" total=%1").arg(allTime);
    if (!lastTag.isEmpty())
        summary.details += QStringLiteral(" last_tag=%1").arg(lastTag);
    return summary;
}

qint64 DroppedValues::total() const
{
    QMutexLocker lock(&mutex);
    return allTime;
}

QString DroppedValues::reasonName(Reason reason)
{
    switch (reason) {
    case Reason::InboxFull:
        return QStringLiteral("inbox_full");
    case Reason::NotConnected:
        return QStringLiteral("not_connected");
    case Reason::BufferFull:
        return QStringLiteral("buffer_full");
    case Reason::ScriptQueueFull:
        return QStringLiteral("script_queue_full");
    case Reason::PeerQueueFull:
        return QStringLiteral("peer_queue_full");
    case Reason::PeerLost:
        return QStringLiteral("peer_lost");
    case Reason::TimedOut:
        return QStringLiteral("timed_out");
    case Reason::Oversized:
        return QStringLiteral("oversized");
    case Reason::Stopped:
        return QStringLiteral("stopped");
    case Reason::Overtaken:
        return QStringLiteral("overtaken");
    case Reason::Refused:
        return QStringLiteral("refused");
    case Reason::Unconfirmed:
        return QStringLiteral("unconfirmed_at_most");
    case Reason::InvalidValue:
        return QStringLiteral("invalid_value");
    case Reason::PeerRefused:
        return QStringLiteral("peer_refused");
    case Reason::NoTarget:
        return QStringLiteral("no_target");
    case Reason::WriteFailed:
        return QStringLiteral("write_failed");
    case Reason::Reconfigured:
        return QStringLiteral("reconfigured");
    case Reason::NoDestination:
        return QStringLiteral("no_destination");
    case Reason::ScriptFailed:
        return QStringLiteral("script_failed");
    case Reason::ReadOnly:
        return QStringLiteral("read_only");
    case Reason::Doubtful:
        return QStringLiteral("doubtful_at_most");
    }
    // Reached only by a value outside the enum.
    return QString();
}

bool DroppedValues::isFault(Reason reason)
{
    // Only Overtaken and Refused are not faults; each other listed reason falls through to true,
    // as does a value outside the enum.
    switch (reason) {
    case Reason::Overtaken:
    case Reason::Refused:
        return false;
    case Reason::InboxFull:
    case Reason::NotConnected:
    case Reason::BufferFull:
    case Reason::ScriptQueueFull:
    case Reason::PeerQueueFull:
    case Reason::PeerLost:
    case Reason::TimedOut:
    case Reason::Oversized:
    case Reason::Stopped:
    case Reason::InvalidValue:
    case Reason::PeerRefused:
    case Reason::Unconfirmed:
    case Reason::NoTarget:
    case Reason::WriteFailed:
    case Reason::Reconfigured:
    case Reason::NoDestination:
    case Reason::ScriptFailed:
    case Reason::ReadOnly:
    case Reason::Doubtful:
        break;
    }
    return true;
}

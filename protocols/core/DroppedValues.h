// The count of values one connection let go without delivering them, by reason, and the
// summary line the connection logs of them: "Values dropped" with the exact numbers since
// the previous line, at most one line a second. The line is an error when it counts a loss;
// values settled as designed, or refused with a line of their own, make a notice.
// The connection's thread takes its summaries (take). When it has not taken one kOwnerLateMs
// after it fell due, that thread is held (a statement its server keeps waiting): the drops
// are told all the same, by a thread that drops values meanwhile (takeOverdue), each reason
// at most once in kHeldLineIntervalMs, and what such a line told is not told again.
// Thread: add(), takeOverdue() and the counters may be used from any thread (a mutex guards
// them); the connection takes its summaries on its own thread. The clock (monotonic
// milliseconds) is injected for tests and called under the mutex.
#pragma once

#include <QMutex>
#include <QString>
#include <array>
#include <functional>
#include <optional>

#include "RepeatedEventThrottle.h"

class DroppedValues
{
public:
    enum class Reason {
        InboxFull,       // the connection's inbox of routed values was full
        NotConnected,    // routed while not connected, with no buffer to keep it
        BufferFull,      // pushed out of the full disconnected buffer
        ScriptQueueFull, // a script run could not be queued: too many waiting
        PeerQueueFull,   // the connection's own queue toward its peer was full
        PeerLost,        // waiting toward the peer when the connection to it ended
        TimedOut,        // the peer never confirmed the write
        Oversized,       // larger than the connection takes
        Stopped,         // still waiting when the connection was stopped
        Overtaken,       // routed, and a newer value of its tag had arisen or been written since
        Refused,         // the peer sent it in a form the connection does not take
        InvalidValue,    // routed here, and the peer cannot hold it (a 16-bit register and "abc")
        PeerRefused,     // the peer answered the write with an error (a Modbus exception)
        // Sent, and the peer had not confirmed it when the connection ended: lost at most
        // (the summary's count is then an upper bound).
        Unconfirmed,
        // The tag names nothing the peer can be written at: a variable that could not be
        // made, an address outside the server's table, a tag the connection does not have,
        // a path off the service or a method it does not know.
        NoTarget,
        // The peer's library refused to take the write.
        WriteFailed,
        // Kept in the disconnected buffer when new settings were applied to the connection.
        Reconfigured,
        // Announced for a link whose destination connection no longer exists.
        NoDestination,
        // Received for a tag whose script failed on it.
        ScriptFailed,
        // Routed to a tag that may not be written (an input register).
        ReadOnly,
        // Reported with the text of a write still on its way and let go, past the bound of
        // such reports, before it could be told from that write's echo: another client's
        // value lost at most (the summary's count is then an upper bound).
        Doubtful,
    };
    static constexpr int kReasonCount = int(Reason::Doubtful) + 1;
    static constexpr qint64 kLogIntervalMs = 1000;
    static constexpr qint64 kOwnerLateMs = 2000;
    static constexpr qint64 kHeldLineIntervalMs = 60000;

    // An empty clock reads the process's monotonic clock.
    explicit DroppedValues(RepeatedEventThrottle::Clock clock = RepeatedEventThrottle::Clock());

    // Counts count values dropped for reason; tag names the last of them (may be empty).
    // Answers whether this starts a new run of drops: no summary is pending yet.
    bool add(Reason reason, qint64 count, const QString &tag);

    struct Summary
    {
        qint64 dropped = 0;
        QString details;
        // A reason that is a fault (isFault) is among those counted.
        bool fault = false;
    };
    // The drops since the last summary, when there are any and either force is set or the
    // last summary is at least kLogIntervalMs old; marks them as summarised. waitMs (may be
    // null) receives how long until a summary is due, when one is held back.
    std::optional<Summary> take(bool force, qint64 *waitMs = nullptr);
    // Any thread: when a summary fell due at least kOwnerLateMs ago and the owner has not
    // taken it, the drops of the reasons not told so for kHeldLineIntervalMs, marked as
    // summarised ("thread_busy_ms=" says how long the summary waited); the rest waits for
    // the owner's next summary.
    std::optional<Summary> takeOverdue();
    // Every value dropped since construction.
    qint64 total() const;

    // "inbox_full", "not_connected", ...
    static QString reasonName(Reason reason);
    // Whether a value let go for reason is a loss to report as an error. Overtaken values
    // were settled as designed (a newer value of their tag won); refused ones are reported
    // by the connection on a line of their own when refusing them.
    static bool isFault(Reason reason);

private:
    mutable QMutex mutex;
    std::array<qint64, kReasonCount> pending{};
    qint64 pendingTotal = 0;
    qint64 allTime = 0;
    QString lastTag;
    bool summaryPending = false;
    // When the owner is to take the pending summary, by the clock.
    qint64 dueAtMs = 0;
    RepeatedEventThrottle::Clock clock;
    RepeatedEventThrottle summaries;
    // Lines told for a held owner, by reason.
    RepeatedEventThrottle heldLines;
    // The summary of the reasons with pending counts that taken() selects, marked summarised.
    Summary summarise(const std::function<bool(Reason)> &taken);
};

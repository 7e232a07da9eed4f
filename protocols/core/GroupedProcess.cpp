#include "GroupedProcess.h"

#include <QTimer>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace {

// How long a killed child is waited for to be reaped.
constexpr int kReapWaitMs = 2000;

// SIGKILL to what is left of the group the child led, right after its end was seen here:
// processes it started and that did not go with it keep the group's id from being reused.
void killLeftovers(qint64 leader)
{
#ifdef Q_OS_UNIX
    if (leader > 0)
        ::kill(-pid_t(leader), SIGKILL);
#else
    Q_UNUSED(leader);
#endif
}

} // namespace

GroupedProcess::GroupedProcess(QObject *parent) : QProcess(parent)
{
#ifdef Q_OS_UNIX
    setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
}

GroupedProcess::~GroupedProcess()
{
    if (state() != NotRunning)
        end();
}

bool GroupedProcess::signalGroup(int signal_number)
{
    // Before the child runs its program it has started nothing and may not lead its group yet.
    if (state() != Running)
        return false;
#ifdef Q_OS_UNIX
    if (const qint64 leader = processId(); leader > 0)
        ::kill(-pid_t(leader), signal_number);
#endif
    return true;
}

void GroupedProcess::end(int grace_ms)
{
    if (state() == NotRunning)
        return;
    const qint64 leader = state() == Running ? processId() : 0;
#ifdef Q_OS_UNIX
    if (signalGroup(SIGTERM) && waitForFinished(grace_ms)) {
        killLeftovers(leader);
        return;
    }
    signalGroup(SIGKILL);
#else
    terminate();
    if (waitForFinished(grace_ms))
        return;
#endif
    kill();
    waitForFinished(kReapWaitMs);
    killLeftovers(leader);
}

void GroupedProcess::endAndDelete(int grace_ms)
{
    if (state() == NotRunning) {
        deleteLater();
        return;
    }
    const qint64 leader = state() == Running ? processId() : 0;
    const auto over = [this, leader] {
        killLeftovers(leader);
        deleteLater();
    };
    connect(this, &QProcess::finished, this, over);
    // Also the end of a child that never came to run its program, which does not finish.
    QTimer::singleShot(grace_ms, this, [this, over] {
        if (state() == NotRunning) {
            over();
        } else {
            signalGroup(SIGKILL);
            kill();
        }
    });
#ifdef Q_OS_UNIX
    if (!signalGroup(SIGTERM))
        kill();
#else
    terminate();
#endif
}

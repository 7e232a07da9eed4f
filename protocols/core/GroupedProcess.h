// A child process that leads a process group of its own, so that ending it ends whatever it
// started too: the interpreter a wrapper script runs without exec, a shell's commands. The
// group is sent SIGTERM, given a grace to go, then SIGKILL. An object destroyed while its
// child runs ends the group first, so nothing the child started outlives its owner.
// The group is signalled only while the child is known to run (not yet reaped), or at once
// after its end was waited for here: a group whose leader is gone has no id of its own, and
// that id may come to name another process.
// Thread: like QProcess, used only on the thread that created it.
#pragma once

#include <QProcess>

class GroupedProcess : public QProcess
{
public:
    // How long the group is given to end on SIGTERM before it is killed.
    static constexpr int kGraceMs = 500;

    explicit GroupedProcess(QObject *parent = nullptr);
    ~GroupedProcess() override;

    // Ends the group and waits for the child: SIGTERM, up to grace_ms for the child to go,
    // SIGKILL to whatever is left of the group. Blocks the thread up to grace_ms and the
    // time the killed child takes to be reaped.
    void end(int grace_ms = kGraceMs);
    // The same without blocking, for an object let go: SIGTERM now, SIGKILL to the group
    // once the child has gone or grace_ms have passed; the object then deletes itself.
    void endAndDelete(int grace_ms = kGraceMs);

private:
    // Sends signal_number to the running child's group; false when no child runs.
    bool signalGroup(int signal_number);
};

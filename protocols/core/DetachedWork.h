// Work that its owner does not wait for: a task that may outlive the object that started it
// (a dataset export ends a moment after a stop cut it, an e-mail dialogue with its server's
// time limits, a question to a database server that hangs ends with its connect time-out).
// Such work runs on the program's detached pools, made at their first use and never
// destroyed, so a task never meets a pool that is gone. The program's exit waits for the
// pools that hold something of the run's (finishForExit: an export's temporary file, a
// report's e-mail), bounded; work still under way then, and the work of
// pools that hold nothing of it (a question to a server, whose answer no one waits for any
// more), would meet the static objects the exit destroys (the log service, the Qt SQL
// connection registry, the message handler's expressions), so the program then leaves
// without destroying them (leave), once its logs are written.
// Thread: any.
#pragma once

#include <QDeadlineTimer>

class QThreadPool;

class DetachedWork
{
public:
    // Whether the program's exit waits for a pool's work, or leaves it to the process's end.
    enum class AtExit { Wait, Abandon };

    // The pool of one purpose (a name for the threads), made at its first use with at most
    // max_threads threads and at_exit; the same purpose always gives the same pool.
    static QThreadPool *pool(const char *purpose, int max_threads, AtExit at_exit = AtExit::Wait);
    // Waits until no detached pool has work left, or the deadline (one that ends) passes;
    // true when none has.
    static bool finish(QDeadlineTimer deadline);
    // finish, of the pools the program's exit waits for only.
    static bool finishForExit(QDeadlineTimer deadline);
    // Tasks started and not yet ended, on every detached pool.
    static int running();
    // Ends the process with exit_code at once, the standard streams flushed, without running
    // the destructors of static objects or the handlers registered with atexit.
    [[noreturn]] static void leave(int exit_code);
};

// Bounds how long a database session may keep its thread waiting for a server that says
// nothing. A server that stops (SIGSTOP, a hung host, a path that drops packets) leaves its
// kernel acknowledging TCP and keepalives, and libpq has no read time-out: a statement would
// wait for ever, and with it every stop of the program. The watchdog's own thread cuts such
// a wait by shutting down the session's socket (shutdown(2), never close: the client library
// still owns the descriptor, and a closed number could be handed to another file meanwhile);
// the blocked call then returns with a broken-connection error, as for any lost server.
//
// The rule, the one that decides every case: a wait is cut when the owner is inside a call
// to the server (a Busy scope) with a known socket, and the server has sent nothing for the
// bound since the later of the call's start and the last data the socket received (TCP_INFO;
// a socket that gives none, such as a local one, counts from the call's start), or when a
// stop asked for an end (stopRequested) and its grace has passed. A server that streams a
// long result is never cut; one that computes longer than the bound before its first byte is.
// Once cut, the session is dead: the owner asks wasCut() and opens a new one, never using the
// cut one again.
//
// Thread: owned by one thread (its connection's), which calls setSocket, Busy, wasCut and
// clearStop; stopRequested may be called from any thread. The watchdog's own thread only
// reads the socket's TCP_INFO and shuts it down, both under the lock that setSocket takes, so
// a descriptor the owner forgot is never touched. The socket's identity (its inode) is
// checked before the cut, in case the library replaced it inside a call (MariaDB's
// reconnect): a descriptor that is no longer the session's is left alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

class SqlSessionWatchdog
{
public:
    // The OPC UA client's bound for a silent server.
    static constexpr int kSilenceBoundMs = 15000;

    explicit SqlSessionWatchdog(int bound_ms = kSilenceBoundMs);
    ~SqlSessionWatchdog();
    SqlSessionWatchdog(const SqlSessionWatchdog &) = delete;
    SqlSessionWatchdog &operator=(const SqlSessionWatchdog &) = delete;

    // The session's socket (-1: none). Set after every open, and to -1 before the handle is
    // closed. A new socket clears the last cut.
    void setSocket(int socket);
    // The session broke: the client library has closed its socket, which is no longer
    // touched; a cut made stays told.
    void forgetSocket();
    void setBound(int ms);

    // The owner waits for the server while one lives (nested scopes count as the outermost).
    class Busy
    {
    public:
        explicit Busy(SqlSessionWatchdog &watchdog);
        ~Busy();
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        SqlSessionWatchdog &watchdog;
    };

    // Any thread: a stop. From now on every wait for the server ends grace_ms after this call
    // at the latest, until clearStop().
    void stopRequested(int grace_ms);
    void clearStop();

    // Owner's thread: whether the session had ended when asked: the server closed its end of
    // the socket, or the library closed or replaced the socket, or it was forgotten as broken.
    // A statement sent after that never reached the server, so its outcome is known.
    bool serverClosed() const;

    enum class Cut { None, Silence, Stop };
    // Whether, and why, the session's socket was cut since it was set.
    Cut wasCut() const;

private:
    using Clock = std::chrono::steady_clock;
    void watch();
    // Under the lock: when the wait under way is to be cut, if it is.
    Clock::time_point deadline(Clock::time_point now) const;

    mutable std::mutex mutex;
    std::condition_variable wake;
    int socket_ = -1;
    unsigned long inode = 0;
    // The session's socket was known and is gone (forgetSocket, or closed by the library).
    bool broken = false;
    int boundMs;
    int busyDepth = 0;
    Clock::time_point busySince;
    std::optional<Clock::time_point> stopAt;
    Cut cut = Cut::None;
    bool quit = false;
    std::thread thread;
};

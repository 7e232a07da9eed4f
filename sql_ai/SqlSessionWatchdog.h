// Bounds how long a database session may keep its thread waiting for a server that neither
// answers nor works. A server that stops (SIGSTOP, a hung host, a path that drops packets)
// leaves its kernel acknowledging TCP and keepalives, and libpq has no read time-out: a
// statement would wait for ever, and with it every stop of the program. The watchdog's own
// thread cuts such a wait by shutting down the session's socket (shutdown(2), never close:
// the client library still owns the descriptor, and a closed number could be handed to
// another file meanwhile); the blocked call then returns with a broken-connection error, as
// for any lost server.
//
// From the socket alone a server that computes (a sort of a large table before its first
// row, a statement waiting for another session's lock) and a server that stopped look
// alike. So the server itself is asked: a session's witness (Witness; SqlServerWitness for
// SQL servers) asks it, on a short session of its own, whether it is working on the watched
// session's statement, and an answer that it is counts as a word from the server.
//
// The rule, the one that decides every case: a wait is cut when the owner is inside a call
// to the server (a Busy scope) with a known socket, and the server has given no word for the
// bound since the later of the call's start, the last data the socket received (TCP_INFO; a
// socket that gives none, such as a local one, counts from the call's start) and the last
// time the witness heard it say it works on the session; or when a stop asked for an end
// (stopRequested) and its grace has passed. The witness is asked once the wait has had no
// word for a third of the bound, and again every third of the bound while it stays so; it
// answers later, from its own thread, and an answer that never comes (a server that cannot
// answer within the bound is the dead one) leaves the wait to be cut. A server that streams
// a long result, or works for hours on one statement, is never cut; one that stopped is,
// the bound after its last word.
// Once cut, the session is dead: the owner asks wasCut() and opens a new one, never using the
// cut one again.
//
// Thread: owned by one thread (its connection's), which calls setSocket, Busy, wasCut and
// clearStop; stopRequested may be called from any thread. The watchdog's own thread only
// reads the socket's TCP_INFO, asks the witness (which never blocks) and shuts the socket
// down, all under the lock that setSocket takes, so a descriptor the owner forgot is never
// touched. The socket's identity (its inode) is checked before the cut, in case the library
// replaced it inside a call: a descriptor that is no longer the session's is left alone.
#pragma once

#include <chrono>
#include <QtGlobal>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class SqlSessionWatchdog
{
public:
    using Clock = std::chrono::steady_clock;
    // The OPC UA client's bound for a silent server.
    static constexpr int kSilenceBoundMs = 15000;

    // Asks the server itself whether it works on the watched session's statement.
    class Witness
    {
    public:
        virtual ~Witness() = default;
        // The watchdog's thread, under its lock: asks the server unless a question is under
        // way, and returns at once (the answer comes later, through lastWorking).
        virtual void ask() = 0;
        // Any thread: when the server last said it works on the session's statement; the
        // clock's epoch while it never did.
        virtual Clock::time_point lastWorking() const = 0;
    };

    // now: the clock the watchdog reads (empty: Clock's); a test that sets its own calls
    // lookAgain() whenever it moves it.
    explicit SqlSessionWatchdog(int bound_ms = kSilenceBoundMs, std::function<Clock::time_point()> now = {});
    ~SqlSessionWatchdog();
    SqlSessionWatchdog(const SqlSessionWatchdog &) = delete;
    SqlSessionWatchdog &operator=(const SqlSessionWatchdog &) = delete;

    // The session's socket (-1: none) and the witness of its session (null: none). Set after
    // every open, and to -1 before the handle is closed (which lets the witness go). A new
    // socket clears the last cut.
    void setSocket(int socket, std::shared_ptr<Witness> witness = nullptr);
    // The session broke: the client library has closed its socket, which is no longer
    // touched; a cut made stays told.
    void forgetSocket();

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

    // For tests with a clock of their own: wakes the watchdog's thread and returns once it
    // has looked at the clock again (asked the witness, cut, or gone back to waiting).
    void lookAgain();

private:
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    void watch();
    // Under the lock: the later of the call's start and the server's last word.
    Clock::time_point lastWord(Clock::time_point now) const;
    // Under the lock: when the wait under way is to be cut, if it is, given its last word.
    Clock::time_point deadline(Clock::time_point last_word) const;

    mutable std::mutex mutex;
    std::condition_variable wake;
    int socket_ = -1;
    unsigned long inode = 0;
    std::shared_ptr<Witness> witness;
    // The session's socket was known and is gone (forgetSocket, or closed by the library).
    bool broken = false;
    int boundMs;
    int busyDepth = 0;
    Clock::time_point busySince;
    // When the witness was last asked (what counts is a question after the last word).
    std::optional<Clock::time_point> askedAt;
    std::optional<Clock::time_point> stopAt;
    Cut cut = Cut::None;
    bool quit = false;
    std::function<Clock::time_point()> now_;
    // lookAgain(): the looks asked for, and those the watchdog's thread has made.
    std::condition_variable looked;
    quint64 looksAsked = 0;
    quint64 looksMade = 0;
    std::thread thread;
};

/*
 * Implements the watchdog with one thread that runs watch() for the object's whole life. The
 * thread sleeps until the owner is inside a Busy scope with a socket set. It then takes the latest
 * word from the call's start, TCP_INFO and the witness, and does one of three things: cuts the
 * socket with shutdown, asks the witness, or sleeps until the next question or the deadline. Every
 * change the thread must see (setSocket, the outermost Busy, stopRequested, destruction) is made
 * under the mutex and followed by a notify on wake.
 */
#include "SqlSessionWatchdog.h"

#include <algorithm>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// Gives 0 for a negative or unreadable descriptor, so such a socket has identity 0.
unsigned long inodeOf(int socket)
{
    struct stat status {};
    return socket >= 0 && fstat(socket, &status) == 0 ? static_cast<unsigned long>(status.st_ino) : 0;
}

} // namespace

// The thread is the last member declared, so it starts only after every field it reads is
// constructed.
SqlSessionWatchdog::SqlSessionWatchdog(int bound_ms, std::function<Clock::time_point()> now)
    : boundMs(bound_ms), now_(std::move(now)), thread([this] { watch(); })
{
}

SqlSessionWatchdog::~SqlSessionWatchdog()
{
    {
        std::lock_guard lock(mutex);
        quit = true;
    }
    wake.notify_all();
    thread.join();
}

void SqlSessionWatchdog::setSocket(int socket, std::shared_ptr<Witness> witness)
{
    // The old witness is moved into this local so that it is released after the lock is dropped,
    // not while it is held.
    std::shared_ptr<Witness> before;
    {
        std::lock_guard lock(mutex);
        socket_ = socket;
        inode = inodeOf(socket);
        broken = false;
        cut = Cut::None;
        before = std::exchange(this->witness, std::move(witness));
    }
    wake.notify_all();
}

void SqlSessionWatchdog::forgetSocket()
{
    std::lock_guard lock(mutex);
    socket_ = -1;
    inode = 0;
    // Unlike setSocket(-1), this makes serverClosed() answer true; cut is left as it was.
    broken = true;
}

SqlSessionWatchdog::Busy::Busy(SqlSessionWatchdog &watchdog) : watchdog(watchdog)
{
    {
        std::lock_guard lock(watchdog.mutex);
        // Only the outermost scope sets busySince and wakes the thread; depth 1 to 2 only counts.
        if (watchdog.busyDepth++ > 0)
            return;
        watchdog.busySince = watchdog.now();
    }
    watchdog.wake.notify_all();
}

SqlSessionWatchdog::Busy::~Busy()
{
    std::lock_guard lock(watchdog.mutex);
    // No notify here: the thread finds depth 0 when it next wakes and then waits without a bound.
    --watchdog.busyDepth;
}

void SqlSessionWatchdog::stopRequested(int grace_ms)
{
    {
        std::lock_guard lock(mutex);
        const Clock::time_point at = now() + std::chrono::milliseconds(grace_ms);
        // The earliest end wins: a grace of 5000 ms and then one of 1000 ms at the same moment
        // give now+1000, and a later, longer grace never extends it.
        stopAt = stopAt ? std::min(*stopAt, at) : at;
    }
    wake.notify_all();
}

void SqlSessionWatchdog::clearStop()
{
    std::lock_guard lock(mutex);
    stopAt.reset();
}

SqlSessionWatchdog::Cut SqlSessionWatchdog::wasCut() const
{
    std::lock_guard lock(mutex);
    return cut;
}

void SqlSessionWatchdog::lookAgain()
{
    std::unique_lock lock(mutex);
    const quint64 asked = ++looksAsked;
    wake.notify_all();
    looked.wait(lock, [&] { return looksMade >= asked; });
}

bool SqlSessionWatchdog::serverClosed() const
{
    std::lock_guard lock(mutex);
    // A socket the library closed, or replaced, ended with its session.
    if (socket_ < 0)
        return broken;
    if (inodeOf(socket_) != inode)
        return true;
    pollfd entry{socket_, POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

SqlSessionWatchdog::Clock::time_point SqlSessionWatchdog::lastWord(Clock::time_point now) const
{
    Clock::time_point since = busySince;
    tcp_info info {};
    socklen_t size = sizeof(info);
    // Example: busy since t=0, now t=10000, last data 2000 ms ago gives a last word at 8000. When
    // getsockopt fails, only busySince and the witness count.
    if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
        since = std::max(since, now - std::chrono::milliseconds(info.tcpi_last_data_recv));
    if (witness)
        since = std::max(since, witness->lastWorking());
    return since;
}

SqlSessionWatchdog::Clock::time_point SqlSessionWatchdog::deadline(Clock::time_point last_word) const
{
    // Example: a word at 8000 with a bound of 15000 ms gives 23000; a stop at 12000 moves the cut
    // to 12000.
    const Clock::time_point silent = last_word + std::chrono::milliseconds(boundMs);
    return stopAt ? std::min(silent, *stopAt) : silent;
}

void SqlSessionWatchdog::watch()
{
    std::unique_lock lock(mutex);
    while (!quit) {
        // The looks asked for until now are made once this pass waits again.
        const quint64 answering = looksAsked;
        const auto waitFor = [&](std::optional<Clock::duration> longest) {
            looksMade = answering;
            looked.notify_all();
            if (longest)
                wake.wait_for(lock, *longest);
            else
                wake.wait(lock);
        };
        if (busyDepth == 0 || socket_ < 0 || cut != Cut::None) {
            waitFor(std::nullopt);
            continue;
        }
        const Clock::time_point at = now();
        const Clock::time_point word = lastWord(at);
        const Clock::time_point end = deadline(word);
        if (at >= end) {
            // After a cut, the loop's next pass waits, because cut is no longer None.
            cut = stopAt && at >= *stopAt ? Cut::Stop : Cut::Silence;
            if (inodeOf(socket_) == inode)
                shutdown(socket_, SHUT_RDWR);
            continue;
        }
        Clock::time_point next = end;
        if (witness) {
            // A third of the bound without a word: the server is asked, and asked again a
            // third of the bound after each question that brought no word.
            const std::chrono::milliseconds quiet(boundMs / 3);
            Clock::time_point ask_at = word + quiet;
            // With a bound of 15000 ms, quiet is 5000. A word at 0 brings questions at 5000 and
            // 10000. A word at 7000 makes the question at 5000 stale, so the next one is at 12000.
            if (askedAt && *askedAt >= word)
                ask_at = std::max(ask_at, *askedAt + quiet);
            if (at >= ask_at) {
                witness->ask();
                askedAt = at;
                ask_at = at + quiet;
            }
            next = std::min(next, ask_at);
        }
        // Measured on the clock read: a clock a test sets moves only when it says so.
        waitFor(next - at);
    }
    // On quit every asked look counts as made, so no lookAgain() caller is left waiting.
    looksMade = looksAsked;
    looked.notify_all();
}

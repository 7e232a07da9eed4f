#include "SqlSessionWatchdog.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

unsigned long inodeOf(int socket)
{
    struct stat status {};
    return socket >= 0 && fstat(socket, &status) == 0 ? static_cast<unsigned long>(status.st_ino) : 0;
}

} // namespace

SqlSessionWatchdog::SqlSessionWatchdog(int bound_ms) : boundMs(bound_ms), thread([this] { watch(); }) {}

SqlSessionWatchdog::~SqlSessionWatchdog()
{
    {
        std::lock_guard lock(mutex);
        quit = true;
    }
    wake.notify_all();
    thread.join();
}

void SqlSessionWatchdog::setSocket(int socket)
{
    {
        std::lock_guard lock(mutex);
        socket_ = socket;
        inode = inodeOf(socket);
        broken = socket >= 0 && inode == 0;
        cut = Cut::None;
    }
    wake.notify_all();
}

void SqlSessionWatchdog::forgetSocket()
{
    std::lock_guard lock(mutex);
    socket_ = -1;
    inode = 0;
    broken = true;
}

void SqlSessionWatchdog::setBound(int ms)
{
    {
        std::lock_guard lock(mutex);
        boundMs = ms;
    }
    wake.notify_all();
}

SqlSessionWatchdog::Busy::Busy(SqlSessionWatchdog &watchdog) : watchdog(watchdog)
{
    {
        std::lock_guard lock(watchdog.mutex);
        if (watchdog.busyDepth++ > 0)
            return;
        watchdog.busySince = Clock::now();
    }
    watchdog.wake.notify_all();
}

SqlSessionWatchdog::Busy::~Busy()
{
    std::lock_guard lock(watchdog.mutex);
    --watchdog.busyDepth;
}

void SqlSessionWatchdog::stopRequested(int grace_ms)
{
    {
        std::lock_guard lock(mutex);
        const Clock::time_point at = Clock::now() + std::chrono::milliseconds(grace_ms);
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

SqlSessionWatchdog::Clock::time_point SqlSessionWatchdog::deadline(Clock::time_point now) const
{
    Clock::time_point since = busySince;
    tcp_info info {};
    socklen_t size = sizeof(info);
    if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
        since = std::max(since, now - std::chrono::milliseconds(info.tcpi_last_data_recv));
    const Clock::time_point silent = since + std::chrono::milliseconds(boundMs);
    return stopAt ? std::min(silent, *stopAt) : silent;
}

void SqlSessionWatchdog::watch()
{
    std::unique_lock lock(mutex);
    while (!quit) {
        if (busyDepth == 0 || socket_ < 0 || cut != Cut::None) {
            wake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        const Clock::time_point end = deadline(now);
        if (now < end) {
            wake.wait_until(lock, end);
            continue;
        }
        cut = stopAt && now >= *stopAt ? Cut::Stop : Cut::Silence;
        if (inodeOf(socket_) == inode)
            shutdown(socket_, SHUT_RDWR);
    }
}

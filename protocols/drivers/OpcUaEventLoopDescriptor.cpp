/*
 * On Linux, scans this process's open descriptors for epoll instances, reads each one's fdinfo
 * list of watched descriptors, and returns the first epoll that watches a socket listening on the
 * port. hasEvents then polls that epoll without waiting. On other systems, find returns -1 and the
 * checks return false.
 */
#include "OpcUaEventLoopDescriptor.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

bool OpcUaEventLoopDescriptor::isListeningOn(int fd, quint16 port)
{
#ifdef Q_OS_LINUX
    int listening = 0;
    socklen_t length = sizeof listening;
    // Only sockets in the listen state report SO_ACCEPTCONN as nonzero; a descriptor that is not a
    // socket makes getsockopt fail.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        return false;
    // Large enough for IPv4 and IPv6 addresses; any other family falls through to false.
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &address_length) != 0)
        return false;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port) == port;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port) == port;
#else
    Q_UNUSED(fd);
    Q_UNUSED(port);
#endif
    return false;
}

bool OpcUaEventLoopDescriptor::hasEvents(int fd)
{
#ifdef Q_OS_LINUX
    pollfd entry{fd, POLLIN, 0};
    // A timeout of 0 returns at once; an epoll descriptor is readable while any descriptor it
    // watches has ready events.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
#else
    Q_UNUSED(fd);
    return false;
#endif
}

int OpcUaEventLoopDescriptor::find(quint16 port)
{
#ifdef Q_OS_LINUX
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        if (!ok)
            continue;
        // One byte is kept free because readlink writes no terminating zero; longer targets are
        // cut short and fail the match.
        char target[64] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + entry.toLatin1();
        const ssize_t size = readlink(link.constData(), target, sizeof target - 1);
        if (size <= 0 || QByteArrayView(target, size) != QByteArrayView("anon_inode:[eventpoll]"))
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + entry);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        // Lines "tfd:        7 events:       19 data: ..." name the watched descriptors.
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (!line.startsWith("tfd:"))
                continue;
            const QList<QByteArray> words = line.simplified().split(' ');
            // After simplified(), "tfd:        7 events: ..." splits into "tfd:", "7", ..., so
            // word 1 is the watched descriptor, 7.
            if (words.size() > 1 && isListeningOn(words.at(1).toInt(), port))
                return fd;
        }
    }
#else
    Q_UNUSED(port);
#endif
    return -1;
}

/*
 * Handles SIGINT, SIGTERM and SIGHUP. Before listen() the handler ends the process with _exit(0);
 * afterwards it writes the signal number as one byte into a socket pair. A QSocketNotifier on the
 * read end runs readSignal, which emits terminationRequested once for each byte. The socket pair
 * and the flag are static because the handler is a plain function. The destructor puts back the
 * handlers saved at construction and closes both ends.
 */
#include "TerminationSignalNotifier.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

#include "AppLogging.h"

int TerminationSignalNotifier::socketPair[2] = {-1, -1};
volatile std::sig_atomic_t TerminationSignalNotifier::listening = 0;

TerminationSignalNotifier::TerminationSignalNotifier(QObject *parent) : QObject(parent)
{
    // On failure both ends become -1, so no handler is installed and listen() does nothing.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketPair) != 0) {
        qCWarning(lcApp) << "Cannot watch for termination signals: socketpair failed" << errno;
        socketPair[0] = socketPair[1] = -1;
        return;
    }
    // The handler must never block, whatever is pending.
    ::fcntl(socketPair[0], F_SETFL, ::fcntl(socketPair[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(socketPair[1], F_SETFL, ::fcntl(socketPair[1], F_GETFL) | O_NONBLOCK);

    struct sigaction action = {};
    action.sa_handler = &TerminationSignalNotifier::handleSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        const bool found = ::sigaction(kSignals[i], nullptr, &previous[i]) == 0;
        // A hang-up the program was started to ignore (nohup) stays ignored.
        if (found && kSignals[i] == SIGHUP && previous[i].sa_handler == SIG_IGN)
            continue;
        if (!found || ::sigaction(kSignals[i], &action, nullptr) != 0) {
            qCWarning(lcApp) << "Cannot watch for termination signals: sigaction failed" << errno;
            // A failure part way through puts back the handlers already replaced.
            restoreHandlers();
            return;
        }
        handled[i] = true;
    }
}

void TerminationSignalNotifier::listen()
{
    if (notifier || socketPair[0] < 0)
        return;
    notifier = new QSocketNotifier(socketPair[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignalNotifier::readSignal);
    listening = 1;
}

TerminationSignalNotifier::~TerminationSignalNotifier()
{
    restoreHandlers();
    listening = 0;
    delete notifier;
    for (int &fd : socketPair) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignalNotifier::restoreHandlers()
{
    for (size_t i = 0; i < kSignals.size(); ++i) {
        if (std::exchange(handled[i], false))
            ::sigaction(kSignals[i], &previous[i], nullptr);
    }
}

void TerminationSignalNotifier::handleSignal(int signal_number)
{
    if (!listening)
        ::_exit(0);
    // write may change errno, and the interrupted code must see its own value afterwards.
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = ::write(socketPair[1], &byte, 1);
    errno = saved_errno;
}

void TerminationSignalNotifier::readSignal()
{
    unsigned char byte = 0;
    // The read end is non-blocking, so the loop stops when no byte is left instead of waiting for
    // one.
    while (::read(socketPair[0], &byte, 1) == 1)
        Q_EMIT terminationRequested(int(byte));
}

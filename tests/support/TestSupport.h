// Helpers for tests; used on the test's main thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QTest>
#include <QString>
#include <QStringList>
#include <type_traits>

#include "LinkData.h"

namespace TestSupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
quint16 freeTcpPort();
// Root of the source tree (QF_SOURCE_DIR, set by CTest; else the tree the build was made
// from), for fixtures kept in the repo.
QString sourceDir();
// Absolute path of an executable on PATH, or empty.
QString findProgram(const QString &name);

// Waits for a connection future and hands back its result.
template <typename T>
T await(QFuture<T> future)
{
    future.waitForFinished();
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

// True under CI (the CI variable is set), where a missing peer is a failure, not a skip.
bool underCi();
// Appends "program::function: reason" to the file named by QF_SKIPPED_LOG, so that the suite's
// runner can list every skip at the end.
void recordSkip(const QString &reason);

// A link to tag of the connection named protocol, with its key made.
LinkData linkTo(const QString &protocol, const QString &tag);

// Deletes an object on the thread it lives on and waits until it is gone.
void deleteOnOwnThread(QObject *object);

// Peak resident memory of this process so far in kB (VmHWM), or -1 when unread.
qint64 peakResidentKb();

// Cuts this process's TCP connections to the given port (shut down both ways, as a network
// that drops them would end them), all but the sockets spared; answers how many.
int cutConnectionsTo(quint16 port, const QList<int> &spared = {});

// Whether process pid runs: it exists and is no zombie (which only waits to be reaped).
bool processRuns(qint64 pid);
// The processes of the process group pgid that run (zombies left out).
QList<qint64> groupMembersRunning(qint64 pgid);

} // namespace TestSupport

// Skips the current test (or the whole program from initTestCase) and records why.
#define QF_SKIP(reason)                                                                                              \
    do {                                                                                                             \
        const QString qfSkipReason_ = (reason);                                                                      \
        TestSupport::recordSkip(qfSkipReason_);                                                                      \
        QSKIP(qPrintable(qfSkipReason_));                                                                            \
    } while (false)

// A peer the test needs (a server, a program, a package) is missing: a skip on a developer's
// machine, a failure with the reason under CI.
#define QF_SKIP_PEER(reason)                                                                                         \
    do {                                                                                                             \
        const QString qfPeerReason_ = (reason);                                                                      \
        if (TestSupport::underCi())                                                                                  \
            QFAIL(qPrintable(QStringLiteral("a peer is missing under CI: ") + qfPeerReason_));                     \
        QF_SKIP(qfPeerReason_);                                                                                      \
    } while (false)

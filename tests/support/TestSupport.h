// Helpers for tests; used on the test's main thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <type_traits>

namespace TestSupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
quint16 freeTcpPort();
// Root of the source tree (QF_SOURCE_DIR, set by CTest), for fixtures kept in the repo.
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

// Deletes an object on the thread it lives on and waits until it is gone.
void deleteOnOwnThread(QObject *object);

} // namespace TestSupport

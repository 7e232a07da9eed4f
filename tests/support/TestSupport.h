// Helpers for tests; used on the test's main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace TestSupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
quint16 freeTcpPort();
// Root of the source tree (QF_SOURCE_DIR, set by CTest), for fixtures kept in the repo.
QString sourceDir();
// Absolute path of an executable on PATH, or empty.
QString findProgram(const QString &name);

} // namespace TestSupport

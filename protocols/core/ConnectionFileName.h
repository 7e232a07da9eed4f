// A file or folder name made from a connection name, for the files a connection keeps of
// its own. Pure; any thread.
#pragma once

#include <QString>

namespace ConnectionFileName {

// The trimmed name with every character other than ASCII letters, digits, ".", "_" and "-"
// replaced by "_" (a name of dots alone becomes "_", an empty one empty_name); when that
// changed the name, "_" and the first 8 hex digits of the name's SHA-1 are appended, so
// that two names never share a file.
QString of(const QString &connection_name, const QString &empty_name);

} // namespace ConnectionFileName

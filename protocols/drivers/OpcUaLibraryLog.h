// Sends the log output of the open62541 stack to a Qt logging category: library errors
// as warnings, everything else as debug messages. The library quotes what its peer sends
// (the reason of an error message): the connection's secrets are cut out of every line
// before it is shortened to its first 512 characters.
// Thread: the logger may be used from any thread; it holds no state but the category and
// the secrets, which never change.
#pragma once

#include <QLoggingCategory>
#include <QStringList>
#include <open62541/plugin/log.h>

using OpcUaLoggingCategory = const QLoggingCategory &(*)();

// A logger for a client or server configuration, which owns it from then on and frees it
// through its clear callback. secrets: texts no line may show (see PeerText::redacted).
// Null when out of memory.
UA_Logger *newOpcUaLibraryLogger(OpcUaLoggingCategory category, QStringList secrets = {});

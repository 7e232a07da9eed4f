// Sends the log output of the open62541 stack to a Qt logging category: library errors
// as warnings, everything else as debug messages.
// Thread: the logger may be used from any thread; it holds no state but the category.
#pragma once

#include <QLoggingCategory>
#include <open62541/plugin/log.h>

using OpcUaLoggingCategory = const QLoggingCategory &(*)();

// A logger for a client or server configuration, which owns it from then on and frees it
// through its clear callback. Null when out of memory.
UA_Logger *newOpcUaLibraryLogger(OpcUaLoggingCategory category);

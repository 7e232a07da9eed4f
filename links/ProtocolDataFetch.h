// Blocking read of one connection's data for the view model's editing operations.
// Thread: GUI thread; blocks until the connection's thread has answered.
#pragma once

#include <optional>

#include "ProtocolData.h"

class ProtocolManager;

// A copy of the connection's data, named after the connection when its own name is empty;
// nothing when the manager holds no such connection.
std::optional<ProtocolData> fetchProtocolData(const ProtocolManager &manager, const QString &name);

#include "OpcUaServerHandle.h"

#include <cstring>
#include <open62541/server_config_default.h>

#include "OpcUaLibraryLog.h"

Q_LOGGING_CATEGORY(lcOpcUa, "quenderfall.opcua", QtInfoMsg)

bool OpcUaServerHandle::create()
{
    reset();
    // What UA_Server_new does, with the library's log sent to our category from the
    // first message on. The configuration (and with it the logger) belongs to the server
    // afterwards, also when the creation fails.
    UA_Logger *logger = newOpcUaLibraryLogger(&lcOpcUa);
    if (!logger)
        return false;
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = logger;
    if (UA_ServerConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(&config);
        return false;
    }
    server_ = UA_Server_newWithConfig(&config);
    return server_ != nullptr;
}

UA_StatusCode OpcUaServerHandle::startup()
{
    if (!server_)
        return UA_STATUSCODE_BADINTERNALERROR;
    const UA_StatusCode status = UA_Server_run_startup(server_);
    running_ = status == UA_STATUSCODE_GOOD;
    return status;
}

namespace {
void wakeEventLoop(UA_Server *, void *)
{
}
} // namespace

void OpcUaServerHandle::reset()
{
    if (server_) {
        if (running_) {
            // The shutdown runs the stack's event loop until its sockets are closed, each
            // round waiting up to 100 ms for network events that no longer come. A timer
            // due every millisecond ends each round at once.
            UA_UInt64 wake = 0;
            UA_Server_addRepeatedCallback(server_, &wakeEventLoop, nullptr, 1.0, &wake);
            UA_Server_run_shutdown(server_);
        }
        UA_Server_delete(server_);
        server_ = nullptr;
    }
    running_ = false;
}

UA_ServerConfig *OpcUaServerHandle::config() const
{
    return server_ ? UA_Server_getConfig(server_) : nullptr;
}

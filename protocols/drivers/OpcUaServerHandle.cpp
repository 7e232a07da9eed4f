#include "OpcUaServerHandle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <open62541/server_config_default.h>

Q_LOGGING_CATEGORY(lcOpcUa, "quenderfall.opcua", QtInfoMsg)

namespace {
void forwardLibraryLog(void *, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args)
{
    const bool error = level >= UA_LOGLEVEL_ERROR;
    if (error ? !lcOpcUa().isWarningEnabled() : !lcOpcUa().isDebugEnabled())
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, msg, args);
    if (error)
        qCWarning(lcOpcUa, "open62541: %s", text);
    else
        qCDebug(lcOpcUa, "open62541: %s", text);
}

void freeLogger(UA_Logger *logger)
{
    UA_free(logger);
}
} // namespace

bool OpcUaServerHandle::create()
{
    reset();
    // What UA_Server_new does, with the library's log sent to our category from the
    // first message on. The configuration (and with it the logger) belongs to the server
    // afterwards, also when the creation fails.
    auto *logger = static_cast<UA_Logger *>(UA_malloc(sizeof(UA_Logger)));
    if (!logger)
        return false;
    logger->log = &forwardLibraryLog;
    logger->context = nullptr;
    logger->clear = &freeLogger;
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

void OpcUaServerHandle::reset()
{
    if (server_) {
        if (running_)
            UA_Server_run_shutdown(server_);
        UA_Server_delete(server_);
        server_ = nullptr;
    }
    running_ = false;
}

UA_ServerConfig *OpcUaServerHandle::config() const
{
    return server_ ? UA_Server_getConfig(server_) : nullptr;
}

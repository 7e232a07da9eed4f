// Owner of one embedded open62541 server: creates it, starts it, and on reset or
// destruction shuts it down (when it was started) before deleting it. The stack's log
// output is sent to the category "quenderfall.opcua" (library errors as warnings, the
// rest as debug messages).
// Thread: used only on the thread of the connection that owns it; the server is driven
// there through non-blocking iterations only.
#pragma once

#include <QLoggingCategory>
#include <open62541/server.h>

Q_DECLARE_LOGGING_CATEGORY(lcOpcUa)

class OpcUaServerHandle
{
public:
    OpcUaServerHandle() = default;
    ~OpcUaServerHandle() { reset(); }
    OpcUaServerHandle(const OpcUaServerHandle &) = delete;
    OpcUaServerHandle &operator=(const OpcUaServerHandle &) = delete;

    // Replaces any server held by a fresh one with the library's default configuration.
    // False when the library could not create one.
    bool create();
    // UA_Server_run_startup; on Good the server counts as running.
    UA_StatusCode startup();
    // Shuts a running server down, then deletes it. Safe in every state.
    void reset();

    UA_Server *get() const { return server_; }
    UA_ServerConfig *config() const;
    bool isRunning() const { return running_; }
    explicit operator bool() const { return server_ != nullptr; }

private:
    UA_Server *server_ = nullptr;
    bool running_ = false;
};

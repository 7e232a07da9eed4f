// Owning holder of one libmosquitto client. Releasing it (reset, assignment, destruction)
// first detaches the client's callbacks and user data, so the network thread can no longer
// reach the object that registered them, then frees the client with mosquitto_destroy,
// which also ends a network thread that is still running. Move-only.
// Thread: used by one thread at a time, the thread that owns the client; only the
// library's own network thread runs beside it.
#pragma once

#include <mosquitto.h>

class MosquittoHandle
{
public:
    MosquittoHandle() = default;
    explicit MosquittoHandle(mosquitto *client) : client_(client) {}
    ~MosquittoHandle() { reset(); }

    MosquittoHandle(const MosquittoHandle &) = delete;
    MosquittoHandle &operator=(const MosquittoHandle &) = delete;
    MosquittoHandle(MosquittoHandle &&other) noexcept : client_(other.client_) { other.client_ = nullptr; }
    MosquittoHandle &operator=(MosquittoHandle &&other) noexcept;

    mosquitto *get() const { return client_; }
    explicit operator bool() const { return client_ != nullptr; }

    // Frees the current client (if any) and takes over client.
    void reset(mosquitto *client = nullptr);
    // Detaches the connect, disconnect and message callbacks and the user data. The
    // library swaps callbacks under the lock it holds while running one, so once this
    // returns no callback of this client runs any more.
    void detachCallbacks();

private:
    static void detach(mosquitto *client);

    mosquitto *client_ = nullptr;
};

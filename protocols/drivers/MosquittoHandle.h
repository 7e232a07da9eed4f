// Owning holder of one libmosquitto client. Releasing it (reset, assignment, destruction)
// first detaches the client's callbacks and user data, so that no callback can reach the
// object that registered them any more, then frees the client with mosquitto_destroy.
// Move-only.
// Thread: used by the one thread that owns the client and drives it (mosquitto_loop_read,
// _write and _misc from its event loop); the client has no network thread of its own.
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
    // The library (2.0) makes a local socket pair in mosquitto_new, only to wake its own
    // network thread when something is queued: every queued packet (each publish, and the
    // CONNECT itself) writes one byte into it. A client driven without that thread never
    // reads the pair, so those bytes only fill it, and once it is full each publish still
    // pays for a write that fails. Call right after the first connect of such a client:
    // closes the pair and marks it absent, so that nothing is written per publish. The
    // library has no call for this: the pair is the two descriptors after the client's own
    // socket at the head of the client's structure. Nothing is touched unless the library
    // is 2.0, the head's first field is the client's socket, the two after it are
    // non-blocking local stream sockets, and the read end holds just the one zero byte the
    // connect wrote. True also when the pair was closed before; false when it was left as
    // it was.
    bool closeWakeupPair();

private:
    static void detach(mosquitto *client);

    mosquitto *client_ = nullptr;
};

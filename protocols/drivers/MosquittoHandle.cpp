#include "MosquittoHandle.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A non-blocking local stream socket, as the library makes the two ends of its pair.
bool isWakeupEnd(int fd)
{
    if (fd < 0)
        return false;
    int domain = -1;
    int type = -1;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return false;
    size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK);
}

// The read end holds the one zero byte that the connect's CONNECT packet wrote, and nothing
// else.
bool holdsConnectWakeup(int read_end)
{
    char bytes[2] = {1, 1};
    return ::recv(read_end, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT) == 1 && bytes[0] == 0;
}
} // namespace

MosquittoHandle &MosquittoHandle::operator=(MosquittoHandle &&other) noexcept
{
    if (this != &other) {
        reset(other.client_);
        other.client_ = nullptr;
    }
    return *this;
}

void MosquittoHandle::reset(mosquitto *client)
{
    mosquitto *old = client_;
    client_ = client;
    if (!old)
        return;
    detach(old);
    mosquitto_destroy(old);
}

void MosquittoHandle::detachCallbacks()
{
    if (client_)
        detach(client_);
}

void MosquittoHandle::detach(mosquitto *client)
{
    mosquitto_connect_callback_set(client, nullptr);
    mosquitto_disconnect_callback_set(client, nullptr);
    mosquitto_message_callback_set(client, nullptr);
    mosquitto_message_v5_callback_set(client, nullptr);
    mosquitto_unsubscribe_callback_set(client, nullptr);
    mosquitto_user_data_set(client, nullptr);
}

bool MosquittoHandle::closeWakeupPair()
{
    if (!client_)
        return false;
    int major = 0;
    int minor = 0;
    int revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    if (major != 2 || minor != 0)
        return false;
    // struct mosquitto begins with: the socket, then the pair's read and write ends.
    int *head = reinterpret_cast<int *>(client_);
    const int socket = mosquitto_socket(client_);
    const int read_end = head[1];
    const int write_end = head[2];
    if (socket < 0 || head[0] != socket)
        return false;
    if (read_end == -1 && write_end == -1)
        return true; // closed at an earlier connect of this client
    if (read_end == write_end || read_end == socket || write_end == socket || !isWakeupEnd(read_end)
        || !isWakeupEnd(write_end) || !holdsConnectWakeup(read_end))
        return false;
    head[1] = -1;
    head[2] = -1;
    ::close(read_end);
    ::close(write_end);
    return true;
}

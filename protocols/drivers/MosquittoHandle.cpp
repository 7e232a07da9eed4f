#include "MosquittoHandle.h"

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
    mosquitto_user_data_set(client, nullptr);
}

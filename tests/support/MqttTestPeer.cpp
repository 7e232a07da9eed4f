#include "MqttTestPeer.h"

#include <mosquitto.h>

MqttTestPeer::MqttTestPeer(quint16 port, const QByteArray &id)
{
    mosquitto_lib_init();
    client_ = mosquitto_new(id.constData(), true, this);
    mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *message) {
        auto *peer = static_cast<MqttTestPeer *>(self);
        const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
        QMutexLocker lock(&peer->mutex_);
        peer->received_.append(payload);
    });
    connected_ = mosquitto_connect(client_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
        && mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
}

MqttTestPeer::~MqttTestPeer()
{
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool MqttTestPeer::subscribe(const QByteArray &topic)
{
    return connected_ && mosquitto_subscribe(client_, nullptr, topic.constData(), 0) == MOSQ_ERR_SUCCESS;
}

void MqttTestPeer::publish(const QByteArray &topic, const QByteArray &payload)
{
    mosquitto_publish(client_, nullptr, topic.constData(), int(payload.size()), payload.constData(), 0, false);
}

QList<QByteArray> MqttTestPeer::received() const
{
    QMutexLocker lock(&mutex_);
    return received_;
}

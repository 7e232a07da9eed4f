/*
 * Wraps one libmosquitto client per peer. The constructor wires three callbacks that run on the
 * library's network thread, and they share the received payloads, marks, topics and online flag
 * with the test thread through mutex_. Topics are recorded before they are asked for, so the
 * connect callback can ask for all of them again after each reconnect.
 */
#include "MqttTestPeer.h"

#include <mosquitto.h>

#include "MqttWriteMark.h"

MqttTestPeer::MqttTestPeer(quint16 port, const QByteArray &id, int protocol_version)
{
    mosquitto_lib_init();
    // Clean session is on, and this is passed as the user data that each callback casts back to
    // the peer.
    client_ = mosquitto_new(id.constData(), true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, protocol_version);
    mosquitto_message_v5_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *message,
                                                  const mosquitto_property *properties) {
        auto *peer = static_cast<MqttTestPeer *>(self);
        const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
        const QByteArray mark = MqttWriteMark::ofProperties(properties);
        QMutexLocker lock(&peer->mutex_);
        peer->received_.append(payload);
        // Payload and mark are appended under one lock, so both lists stay the same length and
        // index i of one belongs to index i of the other.
        peer->marks_.append(mark);
    });
    mosquitto_connect_callback_set(client_, [](mosquitto *client, void *self, int result) {
        auto *peer = static_cast<MqttTestPeer *>(self);
        QMutexLocker lock(&peer->mutex_);
        // Runs after every connect attempt and asks again for every recorded topic at QoS 0, since
        // a clean session leaves no subscriptions on the broker.
        for (const QByteArray &topic : std::as_const(peer->topics_))
            mosquitto_subscribe(client, nullptr, topic.constData(), 0);
        peer->online_ = result == 0;
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto *, void *self, int) {
        auto *peer = static_cast<MqttTestPeer *>(self);
        QMutexLocker lock(&peer->mutex_);
        peer->online_ = false;
    });
    // Reconnects after 1 s and never waits longer, with no exponential backoff.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    // Reflects only the first attempt; later reconnects change online_, not connected_.
    connected_ = mosquitto_connect(client_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
        && mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
}

MqttTestPeer::~MqttTestPeer()
{
    mosquitto_disconnect(client_);
    // With force false the loop thread is waited for after the disconnect above has ended it, so
    // no callback uses this once destroy runs.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool MqttTestPeer::subscribe(const QByteArray &topic)
{
    {
        QMutexLocker lock(&mutex_);
        // Recorded even when the request below fails, so the next reconnect still subscribes to
        // it.
        topics_.append(topic);
    }
    // False at once when the first connect failed, without asking the library.
    return connected_ && mosquitto_subscribe(client_, nullptr, topic.constData(), 0) == MOSQ_ERR_SUCCESS;
}

bool MqttTestPeer::publish(const QByteArray &topic, const QByteArray &payload, bool retained)
{
    // QoS 0, with no message id wanted back.
    return mosquitto_publish(client_, nullptr, topic.constData(), int(payload.size()), payload.constData(), 0, retained)
        == MOSQ_ERR_SUCCESS;
}

bool MqttTestPeer::online() const
{
    QMutexLocker lock(&mutex_);
    return online_;
}

QList<QByteArray> MqttTestPeer::received() const
{
    QMutexLocker lock(&mutex_);
    return received_;
}

QList<QByteArray> MqttTestPeer::receivedMarks() const
{
    QMutexLocker lock(&mutex_);
    return marks_;
}

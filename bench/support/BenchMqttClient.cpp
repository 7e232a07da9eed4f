/*
 * Wraps one libmosquitto handle whose network thread, started in the constructor, runs the three
 * static callbacks. The callbacks find the object through the userdata pointer and update atomic
 * counters. The calling thread reads those counters in waitConnected, waitAcked and waitReceived,
 * polling them with short sleeps. sent_ is written only by publish(), so it is not atomic.
 */
#include "BenchMqttClient.h"

#include <QThread>
#include <chrono>
#include <mosquitto.h>

#include "HeadlessProgram.h"

BenchMqttClient::BenchMqttClient(const char *id, quint16 port, unsigned max_inflight, Handler handler)
    : handler_(std::move(handler))
{
    // this is the userdata each callback receives as self, so the static callbacks can reach this
    // object's members.
    handle_ = mosquitto_new(id, true, this);
    mosquitto_connect_callback_set(handle_, &BenchMqttClient::onConnect);
    mosquitto_publish_callback_set(handle_, &BenchMqttClient::onPublish);
    mosquitto_message_callback_set(handle_, &BenchMqttClient::onMessage);
    mosquitto_max_inflight_messages_set(handle_, max_inflight);
    mosquitto_connect(handle_, "127.0.0.1", port, 60);
    mosquitto_loop_start(handle_);
}

BenchMqttClient::~BenchMqttClient()
{
    mosquitto_disconnect(handle_);
    // After the disconnect request, force=false lets the network thread finish on its own; destroy
    // only follows once that thread has stopped.
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
}

bool BenchMqttClient::waitConnected()
{
    return Bench::spinUntil([this] { return connected_.load(); }, 10000);
}

void BenchMqttClient::subscribe(const char *topic) { mosquitto_subscribe(handle_, nullptr, topic, 0); }

void BenchMqttClient::unsubscribe(const char *topic) { mosquitto_unsubscribe(handle_, nullptr, topic); }

bool BenchMqttClient::publish(const char *topic, const QByteArray &payload, int qos)
{
    if (mosquitto_publish(handle_, nullptr, topic, int(payload.size()), payload.constData(), qos, false)
        != MOSQ_ERR_SUCCESS)
        return false;
    if (qos > 0)
        ++sent_;
    return true;
}

void BenchMqttClient::waitAcked(qint64 behind)
{
    // Example: with 100 sent, 80 acknowledged and behind = 10, the gap of 20 keeps it sleeping
    // until 90 are acknowledged.
    while (sent_ - acked_.load() > behind)
        QThread::usleep(200);
}

void BenchMqttClient::reset()
{
    received_.store(0);
    lastNs_.store(0);
}

void BenchMqttClient::waitReceived(qint64 count, int quiet_ms)
{
    qint64 seen = -1;
    // seen starts at -1, so the first pass always waits; later passes stop once a whole quiet_ms
    // window left the count unchanged after at least one arrival.
    while (received() < count && (seen != received() || received() == 0)) {
        seen = received();
        for (int i = 0; i < quiet_ms && received() < count; ++i)
            QThread::msleep(1);
    }
}

qint64 BenchMqttClient::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BenchMqttClient::onConnect(mosquitto *, void *self, int rc)
{
    static_cast<BenchMqttClient *>(self)->connected_ = rc == 0;
}

void BenchMqttClient::onPublish(mosquitto *, void *self, int)
{
    static_cast<BenchMqttClient *>(self)->acked_.fetch_add(1);
}

void BenchMqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<BenchMqttClient *>(self);
    const qint64 now = nowNs();
    if (client->handler_)
        client->handler_(QByteArray(static_cast<const char *>(message->payload), message->payloadlen), now);
    // lastNs_ is stored before received_ is raised, so a reader that sees the new count also sees
    // at least this arrival time.
    client->lastNs_.store(now);
    client->received_.fetch_add(1);
}

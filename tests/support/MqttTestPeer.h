// A client of a test's broker with a network thread of its own (libmosquitto): publishes at
// QoS 0 and keeps the payloads of the messages of its subscriptions, in arrival order. When
// the broker goes away it connects again by itself and subscribes once more. It speaks MQTT
// 3.1.1 unless told to speak 5; then it also keeps each message's write mark (the value of
// its user property "qf-write", empty when it has none).
// Thread: made, used and destroyed on the test's main thread; the library's thread only
// appends to the received payloads, under a lock.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

struct mosquitto;

class MqttTestPeer
{
public:
    // protocol_version: 4 (MQTT 3.1.1) or 5.
    MqttTestPeer(quint16 port, const QByteArray &id, int protocol_version = 4);
    ~MqttTestPeer();
    MqttTestPeer(const MqttTestPeer &) = delete;
    MqttTestPeer &operator=(const MqttTestPeer &) = delete;

    bool subscribe(const QByteArray &topic);
    // False when the publish could not be handed to the library (no connection).
    bool publish(const QByteArray &topic, const QByteArray &payload, bool retained = false);
    QList<QByteArray> received() const;
    // The write marks of the messages received, in the same order (MQTT 5 only).
    QList<QByteArray> receivedMarks() const;
    // Connected (again) to the broker, its subscriptions asked for.
    bool online() const;

private:
    mosquitto *client_ = nullptr;
    bool connected_ = false;
    mutable QMutex mutex_;
    QList<QByteArray> received_;
    QList<QByteArray> marks_;
    QList<QByteArray> topics_;
    bool online_ = false;
};

// Connection type "MQTT": a client of one MQTT broker on top of libmosquitto. Every tag is
// one topic, named by its option "Variable": a value routed to the tag is published on it,
// and a message arriving on it becomes the tag's value. Until the first successful
// connection the client retries by itself every 400 ms; after that a lost connection is
// left to the base class's reconnection.
// Thread: the object, its client handle and its retry timer live on the connection's
// worker thread, where the driver operations, the four Handle*Queued slots and the
// destructor run. libmosquitto's network thread runs the library callbacks, which read
// nothing of the object and only emit the *FromCallback signals, queued to the object's
// thread. The callbacks are detached and the network thread is stopped before a client
// handle is freed and before the object goes. The ProtocolIf operations may be called from
// any thread (see ProtocolBase).
#pragma once

#include <QByteArray>
#include <QString>

#include "MosquittoHandle.h"
#include "ProtocolBase.h"

class MqttClient : public ProtocolBase
{
    Q_OBJECT
public:
    MqttClient(const ProtocolData &data, QObject *parent);
    ~MqttClient() override;

Q_SIGNALS:
    void ConnectedFromCallback();
    void ConnectErrorFromCallback(int rc);
    void DisconnectedFromCallback(int rc);
    void MessageFromCallback(const QByteArray &payload, const QString &topic);

private Q_SLOTS:
    void HandleConnectedQueued();
    void HandleConnectErrorQueued(int rc);
    void HandleDisconnectQueued(int rc);
    void HandleMessageQueued(const QByteArray &payload, const QString &topic);

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;

private:
    bool CreateClient();
    void TeardownClient();
    // The connection is closed: status Disconnected, a loss reported to the base class when
    // it had been up (else the user's request is consumed), the client torn down.
    void closeClient(bool was_connected);
    void SubscribeTags();
    void ScheduleReconnect();
    void LogMosquittoError(int rc, const QString &message);
    void setHost(const QString &value);
    void setPort(int value);

    MosquittoHandle mosq;
    int port = 1883;
    QString host;
    // The library's network thread runs for mosq.
    bool loopRunning = false;
    // An asynchronous connect was issued and neither its success nor its failure arrived.
    bool connecting = false;
    // The client's own 400 ms retry is armed.
    bool reconnectPending = false;
    // Set by the first successful connection, never cleared: from then on losses are left
    // to the base class's reconnection.
    bool everConnected = false;
};

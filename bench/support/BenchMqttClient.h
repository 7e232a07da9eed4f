// A libmosquitto client of a benchmark, with its own network thread, on a local broker.
// It counts the publishes it sent at QoS 1 or 2 and their acknowledgements, and the
// messages it received with the arrival time of the last one. An optional handler, given
// at construction, sees each payload received.
// Thread: construct, publish and subscribe on one thread; the counters may be read from any;
// the handler runs on the network thread.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <functional>

struct mosquitto;
struct mosquitto_message;

class BenchMqttClient
{
public:
    using Handler = std::function<void(const QByteArray &payload, qint64 arrived_ns)>;

    // max_inflight: QoS 1 and 2 publishes under way at once, 0 for no limit (libmosquitto's
    // default is 20). Call mosquitto_lib_init() first.
    BenchMqttClient(const char *id, quint16 port, unsigned max_inflight = 20, Handler handler = Handler());
    ~BenchMqttClient();
    BenchMqttClient(const BenchMqttClient &) = delete;
    BenchMqttClient &operator=(const BenchMqttClient &) = delete;

    bool waitConnected();
    void subscribe(const char *topic);
    void unsubscribe(const char *topic);
    bool publish(const char *topic, const QByteArray &payload, int qos = 0);
    // Returns when the publishes not yet acknowledged by the broker are at most this many.
    void waitAcked(qint64 behind);
    // Sets the received count and the last arrival back to 0.
    void reset();
    // Returns when count messages were received since the last reset, or, once the first
    // one came, none came for quiet_ms.
    void waitReceived(qint64 count, int quiet_ms);
    qint64 received() const { return received_.load(); }
    qint64 lastNs() const { return lastNs_.load(); }

    // The steady clock in nanoseconds, the clock of lastNs and of the handler.
    static qint64 nowNs();

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    mosquitto *handle_ = nullptr;
    const Handler handler_;
    std::atomic<bool> connected_{false};
    std::atomic<qint64> acked_{0};
    std::atomic<qint64> received_{0};
    std::atomic<qint64> lastNs_{0};
    qint64 sent_ = 0;
};

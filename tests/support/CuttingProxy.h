// A TCP proxy on 127.0.0.1 between a connection of the program and its peer, on a thread of
// its own (so a test that waits on a peer's start never stalls the bytes): it forwards both
// ways as they come, and on demand cuts every connection through it (each side's socket
// aborted, what was not forwarded yet thrown away, as a lost network ends them) and turns
// new connections away for a while (each accepted and closed at once, as a peer that is
// gone), so the program's own socket can be cut without touching the peer. What the clients
// send can also be held back (passed on in order when released) or thrown away (the peer
// never sees it), as a network that loses a client's packets before it loses the connection
// would; a cut ends both, so a new connection passes everything again. It can also stand for
// a broker that speaks only MQTT 3.1.1 (refuseMqtt5), or for one that drops some of the
// messages it delivers (filterReceived).
// Thread: made, used and destroyed on the test's main thread; the forwarding runs on the
// proxy's thread, the calls wait for it.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "WorkerThread.h"

class CuttingProxyWorker;

class CuttingProxy
{
public:
    // Forwards to target_port of 127.0.0.1 from a free port of its own; port() is 0 when it
    // could not listen.
    explicit CuttingProxy(quint16 target_port);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy &) = delete;
    CuttingProxy &operator=(const CuttingProxy &) = delete;

    quint16 port() const { return port_; }
    // Aborts every connection through the proxy; answers how many it cut. What the clients
    // send is forwarded again from then on.
    int cut();
    // While held, a new connection is closed as soon as it is accepted.
    void hold(bool held);
    // While set, a new connection whose client asks for MQTT 5 in its CONNECT is answered as a
    // broker that speaks only MQTT 3.1.1 answers it ("unacceptable protocol version", in 3.1.1's
    // form) and closed; one that asks for 3.1.1 passes as usual. So a test makes a client of a
    // real broker fall back to 3.1.1.
    void refuseMqtt5(bool refuse);
    // What the clients send from now on waits in the proxy until releaseSent() passes it on
    // in order.
    void holdSent();
    void releaseSent();
    // What the clients send from now on is thrown away, until the next cut.
    void dropSent();
    // The MQTT packets the peer sends the clients from now on pass only where pass answers
    // true for their type (the high four bits of the first byte: 3 for a PUBLISH), topic and
    // payload (both empty for a packet other than a PUBLISH); it is called on the proxy's
    // thread, in order. An empty filter passes everything again. It stays across cuts.
    using ReceivedFilter = std::function<bool(quint8 type, const QByteArray &topic, const QByteArray &payload)>;
    void filterReceived(ReceivedFilter pass);
    // Connections forwarded right now.
    int connections() const;
    // Connections accepted and forwarded since the proxy started.
    int forwarded() const;

private:
    TestSupport::WorkerThread thread_;
    CuttingProxyWorker *worker_ = nullptr;
    quint16 port_ = 0;
};

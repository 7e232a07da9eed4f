// The ends register r1's values fan out to besides the SQL table: a REST service (the HTTP
// server of the REST tests, which keeps every request it reads and answers with the value it
// was sent, or refuses it, or stays silent, or is gone, as its faults say) and a raw TCP peer
// (a server that keeps every JSON object the program sends it, and closes and stops
// listening while it is stopped). Each is reached through a cutting proxy of its own. What
// they went through are histories for the HistoryChecker: one-way ends whose values are r1's.
// Thread: the test's main thread only; both servers serve from its event loop.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTcpServer>
#include <memory>

#include "FaultSchedule.h"
#include "HistoryChecker.h"
#include "HttpTestServer.h"

class CuttingProxy;
class QTcpSocket;

class FanOutEnds
{
public:
    static const QString kRest; // the connections' names
    static const QString kTcp;
    static const QString kTcpEnd; // the TCP peer's end, as the checker names it

    FanOutEnds();
    ~FanOutEnds();

    // Starts both servers and their proxies; empty, or why not.
    QString start();
    // Adds the ends' connections to config (buffering while disconnected, in buffers of
    // buffer_size), and r1's links to them to r1_links.
    void configure(QJsonObject &config, QJsonArray &r1_links, int buffer_size) const;
    // A fault of the REST service or the TCP peer begins or ends (slow and lossy links are
    // the proxy's: see proxy()).
    void begin(const FaultSchedule::Step &step);
    void end(const FaultSchedule::Step &step);
    // Every fault under way ends.
    void endFaults();
    CuttingProxy *proxy(FaultSchedule::Peer peer) const;

    // The ends' histories: each text any value of r1 read of that text (catalog), in the order
    // they came; taken must reach them, on their way through source (r1's connection).
    QList<HistoryChecker::End> ends(const QHash<QString, QList<HistoryChecker::Value>> &catalog,
                                    const QList<HistoryChecker::Value> &taken, const QString &source);
    // Texts the service accepted and texts the peer read, in order.
    QStringList restTexts() const;
    QStringList tcpTexts() const { return tcpTexts_; }

private:
    enum class Service { Answers, Refuses, Silent };
    void acceptPeer();
    void readPeer(QTcpSocket *socket);
    void closePeer();

    HttpTestServer service_;
    quint16 servicePort_ = 0;
    Service mood_ = Service::Answers;
    QList<bool> refused_; // by request: answered with a refusal
    QTcpServer peer_;
    quint16 peerPort_ = 0;
    QList<QTcpSocket *> peerSockets_;
    QHash<QTcpSocket *, QByteArray> unread_;
    QStringList tcpTexts_;
    std::unique_ptr<CuttingProxy> restProxy_;
    std::unique_ptr<CuttingProxy> tcpProxy_;
};

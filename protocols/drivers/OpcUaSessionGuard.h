// Keeps one client of an embedded open62541 server from holding the sessions every other
// client needs. The stack alone keeps a session for its full timeout (up to an hour if the
// client asks) after its connection is gone, keeps sessions that were never activated as
// long, and lets one secure channel create sessions up to the server's limit. The guard
// bounds the session timeout, drops a session whose connection is gone once a grace period
// for its client to come back has passed, drops a session not activated within a few
// seconds, and keeps every connection (one secure channel) to a small share of the
// sessions and every peer address to at most half of the server's sessions. When the
// server's sessions run short (fewer than a reserve left), sessions are shared fairly
// between addresses: a session created for an address that holds fewer than another makes
// the address that holds the most give way (its session idle the longest is dropped), and
// one created for an address that holds as many as any other is refused. A session created
// beyond a share is answered with BadTooManySessions in place of its CreateSession response
// and dropped; each refusal is reported, at most once a second per address, and so is each
// session that gives way (a notice: the sharing works as meant). Activations beyond a share
// are refused with BadTooManySessions too. When the sessions run short,
// sessions whose connection is gone are dropped at once instead of after their grace, so
// clients that die without closing their sessions do not lock others out.
//
// Seeing the server's responses, it also tells of the Write operations the server refused
// (a value of another type than the variable's, for example), with their status.
//
// It learns the sessions from the stack's own traffic and hooks: the TCP connection
// manager's callbacks tell which connection a request arrives on, the peer address of a
// connection and when a connection closes, the CreateSession responses sent on a
// connection name the sessions created for it, and the access-control hooks tell when a
// session is activated (on the connection of the request being served) and when it is gone.
//
// Thread: one guard per server, used on the thread that runs the server; the hooks run
// inside that server's calls. install before the server starts; the guard must outlive the
// server (the stack calls the hooks while it shuts down). sweep closes what is due and is
// called between the server's iterations, never from within one.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <open62541/plugin/accesscontrol.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>

#include "OpcUaOwned.h"
#include "RepeatedEventThrottle.h"

class OpcUaSessionGuard
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        double maxSessionTimeoutMs = 5 * 60 * 1000;   // the longest timeout a client gets
        std::chrono::milliseconds orphanGrace{30000}; // a session without its connection
        std::chrono::milliseconds activationGrace{5000};
        int sessionsPerConnection = 10;
        int sessionsPerAddress = 50;                  // at most half of the server's
        // Sessions left free below the server's limit; with fewer, orphans go at once.
        int sessionsInReserve = 10;
    };

    // What every guard created afterwards uses (tests shorten the grace periods).
    static void setDefaultLimits(const Limits &limits);
    static Limits defaultLimits();

    OpcUaSessionGuard();
    ~OpcUaSessionGuard();
    OpcUaSessionGuard(const OpcUaSessionGuard &) = delete;
    OpcUaSessionGuard &operator=(const OpcUaSessionGuard &) = delete;

    // Hooks into the server's configuration (session timeout, access control, TCP
    // connection manager). False when the stack offers no TCP connection manager.
    bool install(UA_Server *server);
    // Closes the sessions that are due; the milliseconds until the next one is due, or
    // -1 when none is waiting.
    qint64 sweep();
    // Whether the server holds a session (created, activated or waiting to be dropped).
    bool hasSessions() const { return !sessions_.empty(); }

    // Called with each event worth a line (message, details, whether it is an error): a
    // refusal of a session, a session given way to another address.
    void setReporter(std::function<void(const QString &, const QString &, bool)> reporter)
    {
        reporter_ = std::move(reporter);
    }
    // Called for each Write response that refuses operations: how many, the status of the
    // first refused, and the peer address of the connection (empty when unknown).
    void setWriteRefusals(std::function<void(int, UA_StatusCode, const QString &)> handler)
    {
        writeRefusals_ = std::move(handler);
    }

private:
    struct Session
    {
        OpcUaNodeId id;
        uintptr_t connection = 0;  // 0: its connection is gone
        QString address;           // its connection's peer address, empty when unknown
        bool activated = false;
        bool excess = false;       // refused, or giving way to another address: dropped at once
        Clock::time_point created;
        Clock::time_point orphaned; // when its connection went
    };

    static void onConnection(UA_ConnectionManager *cm, uintptr_t connection_id, void *application,
                             void **connection_context, UA_ConnectionState state, const UA_KeyValueMap *params,
                             UA_ByteString msg);
    static UA_StatusCode openConnection(UA_ConnectionManager *cm, const UA_KeyValueMap *params, void *application,
                                        void *context, UA_ConnectionManager_connectionCallback callback);
    static UA_StatusCode send(UA_ConnectionManager *cm, uintptr_t connection_id, const UA_KeyValueMap *params,
                              UA_ByteString *buffer);
    static UA_StatusCode activateSession(UA_Server *server, UA_AccessControl *ac,
                                         const UA_EndpointDescription *endpoint, const UA_ByteString *certificate,
                                         const UA_NodeId *session_id, const UA_ExtensionObject *token,
                                         void **session_context);
    static void closeSession(UA_Server *server, UA_AccessControl *ac, const UA_NodeId *session_id,
                             void *session_context);
    static OpcUaSessionGuard *guardOf(const void *key);

    // False when the session is refused (it is dropped at the next sweep).
    bool sessionCreated(uintptr_t connection, const UA_NodeId &session_id);
    void connectionClosed(uintptr_t connection);
    // Sessions not being dropped, on connection / from address on live connections.
    int sessionsOn(uintptr_t connection, const QString &except) const;
    int sessionsOfAddress(const QString &address, const QString &except) const;
    QString addressOf(uintptr_t connection) const;
    // Sessions on live connections from the peer address of connection; -1 when unknown.
    int sessionsFrom(uintptr_t connection, const QString &except) const;
    // Whether a session of connection beyond the connection's or the address's share.
    bool beyondShare(uintptr_t connection, const QString &except) const;
    // Fewer sessions than the reserve are left below the server's limit.
    bool shortOfSessions() const;
    // When the sessions run short, an address holding more than held gives way: its session
    // idle the longest (by its connection's last request) is marked to go. False when no
    // address holds more.
    bool makeRoomFor(const QString &address, int held);
    void reportRefusal(const QString &address, int held, int share, const char *scope);
    void reportGivingWay(const QString &address, int held, const QString &newcomer);
    static QString keyOf(const UA_NodeId &session_id);

    Limits limits_;
    UA_Server *server_ = nullptr;
    UA_ConnectionManager *tcp_ = nullptr;
    // The stack's own functions and callback, called by the hooks.
    decltype(UA_ConnectionManager::openConnection) realOpen_ = nullptr;
    decltype(UA_ConnectionManager::sendWithConnection) realSend_ = nullptr;
    UA_ConnectionManager_connectionCallback realCallback_ = nullptr;
    void *realApplication_ = nullptr;
    decltype(UA_AccessControl::activateSession) realActivate_ = nullptr;
    decltype(UA_AccessControl::closeSession) realClose_ = nullptr;
    uintptr_t serving_ = 0; // the connection whose data the server is handling right now
    size_t maxSessions_ = 0; // the server's limit, 0 for none
    std::map<uintptr_t, QString> addresses_; // open connections by their peer address
    std::map<uintptr_t, Clock::time_point> lastHeard_; // open connections: their last request
    std::map<QString, Session> sessions_;
    // By address, at most once a second each.
    RepeatedEventThrottle refusalsReported_;
    RepeatedEventThrottle givingWayReported_;
    std::function<void(const QString &, const QString &, bool)> reporter_;
    std::function<void(int, UA_StatusCode, const QString &)> writeRefusals_;
};

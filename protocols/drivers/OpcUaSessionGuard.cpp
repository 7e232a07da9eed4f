/*
 * Limits how many OPC UA sessions each TCP connection and each peer address may hold on one
 * embedded server. It does this by hooking the server's access control (activate and close
 * session) and its TCP connection manager (open and send). install swaps in these hooks and
 * registers the guard under both pointers, so the static hooks can find it. Accepted connections
 * are wrapped to learn peer addresses and activity, and CreateSession responses are decoded on
 * their way out. A session over its share is marked excess and its response is turned into a
 * ServiceFault. sweep closes excess, never-activated and orphaned sessions and says when it must
 * run next.
 */
#include "OpcUaSessionGuard.h"

#include <QHash>
#include <QMutex>
#include <algorithm>
#include <cstring>

#include "OpcUaServerHandle.h"

namespace {
// Guards by the server and by the connection manager they hook into; the stack's hooks
// carry only those pointers.
QMutex registryMutex;
// Global because the stack's callbacks carry no guard pointer. Guards of several servers share
// this table, hence the mutex.
QHash<const void *, OpcUaSessionGuard *> registry;

QMutex limitsMutex;
// Each guard copies these at construction, so setDefaultLimits affects only guards created
// afterwards.
OpcUaSessionGuard::Limits sharedLimits;

// Where the body of a message chunk starts when the channel does not encrypt: message
// header (8 bytes), secure channel id (4), token id (4), sequence number (4), request id (4).
constexpr size_t kBodyOffset = 24;
// The body starts with the type's node id, four-byte form (0x01, namespace 0, uint16).
constexpr size_t kTypeIdSize = 4;

// Whether chunk is a whole (final) message of the service response of the type's binary
// encoding id.
bool isResponse(const UA_ByteString &chunk, unsigned encoding_id)
{
    // Anything that does not start with "MSGF" fails here, as does a chunk too short to hold a
    // type id.
    if (chunk.length < kBodyOffset + kTypeIdSize || std::memcmp(chunk.data, "MSGF", 4) != 0)
        return false;
    const UA_Byte *type = chunk.data + kBodyOffset;
    const unsigned id = unsigned(type[2]) | unsigned(type[3]) << 8;
    return type[0] == 0x01 && type[1] == 0 && id == encoding_id;
}

UA_ByteString responseBody(const UA_ByteString &chunk)
{
    // Valid only after isResponse has succeeded, which guarantees at least 28 bytes, so the
    // subtraction cannot wrap.
    return UA_ByteString{chunk.length - kBodyOffset - kTypeIdSize, chunk.data + kBodyOffset + kTypeIdSize};
}

// Replaces the response in chunk by a ServiceFault with its header and status; the fault is
// shorter than any CreateSession response, so it fits in place.
bool replaceByFault(UA_ByteString &chunk, const UA_ResponseHeader &header, UA_StatusCode status)
{
    UA_ServiceFault fault;
    UA_ServiceFault_init(&fault);
    fault.responseHeader = header; // shallow: only encoded
    fault.responseHeader.serviceResult = status;
    OpcUaOwned<UA_ByteString, UA_TYPES_BYTESTRING> encoded;
    // On an encoding failure, or when the fault does not fit, false leaves the chunk unchanged and
    // send passes on the original response.
    if (UA_encodeBinary(&fault, &UA_TYPES[UA_TYPES_SERVICEFAULT], encoded.get()) != UA_STATUSCODE_GOOD)
        return false;
    const size_t size = kBodyOffset + kTypeIdSize + encoded->length;
    if (size > chunk.length)
        return false;
    constexpr unsigned kFault = UA_NS0ID_SERVICEFAULT_ENCODING_DEFAULTBINARY;
    UA_Byte *type = chunk.data + kBodyOffset;
    type[2] = UA_Byte(kFault & 0xFF);
    type[3] = UA_Byte(kFault >> 8);
    std::memcpy(chunk.data + kBodyOffset + kTypeIdSize, encoded->data, encoded->length);
    chunk.length = size;
    for (int i = 0; i < 4; ++i) // the message size, little-endian, after the message type
        chunk.data[4 + i] = UA_Byte(size >> (8 * i));
    return true;
}
} // namespace

void OpcUaSessionGuard::setDefaultLimits(const Limits &limits)
{
    QMutexLocker lock(&limitsMutex);
    sharedLimits = limits;
}

OpcUaSessionGuard::Limits OpcUaSessionGuard::defaultLimits()
{
    QMutexLocker lock(&limitsMutex);
    return sharedLimits;
}

OpcUaSessionGuard::OpcUaSessionGuard() : limits_(defaultLimits())
{
}

OpcUaSessionGuard::~OpcUaSessionGuard()
{
    QMutexLocker lock(&registryMutex);
    registry.remove(server_);
    registry.remove(tcp_);
}

OpcUaSessionGuard *OpcUaSessionGuard::guardOf(const void *key)
{
    QMutexLocker lock(&registryMutex);
    return registry.value(key);
}

QString OpcUaSessionGuard::keyOf(const UA_NodeId &session_id)
{
    OpcUaString text;
    UA_NodeId_print(&session_id, text.get());
    return QString::fromUtf8(reinterpret_cast<const char *>(text->data), qsizetype(text->length));
}

bool OpcUaSessionGuard::install(UA_Server *server)
{
    server_ = server;
    UA_ServerConfig *config = UA_Server_getConfig(server);
    // Zero or negative is also replaced by the guard's limit. For example, a 3600000 ms setting
    // with a 60000 ms limit becomes 60000.
    if (config->maxSessionTimeout <= 0 || config->maxSessionTimeout > limits_.maxSessionTimeoutMs)
        config->maxSessionTimeout = limits_.maxSessionTimeoutMs;
    maxSessions_ = config->maxSessions;
    if (maxSessions_ > 0)
        limits_.sessionsPerAddress = std::clamp(limits_.sessionsPerAddress, 1, std::max(1, int(maxSessions_ / 2)));
    realActivate_ = config->accessControl.activateSession;
    realClose_ = config->accessControl.closeSession;
    // The original hooks are kept and called from the replacements, so the configured access
    // control still has the final say.
    config->accessControl.activateSession = &OpcUaSessionGuard::activateSession;
    config->accessControl.closeSession = &OpcUaSessionGuard::closeSession;
    {
        QMutexLocker lock(&registryMutex);
        // The server entry is registered before the TCP search. On a false return the session
        // hooks still work, but no connection or send traffic is seen, so shares are never
        // checked.
        registry.insert(server_, this);
    }

    const UA_String tcp = UA_STRING_STATIC("tcp");
    // Uses the first connection manager whose protocol is "tcp". The cast works because a
    // connection manager begins with its event source.
    for (UA_EventSource *source = config->eventLoop ? config->eventLoop->eventSources : nullptr; source;
         source = source->next) {
        if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER)
            continue;
        auto *manager = reinterpret_cast<UA_ConnectionManager *>(source);
        if (UA_String_equal(&manager->protocol, &tcp)) {
            tcp_ = manager;
            break;
        }
    }
    if (!tcp_)
        return false;
    realOpen_ = tcp_->openConnection;
    realSend_ = tcp_->sendWithConnection;
    tcp_->openConnection = &OpcUaSessionGuard::openConnection;
    tcp_->sendWithConnection = &OpcUaSessionGuard::send;
    QMutexLocker lock(&registryMutex);
    registry.insert(tcp_, this);
    return true;
}

// ---- hooks ----------------------------------------------------------------------------

UA_StatusCode OpcUaSessionGuard::openConnection(UA_ConnectionManager *cm, const UA_KeyValueMap *params,
                                                void *application, void *context,
                                                UA_ConnectionManager_connectionCallback callback)
{
    OpcUaSessionGuard *guard = guardOf(cm);
    if (!guard)
        return UA_STATUSCODE_BADINTERNALERROR;
    // The server opens its listen sockets with one callback; other users pass through.
    if (guard->realCallback_ && (guard->realCallback_ != callback || guard->realApplication_ != application))
        return guard->realOpen_(cm, params, application, context, callback);
    // The first call records the server's callback and application. Later calls with the same pair
    // are wrapped again, and any other caller reaches the real manager unchanged.
    guard->realCallback_ = callback;
    guard->realApplication_ = application;
    // The guard replaces the application pointer, so onConnection receives the guard and swaps the
    // real application back in when it forwards.
    return guard->realOpen_(cm, params, guard, context, &OpcUaSessionGuard::onConnection);
}

void OpcUaSessionGuard::onConnection(UA_ConnectionManager *cm, uintptr_t connection_id, void *application,
                                     void **connection_context, UA_ConnectionState state,
                                     const UA_KeyValueMap *params, UA_ByteString msg)
{
    auto *guard = static_cast<OpcUaSessionGuard *>(application);
    // Only the first established callback that carries parameters records the address. If the
    // address is missing or is not a string, the connection has none, and sessionsFrom then
    // returns -1.
    if (state == UA_CONNECTIONSTATE_ESTABLISHED && params && !guard->addresses_.count(connection_id)) {
        // The first callback of an accepted connection names its peer.
        const UA_QualifiedName key = UA_QUALIFIEDNAME(0, const_cast<char *>("remote-address"));
        const UA_Variant *address = UA_KeyValueMap_get(params, key);
        if (address && UA_Variant_hasScalarType(address, &UA_TYPES[UA_TYPES_STRING])) {
            const auto *text = static_cast<const UA_String *>(address->data);
            guard->addresses_[connection_id] =
                QString::fromUtf8(reinterpret_cast<const char *>(text->data), qsizetype(text->length));
        }
    }
    // Only callbacks that bring data count as activity; makeRoomFor uses this time to find the
    // idlest session.
    if (state == UA_CONNECTIONSTATE_ESTABLISHED && msg.length > 0)
        guard->lastHeard_[connection_id] = Clock::now();
    // serving_ tells activateSession, which the stack calls inside this callback, which connection
    // a request arrived on. The previous value is restored so that nested callbacks unwind
    // correctly.
    const uintptr_t previous = guard->serving_;
    guard->serving_ = connection_id;
    guard->realCallback_(cm, connection_id, guard->realApplication_, connection_context, state, params, msg);
    guard->serving_ = previous;
    // Cleanup comes after the real callback has run. The connection's sessions become orphans,
    // which sweep closes once orphanGrace has passed.
    if (state == UA_CONNECTIONSTATE_CLOSING) {
        guard->connectionClosed(connection_id);
        guard->addresses_.erase(connection_id);
        guard->lastHeard_.erase(connection_id);
    }
}

UA_StatusCode OpcUaSessionGuard::send(UA_ConnectionManager *cm, uintptr_t connection_id,
                                      const UA_KeyValueMap *params, UA_ByteString *buffer)
{
    OpcUaSessionGuard *guard = guardOf(cm);
    if (!guard)
        return UA_STATUSCODE_BADINTERNALERROR;
    // Only a Good CreateSession response is checked. If sessionCreated finds the session over a
    // share, the client receives BadTooManySessions, and the session, now excess, is closed by the
    // next sweep.
    if (buffer && isResponse(*buffer, UA_NS0ID_CREATESESSIONRESPONSE_ENCODING_DEFAULTBINARY)) {
        const UA_ByteString body = responseBody(*buffer);
        OpcUaOwned<UA_CreateSessionResponse, UA_TYPES_CREATESESSIONRESPONSE> response;
        if (UA_decodeBinary(&body, response.get(), OpcUaOwned<UA_CreateSessionResponse, UA_TYPES_CREATESESSIONRESPONSE>::type(),
                            nullptr) == UA_STATUSCODE_GOOD
            && response->responseHeader.serviceResult == UA_STATUSCODE_GOOD
            && !guard->sessionCreated(connection_id, response->sessionId))
            replaceByFault(*buffer, response->responseHeader, UA_STATUSCODE_BADTOOMANYSESSIONS);
    } else if (buffer && guard->writeRefusals_ && isResponse(*buffer, UA_NS0ID_WRITERESPONSE_ENCODING_DEFAULTBINARY)) {
        // Write responses are decoded only when a refusal callback is set; a response that fails
        // to decode is passed on without being counted.
        const UA_ByteString body = responseBody(*buffer);
        OpcUaOwned<UA_WriteResponse, UA_TYPES_WRITERESPONSE> response;
        if (UA_decodeBinary(&body, response.get(), OpcUaOwned<UA_WriteResponse, UA_TYPES_WRITERESPONSE>::type(), nullptr)
            == UA_STATUSCODE_GOOD) {
            int refused = 0;
            UA_StatusCode first = UA_STATUSCODE_GOOD;
            for (size_t i = 0; i < response->resultsSize; ++i) {
                // The post-increment keeps the first non-Good result. For example, results Good,
                // BadTypeMismatch, BadNotWritable give refused 2 and first BadTypeMismatch.
                if (response->results[i] != UA_STATUSCODE_GOOD && refused++ == 0)
                    first = response->results[i];
            }
            if (refused > 0)
                guard->writeRefusals_(refused, first, guard->addressOf(connection_id));
        }
    }
    return guard->realSend_(cm, connection_id, params, buffer);
}

UA_StatusCode OpcUaSessionGuard::activateSession(UA_Server *server, UA_AccessControl *ac,
                                                 const UA_EndpointDescription *endpoint,
                                                 const UA_ByteString *certificate, const UA_NodeId *session_id,
                                                 const UA_ExtensionObject *token, void **session_context)
{
    OpcUaSessionGuard *guard = guardOf(server);
    if (!guard || !session_id)
        return UA_STATUSCODE_BADINTERNALERROR;
    const QString key = keyOf(*session_id);
    const uintptr_t connection = guard->serving_;
    auto it = guard->sessions_.find(key);
    // A session already marked excess cannot be activated, so a client whose CreateSession was
    // faulted cannot use the session anyway.
    if (it != guard->sessions_.end() && it->second.excess)
        return UA_STATUSCODE_BADTOOMANYSESSIONS;
    // Shares are checked only when the session is new to the guard or arrives on another
    // connection, and the session itself is left out of the counts. Outside a connection callback
    // the connection is 0, and no share is checked.
    const bool moves = it == guard->sessions_.end() || it->second.connection != connection;
    if (connection != 0 && moves && guard->beyondShare(connection, key)) {
        qCDebug(lcOpcUa) << "session refused: its connection or its peer holds its share of sessions" << key;
        return UA_STATUSCODE_BADTOOMANYSESSIONS;
    }
    // When there is no original hook, every activation is accepted. When the original refuses,
    // nothing is recorded.
    const UA_StatusCode status = guard->realActivate_
                                     ? guard->realActivate_(server, ac, endpoint, certificate, session_id, token,
                                                            session_context)
                                     : UA_STATUSCODE_GOOD;
    if (status != UA_STATUSCODE_GOOD)
        return status;
    // A session not seen in a CreateSession response is recorded here on its first activation.
    if (it == guard->sessions_.end()) {
        it = guard->sessions_.emplace(key, Session()).first;
        UA_NodeId_copy(session_id, it->second.id.get());
        it->second.created = Clock::now();
    }
    it->second.activated = true;
    if (connection != 0) {
        it->second.connection = connection;
        it->second.address = guard->addressOf(connection);
    }
    return UA_STATUSCODE_GOOD;
}

void OpcUaSessionGuard::closeSession(UA_Server *server, UA_AccessControl *ac, const UA_NodeId *session_id,
                                     void *session_context)
{
    OpcUaSessionGuard *guard = guardOf(server);
    if (!guard)
        return;
    if (guard->realClose_)
        guard->realClose_(server, ac, session_id, session_context);
    // Removing the entry frees its share at once. When sweep closes a session it has already
    // erased the entry, so nothing is found here.
    if (session_id)
        guard->sessions_.erase(keyOf(*session_id));
}

// ---- bookkeeping ----------------------------------------------------------------------

int OpcUaSessionGuard::sessionsOn(uintptr_t connection, const QString &except) const
{
    int count = 0;
    for (const auto &[key, session] : sessions_) {
        if (session.connection == connection && !session.excess && key != except)
            ++count;
    }
    return count;
}

int OpcUaSessionGuard::sessionsOfAddress(const QString &address, const QString &except) const
{
    int count = 0;
    for (const auto &[key, session] : sessions_) {
        // Orphans (connection 0) are left out, so a peer that reconnects is not held to the
        // sessions of its dropped connection.
        if (session.connection != 0 && !session.excess && session.address == address && key != except)
            ++count;
    }
    return count;
}

QString OpcUaSessionGuard::addressOf(uintptr_t connection) const
{
    const auto known = addresses_.find(connection);
    return known == addresses_.end() ? QString() : known->second;
}

int OpcUaSessionGuard::sessionsFrom(uintptr_t connection, const QString &except) const
{
    const QString address = addressOf(connection);
    // For an unknown address, -1 stays below any share of 0 or more, so such a peer is limited per
    // connection and by the server-wide check only.
    return address.isEmpty() ? -1 : sessionsOfAddress(address, except);
}

bool OpcUaSessionGuard::beyondShare(uintptr_t connection, const QString &except) const
{
    return sessionsOn(connection, except) >= limits_.sessionsPerConnection
           || sessionsFrom(connection, except) >= limits_.sessionsPerAddress;
}

bool OpcUaSessionGuard::shortOfSessions() const
{
    if (maxSessions_ == 0)
        return false;
    const size_t live = size_t(std::count_if(sessions_.cbegin(), sessions_.cend(),
                                             [](const auto &entry) { return !entry.second.excess; }));
    // The reserve keeps sessions free for newcomers. With maxSessions 100 and a reserve of 10, 91
    // live sessions already count as short.
    return live + size_t(std::max(0, limits_.sessionsInReserve)) > maxSessions_;
}

bool OpcUaSessionGuard::makeRoomFor(const QString &address, int held)
{
    std::map<QString, int> held_by;
    for (const auto &[key, session] : sessions_) {
        if (session.connection != 0 && !session.excess && !session.address.isEmpty() && session.address != address)
            ++held_by[session.address];
    }
    const auto most = std::max_element(held_by.cbegin(), held_by.cend(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
    // held is the newcomer's count including its new session, and another address gives way only
    // if it holds more. For example, a newcomer holding 1 takes a session from an address holding
    // 3, but not from one holding 1.
    if (most == held_by.cend() || most->second <= held)
        return false;
    const auto heard = [this](uintptr_t connection) {
        const auto it = lastHeard_.find(connection);
        return it == lastHeard_.end() ? Clock::time_point() : it->second;
    };
    Session *idlest = nullptr;
    for (auto &[key, session] : sessions_) {
        if (session.connection == 0 || session.excess || session.address != most->first)
            continue;
        // Orders first by last activity, where a connection never heard from counts as earliest,
        // then by creation time, so the longest-silent session of that address is chosen.
        if (!idlest
            || std::make_pair(heard(session.connection), session.created)
                   < std::make_pair(heard(idlest->connection), idlest->created))
            idlest = &session;
    }
    if (!idlest)
        return false;
    qCDebug(lcOpcUa) << "session of" << most->first << "gives way to" << address;
    idlest->excess = true;
    reportGivingWay(most->first, most->second, address);
    return true;
}

void OpcUaSessionGuard::reportRefusal(const QString &address, int held, int share, const char *scope)
{
    // The count reported excludes the refused session, and the pass check limits how often each
    // address is reported.
    if (!reporter_ || !refusalsReported_.pass(address))
        return;
    reporter_(QStringLiteral("OPC UA session refused"),
              QStringLiteral("address=%1 held=%2 share=%3 scope=%4")
                  .arg(address.isEmpty() ? QStringLiteral("unknown") : address)
                  .arg(held)
                  .arg(share)
                  .arg(QLatin1String(scope)),
              true);
}

void OpcUaSessionGuard::reportGivingWay(const QString &address, int held, const QString &newcomer)
{
    if (!reporter_ || !givingWayReported_.pass(address))
        return;
    reporter_(QStringLiteral("OPC UA session closed to make room for another address"),
              QStringLiteral("address=%1 held=%2 for=%3")
                  .arg(address, QString::number(held), newcomer.isEmpty() ? QStringLiteral("unknown") : newcomer),
              false);
}

bool OpcUaSessionGuard::sessionCreated(uintptr_t connection, const UA_NodeId &session_id)
{
    const QString key = keyOf(session_id);
    // A session already in the map is reset here: its connection, address and creation time are
    // overwritten and excess is cleared.
    Session &session = sessions_[key];
    UA_NodeId_copy(&session_id, session.id.get());
    session.connection = connection;
    session.address = addressOf(connection);
    session.created = Clock::now();
    session.excess = false;
    const int on_connection = sessionsOn(connection, key);
    const int from_address = sessionsFrom(connection, key);
    // The checks run in order: connection share, then address share, then server-wide shortage.
    // For example, with sessionsPerConnection 2 and two live sessions on this connection, a third
    // is refused with scope "connection".
    if (on_connection >= limits_.sessionsPerConnection) {
        reportRefusal(session.address, on_connection, limits_.sessionsPerConnection, "connection");
        session.excess = true;
    } else if (from_address >= limits_.sessionsPerAddress) {
        reportRefusal(session.address, from_address, limits_.sessionsPerAddress, "address");
        session.excess = true;
    } else if (shortOfSessions() && !makeRoomFor(session.address, std::max(0, from_address) + 1)) {
        // The address holds as many as any other: its fair share of a full server.
        reportRefusal(session.address, std::max(0, from_address), std::max(0, from_address), "server");
        session.excess = true;
    }
    return !session.excess;
}

void OpcUaSessionGuard::connectionClosed(uintptr_t connection)
{
    const Clock::time_point now = Clock::now();
    for (auto &[key, session] : sessions_) {
        if (session.connection == connection) {
            // The session stays open on the server; connection 0 marks it as an orphan, and
            // orphaned starts its grace period.
            session.connection = 0;
            session.orphaned = now;
        }
    }
}

qint64 OpcUaSessionGuard::sweep()
{
    if (sessions_.empty())
        return -1;
    const Clock::time_point now = Clock::now();
    // Sessions running short: an orphan's grace gives way to the clients still there.
    const bool short_of_sessions =
        maxSessions_ > 0 && sessions_.size() + size_t(std::max(0, limits_.sessionsInReserve)) >= maxSessions_;
    std::vector<OpcUaNodeId> due;
    Clock::duration next = Clock::duration::max();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Session &session = it->second;
        // Each condition below can only bring the deadline forward. A session that meets none of
        // them keeps the maximum and needs no timer.
        Clock::time_point deadline = Clock::time_point::max();
        if (session.excess)
            deadline = now;
        if (!session.activated)
            deadline = std::min(deadline, session.created + limits_.activationGrace);
        // short_of_sessions counts excess sessions as well and uses >=, so 90 sessions with a
        // reserve of 10 and maxSessions 100 already end the orphans' grace.
        if (session.connection == 0)
            deadline = std::min(deadline, short_of_sessions ? now : session.orphaned + limits_.orphanGrace);
        if (deadline <= now) {
            qCDebug(lcOpcUa) << "closing session" << it->first << (session.excess ? "refused or giving way"
                                                                   : !session.activated ? "never activated"
                                                                                        : "without its connection");
            // The id is moved out and the entry erased before the close, so the closeSession hook
            // finds no entry and the map is not changed during this loop.
            due.push_back(std::move(it->second.id));
            it = sessions_.erase(it);
            continue;
        }
        if (deadline != Clock::time_point::max())
            next = std::min(next, deadline - now);
        ++it;
    }
    for (const OpcUaNodeId &id : due)
        UA_Server_closeSession(server_, id.get());
    if (next == Clock::duration::max())
        return -1;
    // The nearest deadline is rounded up to whole milliseconds, with a minimum of 1: 0.3 ms gives
    // 1 and 1500.2 ms gives 1501. The result is -1 when nothing is pending.
    return std::max<qint64>(1, std::chrono::ceil<std::chrono::milliseconds>(next).count());
}

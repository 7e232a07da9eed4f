#include "UaClientSession.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <cstring>
#include <utility>
#include <vector>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/pki_default.h>

#include "OpcUaLibraryLog.h"
#include "OpcUaText.h"
#include "PeerText.h"
#include "ValueWords.h"

Q_LOGGING_CATEGORY(lcUaClient, "quenderfall.opcuaclient", QtInfoMsg)

namespace {
constexpr int kIterateIntervalMs = 10;
constexpr double kPublishingIntervalMs = 1000.0;

UA_String copyString(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    UA_String result = UA_STRING_NULL;
    const UA_String view = stringView(utf8);
    UA_String_copy(&view, &result);
    return result;
}

UA_ByteString byteView(const QByteArray &bytes)
{
    return stringView(bytes);
}

// Views of the entries; valid while list lives unchanged.
std::vector<UA_ByteString> byteViews(const QList<QByteArray> &list)
{
    std::vector<UA_ByteString> views;
    views.reserve(size_t(list.size()));
    for (const QByteArray &entry : list)
        views.push_back(byteView(entry));
    return views;
}

QString fromUaString(const UA_String &text)
{
    if (!text.data || text.length == 0)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(text.data), qsizetype(text.length));
}

// Floating-point values keep their shortest exact text, a Float's as a float's
// (ValueWords::singleRealText); everything else as the server's value texts.
QString valueText(const UA_Variant &value)
{
    if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE]))
        return QVariant(*static_cast<const UA_Double *>(value.data)).toString();
    if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_FLOAT]))
        return ValueWords::singleRealText(*static_cast<const UA_Float *>(value.data));
    return variantText(value);
}

void *tokenPointer(quint64 token)
{
    return reinterpret_cast<void *>(static_cast<quintptr>(token));
}

quint64 tokenOf(void *pointer)
{
    return static_cast<quint64>(reinterpret_cast<quintptr>(pointer));
}
} // namespace

QString UaEndpoint::securityPolicyName() const
{
    const qsizetype hash = securityPolicyUri.lastIndexOf(QLatin1Char('#'));
    return hash < 0 ? securityPolicyUri : securityPolicyUri.mid(hash + 1);
}

void UaClientSession::ClientDeleter::operator()(UA_Client *client) const
{
    UA_Client_delete(client);
}

UaClientSession::UaClientSession(QObject *parent) : QObject(parent)
{
    monotonic_.start();
    iterateTimer_ = new QTimer(this);
    iterateTimer_->setInterval(kIterateIntervalMs);
    connect(iterateTimer_, &QTimer::timeout, this, &UaClientSession::iterate);
}

UaClientSession::~UaClientSession()
{
    iterateTimer_->stop();
    dropClient();
}

bool UaClientSession::event(QEvent *event)
{
    // Moving a running timer to another thread leaves Qt a record that is lost when the
    // object dies before the new thread takes it over; the timer is stopped before the
    // move instead and started again on the new thread.
    if (event->type() == QEvent::ThreadChange && iterateTimer_->isActive()) {
        iterateTimer_->stop();
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (client_ || !events_.empty())
                    iterateTimer_->start();
            },
            Qt::QueuedConnection);
    }
    return QObject::event(event);
}

void UaClientSession::setUserNameAuthentication(const QString &user, const QString &password)
{
    userNameAuthentication_ = true;
    user_ = user;
    password_ = password;
}

bool UaClientSession::parseNodeId(const QString &text, OpcUaNodeId &node_id)
{
    return parseStandardNodeId(text, node_id);
}

// ---- client lifetime -----------------------------------------------------------------

UA_StatusCode UaClientSession::configure(UA_ClientConfig &config, bool secured) const
{
    if (!secured)
        return UA_ClientConfig_setDefault(&config);
    // The library trusts every server when its trust list is empty.
    if (security_.trustList.isEmpty())
        return UA_STATUSCODE_BADCERTIFICATEUNTRUSTED;
    const std::vector<UA_ByteString> trust = byteViews(security_.trustList);
    const std::vector<UA_ByteString> revoked = byteViews(security_.revocationList);
    const UA_StatusCode status = UA_ClientConfig_setDefaultEncryption(
        &config, byteView(security_.certificate), byteView(security_.privateKey), trust.data(), trust.size(),
        revoked.data(), revoked.size());
    if (status != UA_STATUSCODE_GOOD)
        return status;
    if (!certificateAuthentication_)
        return status;
    return UA_ClientConfig_setAuthenticationCert(&config, byteView(security_.certificate),
                                                 byteView(security_.privateKey));
}

UA_StatusCode UaClientSession::installVerification(UA_CertificateVerification &verification) const
{
    // The verification keeps a pointer to the structure it was set up in, so it is set up
    // again in the client's own copy of the configuration; one set up in the configuration
    // handed to the client would point into a dead stack frame.
    const std::vector<UA_ByteString> trust = byteViews(security_.trustList);
    const std::vector<UA_ByteString> issuers = byteViews(security_.issuerList);
    // One revocation list serves both: each list names the issuer it belongs to.
    const QList<QByteArray> revocation_lists = security_.revocationList + security_.issuerRevocationList;
    const std::vector<UA_ByteString> revoked = byteViews(revocation_lists);
    const UA_Logger *logging = verification.logging;
    const UA_StatusCode status = UA_CertificateVerification_Trustlist(
        &verification, trust.data(), trust.size(), issuers.data(), issuers.size(), revoked.data(), revoked.size());
    verification.logging = logging;
    return status;
}

UA_StatusCode UaClientSession::createClient(bool session_only_channel, bool secured)
{
    dropClient();
    // The library quotes the server's error reasons, which may quote the password.
    UA_Logger *logger = newOpcUaLibraryLogger(&lcUaClient, userNameAuthentication_
                                                               ? PeerText::credentialSecrets(user_, password_)
                                                               : QStringList());
    if (!logger)
        return UA_STATUSCODE_BADOUTOFMEMORY;
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = logger;
    const UA_StatusCode configured = configure(config, secured);
    if (configured != UA_STATUSCODE_GOOD) {
        UA_ClientConfig_clear(&config);
        return configured;
    }
    if (session_only_channel) {
        config.securityMode = UA_MESSAGESECURITYMODE_NONE;
        UA_String_clear(&config.securityPolicyUri);
        config.securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
    }
    config.clientContext = this;
    config.stateCallback = &UaClientSession::stateCallback;
    // While connecting the library may reopen the channel once by itself: a server whose
    // discovery answer names another URL (often a host name this machine cannot resolve)
    // is reached again at the configured address, that URL only handed over in the
    // handshake. From the session on the library never reconnects (libraryReconnects).
    config.noReconnect = false;
    config.noNewSession = true;
    config.noSession = session_only_channel;
    if (!applicationUri_.isEmpty()) {
        UA_String_clear(&config.clientDescription.applicationUri);
        config.clientDescription.applicationUri = copyString(applicationUri_);
    }
    if (sessionTimeoutMs_ > 0)
        config.requestedSessionTimeout = sessionTimeoutMs_;
    if (requestTimeoutMs_ > 0)
        config.timeout = requestTimeoutMs_;
    connectRequestTimeoutMs_ = config.timeout;
    client_.reset(UA_Client_newWithConfig(&config));
    if (!client_)
        return UA_STATUSCODE_BADOUTOFMEMORY;
    if (secured) {
        const UA_StatusCode verification = installVerification(UA_Client_getConfig(client_.get())->certificateVerification);
        if (verification != UA_STATUSCODE_GOOD) {
            dropClient();
            return verification;
        }
    }
    iterateTimer_->start();
    return UA_STATUSCODE_GOOD;
}

void UaClientSession::dropClient()
{
    if (client_) {
        // Deleting the client answers its open requests with a shutdown status; nobody
        // is waiting for them any more.
        closing_ = true;
        client_.reset();
        closing_ = false;
    }
    pending_.clear();
    subscriptionId_ = 0;
    subscriptionRequested_ = false;
    for (auto &entry : monitors_)
        entry.second.requested = false;
    phase_ = Phase::Idle;
    endpointRequestSent_ = false;
}

UaClientSession *UaClientSession::sessionOf(UA_Client *client)
{
    auto *session = static_cast<UaClientSession *>(UA_Client_getContext(client));
    return session && !session->closing_ ? session : nullptr;
}

void UaClientSession::iterate()
{
    if (client_)
        UA_Client_run_iterate(client_.get(), 0);
    std::vector<std::function<void()>> events;
    events.swap(events_);
    QPointer<UaClientSession> alive(this);
    for (auto &event : events) {
        event();
        if (!alive)
            return; // a receiver deleted the session
    }
    watchConnect();
    watchSilence();
    if (client_ && state_ == State::Disconnected && phase_ == Phase::Idle) {
        // A closed client has nothing more to do; a new one is made for the next connect.
        UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
        UA_Client_getState(client_.get(), &channel, nullptr, nullptr);
        if (channel == UA_SECURECHANNELSTATE_CLOSED)
            dropClient();
    }
    if (!client_ && events_.empty())
        iterateTimer_->stop();
}

void UaClientSession::post(std::function<void()> event)
{
    events_.push_back(std::move(event));
    if (!iterateTimer_->isActive())
        iterateTimer_->start();
}

void UaClientSession::setState(State state)
{
    if (state_ == state)
        return;
    state_ = state;
    Q_EMIT stateChanged(state);
    if (state == State::Connected)
        Q_EMIT connected();
    else if (state == State::Disconnected)
        Q_EMIT disconnected();
}

// ---- connect and disconnect ----------------------------------------------------------

bool UaClientSession::requestEndpoints(const QString &url)
{
    url_ = url;
    if (createClient(true, false) != UA_STATUSCODE_GOOD)
        return false;
    phase_ = Phase::Probing;
    connectStepMs_ = monotonic_.elapsed();
    const UA_StatusCode status = UA_Client_connectSecureChannelAsync(client_.get(), url.toUtf8().constData());
    if (status != UA_STATUSCODE_GOOD)
        finishProbe({}, status);
    return true;
}

void UaClientSession::sendEndpointRequest()
{
    endpointRequestSent_ = true;
    UA_GetEndpointsRequest request;
    UA_GetEndpointsRequest_init(&request);
    const QByteArray url = url_.toUtf8();
    request.endpointUrl = stringView(url); // encoded by the call, not kept
    const quint64 token = remember([this](const void *response) {
        const auto *answer = static_cast<const UA_GetEndpointsResponse *>(response);
        const UA_StatusCode status = answer->responseHeader.serviceResult;
        if (status == UA_STATUSCODE_BADSECURECHANNELCLOSED && libraryReconnects()) {
            // The channel closed under the request to be reopened: asked again once it is open.
            endpointRequestSent_ = false;
            return;
        }
        QList<UaEndpoint> endpoints;
        if (status == UA_STATUSCODE_GOOD) {
            for (size_t i = 0; i < answer->endpointsSize; ++i) {
                auto description = std::make_shared<OpcUaEndpointDescription>();
                UA_EndpointDescription_copy(&answer->endpoints[i], description->get());
                UaEndpoint endpoint;
                endpoint.securityPolicyUri = fromUaString(answer->endpoints[i].securityPolicyUri);
                endpoint.securityMode = answer->endpoints[i].securityMode;
                endpoint.description = std::move(description);
                endpoints.append(endpoint);
            }
        }
        finishProbe(endpoints, status);
    });
    const UA_StatusCode status =
        __UA_Client_AsyncService(client_.get(), &request, &UA_TYPES[UA_TYPES_GETENDPOINTSREQUEST], &serviceCallback,
                                 &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE], tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        pending_.erase(token);
        finishProbe({}, status);
    }
}

void UaClientSession::finishProbe(QList<UaEndpoint> endpoints, UA_StatusCode status)
{
    if (phase_ != Phase::Probing)
        return;
    phase_ = Phase::Idle;
    if (client_) {
        stopLibraryReconnects();
        UA_Client_disconnectSecureChannelAsync(client_.get());
    }
    post([this, endpoints = std::move(endpoints), status] { Q_EMIT endpointsRequestFinished(endpoints, status); });
}

void UaClientSession::connectToEndpoint(const UaEndpoint &endpoint)
{
    // The endpoint request always goes over a plain channel; only a session on a signed
    // or encrypted endpoint, or one that logs in with the certificate or with a password
    // (encrypted by its token policy on a None channel), needs the files.
    const bool secured = securityEnabled_ && (endpoint.securityMode != UA_MESSAGESECURITYMODE_NONE ||
                                              certificateAuthentication_ || userNameAuthentication_);
    const UA_StatusCode created = createClient(false, secured);
    if (created != UA_STATUSCODE_GOOD) {
        setState(State::Connecting);
        post([this, created] {
            if (state_ != State::Connecting)
                return;
            Q_EMIT connectError(created);
            setState(State::Disconnected);
        });
        return;
    }
    phase_ = Phase::Session;
    UA_ClientConfig *config = UA_Client_getConfig(client_.get());
    if (endpoint.description) {
        UA_EndpointDescription_clear(&config->endpoint);
        UA_EndpointDescription_copy(endpoint.description->get(), &config->endpoint);
        UA_String_clear(&config->securityPolicyUri);
        UA_String_copy(&endpoint.description->get()->securityPolicyUri, &config->securityPolicyUri);
    }
    config->securityMode = endpoint.securityMode;
    if (userNameAuthentication_) {
        UA_ClientConfig_setAuthenticationUsername(config, user_.toUtf8().constData(),
                                                  password_.toUtf8().constData());
    }
    setState(State::Connecting);
    connectStepMs_ = monotonic_.elapsed();
    const UA_StatusCode status = UA_Client_connectAsync(client_.get(), url_.toUtf8().constData());
    if (status != UA_STATUSCODE_GOOD) {
        post([this, status] {
            if (state_ != State::Connecting)
                return;
            Q_EMIT connectError(status);
            setState(State::Disconnected);
        });
    }
}

void UaClientSession::disconnectFromEndpoint()
{
    if (phase_ == Phase::Probing) {
        dropClient();
        return;
    }
    if (!client_ || state_ == State::Disconnected || state_ == State::Closing)
        return;
    setState(State::Closing);
    stopLibraryReconnects();
    // A server that does not answer the close cannot hold it.
    UA_Client_getConfig(client_.get())->timeout = connectRequestTimeoutMs_;
    UA_Client_disconnectAsync(client_.get());
}

void UaClientSession::stateCallback(UA_Client *client, UA_SecureChannelState channel, UA_SessionState session,
                                    UA_StatusCode status)
{
    if (UaClientSession *self = sessionOf(client))
        self->onStateCallback(channel, session, status);
}

void UaClientSession::onStateCallback(UA_SecureChannelState channel, UA_SessionState session, UA_StatusCode status)
{
    // Every step of the channel and the session is one the server answered, or one sent
    // after such an answer.
    connectStepMs_ = monotonic_.elapsed();
    if (phase_ == Phase::Probing) {
        if (status != UA_STATUSCODE_GOOD)
            finishProbe({}, status);
        else if (channel == UA_SECURECHANNELSTATE_OPEN && !endpointRequestSent_)
            sendEndpointRequest();
        return;
    }
    if (phase_ != Phase::Session)
        return;
    if (session == UA_SESSIONSTATE_ACTIVATED && status == UA_STATUSCODE_GOOD) {
        // A lost session is the owner's to handle.
        stopLibraryReconnects();
        waitForEveryAnswer();
        post([this] {
            if (state_ != State::Connecting)
                return;
            silence_.restart(monotonic_.elapsed());
            setState(State::Connected);
            ensureSubscription();
        });
    } else if (status != UA_STATUSCODE_GOOD || channel == UA_SECURECHANNELSTATE_CLOSED) {
        if (status == UA_STATUSCODE_GOOD && libraryReconnects())
            return; // closed to be reopened by the library while connecting
        phase_ = Phase::Idle;
        post([this, status] {
            if (state_ == State::Disconnected)
                return;
            if (state_ == State::Connecting && status != UA_STATUSCODE_GOOD)
                Q_EMIT connectError(status);
            if (state_ == State::Connected)
                Q_EMIT sessionLost(status == UA_STATUSCODE_GOOD ? UA_STATUSCODE_BADCONNECTIONCLOSED : status);
            subscriptionId_ = 0;
            subscriptionRequested_ = false;
            for (auto &entry : monitors_)
                entry.second.requested = false;
            setState(State::Disconnected);
        });
    }
}

bool UaClientSession::libraryReconnects() const
{
    return client_ && !UA_Client_getConfig(client_.get())->noReconnect;
}

void UaClientSession::stopLibraryReconnects()
{
    if (client_)
        UA_Client_getConfig(client_.get())->noReconnect = true;
}

void UaClientSession::waitForEveryAnswer()
{
    // A time-out of 0 sends requests without a timeout hint, which the library keeps
    // waiting for until their answer comes or the channel closes.
    if (client_)
        UA_Client_getConfig(client_.get())->timeout = 0;
}

// ---- the server's silence ------------------------------------------------------------

void UaClientSession::watchConnect()
{
    const bool probing = phase_ == Phase::Probing;
    const bool opening = phase_ == Phase::Session && state_ == State::Connecting;
    if (!client_ || !(probing || opening))
        return;
    const qint64 quiet = monotonic_.elapsed() - connectStepMs_;
    if (quiet < qint64(connectRequestTimeoutMs_))
        return;
    // The library waits for the answers of the channel's opening (the server's
    // acknowledgement of the hello, its open answer) as long as the connection stands.
    qCDebug(lcUaClient).noquote() << url_ << "no answer while connecting for" << quiet << "ms";
    if (probing) {
        finishProbe({}, UA_STATUSCODE_BADTIMEOUT);
        return;
    }
    phase_ = Phase::Idle;
    stopLibraryReconnects();
    UA_Client_disconnectSecureChannelAsync(client_.get());
    post([this] {
        if (state_ != State::Connecting)
            return;
        Q_EMIT connectError(UA_STATUSCODE_BADTIMEOUT);
        setState(State::Disconnected);
    });
}

void UaClientSession::noteHeard()
{
    silence_.heard(monotonic_.elapsed());
    if (std::exchange(heardPosted_, true))
        return;
    post([this] {
        heardPosted_ = false;
        Q_EMIT serverHeard();
    });
}

void UaClientSession::watchSilence()
{
    if (!client_ || state_ != State::Connected)
        return;
    const qint64 now = monotonic_.elapsed();
    switch (silence_.step(now)) {
    case UaSilenceWatch::Step::Wait:
        return;
    case UaSilenceWatch::Step::Ask:
        askServerTime();
        return;
    case UaSilenceWatch::Step::Lost:
        break;
    }
    // Closed without the close of the session, which a silent server would not answer: the
    // channel's end is the session's (Disconnected), and every request under way is
    // answered by the library.
    const qint64 quiet = silence_.quietMs(now);
    post([this, quiet] { Q_EMIT serverSilent(quiet); });
    setState(State::Closing);
    stopLibraryReconnects();
    UA_Client_disconnectSecureChannelAsync(client_.get());
}

void UaClientSession::askServerTime()
{
    const qint64 now = monotonic_.elapsed();
    if (pending_.size() >= kMaxPendingRequests) {
        silence_.asked(now, false); // so many answers are due that one will come, or none
        return;
    }
    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    item.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME);
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &item;
    request.nodesToReadSize = 1;
    const quint64 token = remember([this](const void *) { silence_.answered(); });
    const UA_StatusCode status =
        UA_Client_sendAsyncReadRequest(client_.get(), &request, reinterpret_cast<UA_ClientAsyncReadCallback>(&serviceCallback),
                                       tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD)
        pending_.erase(token);
    silence_.asked(now, status == UA_STATUSCODE_GOOD);
}

// ---- service calls -------------------------------------------------------------------

quint64 UaClientSession::remember(ResponseHandler handler)
{
    const quint64 token = ++nextToken_;
    pending_.emplace(token, std::move(handler));
    return token;
}

UaClientSession::ResponseHandler UaClientSession::takeHandler(UA_Client *client, void *userdata)
{
    UaClientSession *self = sessionOf(client);
    if (!self)
        return {};
    auto it = self->pending_.find(tokenOf(userdata));
    if (it == self->pending_.end())
        return {};
    ResponseHandler handler = std::move(it->second);
    self->pending_.erase(it);
    return handler;
}

void UaClientSession::serviceCallback(UA_Client *client, void *userdata, UA_UInt32, void *response)
{
    // Every service response starts with its header. The server's answer names the
    // request's handle; the library's own answer to a request it gave up does not.
    UaClientSession *self = sessionOf(client);
    if (self && response && static_cast<const UA_ResponseHeader *>(response)->requestHandle != 0)
        self->noteHeard();
    if (ResponseHandler handler = takeHandler(client, userdata))
        handler(response);
}

void UaClientSession::dataTypeCallback(UA_Client *client, void *userdata, UA_UInt32, UA_StatusCode status,
                                       UA_NodeId *data_type)
{
    // Only the server answers with a data type (the header is not handed on).
    UaClientSession *self = sessionOf(client);
    if (self && status == UA_STATUSCODE_GOOD)
        self->noteHeard();
    // The handler of a data type read takes the pair (status, node id).
    const std::pair<UA_StatusCode, const UA_NodeId *> result(status, data_type);
    if (ResponseHandler handler = takeHandler(client, userdata))
        handler(&result);
}

bool UaClientSession::admitRequest(const std::function<void(UA_StatusCode)> &refused)
{
    const UA_StatusCode why = !client_ || state_ != State::Connected ? UA_STATUSCODE_BADSERVERNOTCONNECTED
                              : pending_.size() >= kMaxPendingRequests ? UA_STATUSCODE_BADTOOMANYOPERATIONS
                                                                       : UA_STATUSCODE_GOOD;
    if (why == UA_STATUSCODE_GOOD)
        return true;
    post([refused, why] { refused(why); });
    return false;
}

void UaClientSession::readDataType(const UA_NodeId &node, DataTypeHandler handler)
{
    auto shared = std::make_shared<DataTypeHandler>(std::move(handler));
    if (!admitRequest([shared](UA_StatusCode why) { (*shared)(why, nullptr); }))
        return;
    const quint64 token = remember([this, shared](const void *response) {
        const auto *result = static_cast<const std::pair<UA_StatusCode, const UA_NodeId *> *>(response);
        // Copied: the library frees its node id when the callback returns.
        auto data_type = std::make_shared<OpcUaNodeId>();
        if (result->second)
            UA_NodeId_copy(result->second, data_type->get());
        const UA_StatusCode status = result->first;
        const bool has_type = result->second != nullptr;
        post([shared, data_type, status, has_type] { (*shared)(status, has_type ? data_type->get() : nullptr); });
    });
    const UA_StatusCode status =
        UA_Client_readDataTypeAttribute_async(client_.get(), node, &dataTypeCallback, tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        pending_.erase(token);
        post([shared, status] { (*shared)(status, nullptr); });
    }
}

void UaClientSession::valueCallback(UA_Client *client, void *userdata, UA_UInt32, UA_StatusCode status,
                                    UA_DataValue *value)
{
    UaClientSession *self = sessionOf(client);
    if (self && status == UA_STATUSCODE_GOOD)
        self->noteHeard();
    // A value of a bad status is none.
    if (status == UA_STATUSCODE_GOOD && value && value->hasStatus && UA_StatusCode_isBad(value->status))
        status = value->status;
    else if (status == UA_STATUSCODE_GOOD && (!value || !value->hasValue))
        status = UA_STATUSCODE_BADNODATAAVAILABLE;
    const std::pair<UA_StatusCode, const UA_Variant *> result(status, status == UA_STATUSCODE_GOOD ? &value->value
                                                                                                 : nullptr);
    if (ResponseHandler handler = takeHandler(client, userdata))
        handler(&result);
}

void UaClientSession::readValue(const UA_NodeId &node, ValueHandler handler)
{
    auto shared = std::make_shared<ValueHandler>(std::move(handler));
    if (!admitRequest([shared](UA_StatusCode why) { (*shared)(why, nullptr); }))
        return;
    const quint64 token = remember([this, shared](const void *response) {
        const auto *result = static_cast<const std::pair<UA_StatusCode, const UA_Variant *> *>(response);
        // Copied: the library frees its value when the callback returns.
        auto value = std::make_shared<OpcUaVariant>();
        if (result->second)
            UA_Variant_copy(result->second, value->get());
        const UA_StatusCode status = result->first;
        post([shared, value, status] { (*shared)(status, status == UA_STATUSCODE_GOOD ? value->get() : nullptr); });
    });
    const UA_StatusCode status =
        UA_Client_readValueAttribute_async(client_.get(), node, &valueCallback, tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        pending_.erase(token);
        post([shared, status] { (*shared)(status, nullptr); });
    }
}

void UaClientSession::writeValue(const UA_NodeId &node, const UA_Variant &value, const QString &key)
{
    if (!admitRequest([this, key](UA_StatusCode why) { Q_EMIT writeFinished(key, why, false); }))
        return;
    const quint64 token = remember([this, key](const void *response) {
        const auto *answer = static_cast<const UA_WriteResponse *>(response);
        UA_StatusCode status = answer->responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD && answer->resultsSize > 0)
            status = answer->results[0];
        // A server's answer names the request's handle (the library numbers them from
        // 100000 on); the library answers a request it gives up itself, with an empty header.
        const bool unanswered = answer->responseHeader.requestHandle == 0;
        const qint64 answered_at = answer->responseHeader.timestamp;
        post([this, key, status, unanswered, answered_at] {
            Q_EMIT writeFinished(key, status, unanswered, answered_at);
        });
    });
    const UA_StatusCode status =
        UA_Client_writeValueAttribute_async(client_.get(), node, &value,
                                            reinterpret_cast<UA_ClientAsyncWriteCallback>(&serviceCallback),
                                            tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        pending_.erase(token);
        post([this, key, status] { Q_EMIT writeFinished(key, status, false); });
    }
}

// ---- monitoring ----------------------------------------------------------------------

bool UaClientSession::monitorValue(const QString &node_id_text, const QString &key)
{
    OpcUaNodeId node;
    if (!parseNodeId(node_id_text, node))
        return false;
    const quint64 handle = ++nextToken_;
    monitors_.emplace(handle, Monitor{key, std::move(node), false});
    if (subscriptionId_ != 0)
        createMonitoredItem(handle);
    else
        ensureSubscription();
    return true;
}

void UaClientSession::clearMonitoring()
{
    monitors_.clear();
    ++monitoringGeneration_;
    if (subscriptionId_ != 0)
        deleteSubscription(subscriptionId_);
    subscriptionId_ = 0;
    subscriptionRequested_ = false;
}

void UaClientSession::deleteSubscription(UA_UInt32 id)
{
    if (!client_ || state_ != State::Connected)
        return;
    UA_DeleteSubscriptionsRequest request;
    UA_DeleteSubscriptionsRequest_init(&request);
    request.subscriptionIds = &id;
    request.subscriptionIdsSize = 1;
    const quint64 token = remember([](const void *) {});
    if (UA_Client_Subscriptions_delete_async(client_.get(), request, &serviceCallback, tokenPointer(token), nullptr) !=
        UA_STATUSCODE_GOOD)
        pending_.erase(token);
}

void UaClientSession::ensureSubscription()
{
    if (!client_ || state_ != State::Connected || subscriptionId_ != 0 || subscriptionRequested_ || monitors_.empty())
        return;
    subscriptionRequested_ = true;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = kPublishingIntervalMs;
    const quint64 generation = monitoringGeneration_;
    const quint64 token = remember([this, generation](const void *response) {
        const auto *answer = static_cast<const UA_CreateSubscriptionResponse *>(response);
        const UA_StatusCode status = answer->responseHeader.serviceResult;
        if (generation != monitoringGeneration_) {
            // Monitoring was cleared meanwhile: the new subscription has no use.
            if (status == UA_STATUSCODE_GOOD)
                deleteSubscription(answer->subscriptionId);
            return;
        }
        subscriptionRequested_ = false;
        if (status != UA_STATUSCODE_GOOD) {
            for (const auto &entry : monitors_) {
                const QString key = entry.second.key;
                post([this, key, status] { Q_EMIT monitoringFailed(key, status); });
            }
            return;
        }
        subscriptionId_ = answer->subscriptionId;
        for (const auto &entry : monitors_) {
            if (!entry.second.requested)
                createMonitoredItem(entry.first);
        }
    });
    const UA_StatusCode status = UA_Client_Subscriptions_create_async(
        client_.get(), request, nullptr, nullptr, nullptr, &serviceCallback, tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        pending_.erase(token);
        subscriptionRequested_ = false;
        qCWarning(lcUaClient) << "Subscription request failed:" << statusCodeText(status);
    }
}

void UaClientSession::createMonitoredItem(quint64 handle)
{
    auto it = monitors_.find(handle);
    if (it == monitors_.end() || !client_)
        return;
    // The library keeps the request's copy for good when it cannot send it, so nothing is
    // sent over a channel that is closing; the next session creates the item instead.
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client_.get(), &channel, &session, nullptr);
    if (channel != UA_SECURECHANNELSTATE_OPEN || session != UA_SESSIONSTATE_ACTIVATED)
        return;
    it->second.requested = true;
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(*it->second.node);
    item.requestedParameters.samplingInterval = kPublishingIntervalMs;
    UA_CreateMonitoredItemsRequest request;
    UA_CreateMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscriptionId_;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    request.itemsToCreate = &item;
    request.itemsToCreateSize = 1;
    void *contexts[1] = {tokenPointer(handle)};
    UA_Client_DataChangeNotificationCallback callbacks[1] = {&dataChangeCallback};
    UA_Client_DeleteMonitoredItemCallback deletes[1] = {nullptr};
    const QString key = it->second.key;
    const quint64 token = remember([this, handle, key](const void *response) {
        const auto *answer = static_cast<const UA_CreateMonitoredItemsResponse *>(response);
        UA_StatusCode status = answer->responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD && answer->resultsSize > 0)
            status = answer->results[0].statusCode;
        if (status != UA_STATUSCODE_GOOD && monitors_.count(handle) != 0)
            post([this, key, status] { Q_EMIT monitoringFailed(key, status); });
    });
    const UA_StatusCode status = UA_Client_MonitoredItems_createDataChanges_async(
        client_.get(), request, contexts, callbacks, deletes, &serviceCallback, tokenPointer(token), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        pending_.erase(token);
        post([this, key, status] { Q_EMIT monitoringFailed(key, status); });
    }
}

void UaClientSession::dataChangeCallback(UA_Client *client, UA_UInt32, void *, UA_UInt32, void *mon_context,
                                         UA_DataValue *value)
{
    if (UaClientSession *self = sessionOf(client)) {
        self->noteHeard();
        self->onDataChange(tokenOf(mon_context), value);
    }
}

void UaClientSession::onDataChange(quint64 handle, const UA_DataValue *value)
{
    auto it = monitors_.find(handle);
    if (it == monitors_.end() || !value || (value->hasStatus && UA_StatusCode_isBad(value->status)))
        return;
    const QString key = it->second.key;
    const QString text = value->hasValue ? valueText(value->value) : QString();
    // The server's clock, as its answers to writes are stamped; a server that does not
    // stamp its values leaves the value's own time.
    const qint64 server_time = value->hasServerTimestamp ? value->serverTimestamp
                               : value->hasSourceTimestamp ? value->sourceTimestamp
                                                           : 0;
    post([this, handle, key, text, server_time] {
        if (monitors_.count(handle) != 0)
            Q_EMIT valueUpdated(key, text, server_time);
    });
}

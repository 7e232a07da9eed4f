/*
 * Sends tag values to a REST service and reports the service's answers as the tags' new values.
 * Each value becomes one HTTP request, with at most one under way per tag. Values arriving
 * meanwhile wait in a bounded queue per tag and go out one by one as each reply ends, through
 * requestEnded. With "Bearer Token" authorization and a user set, connecting first posts a login
 * and keeps the access and refresh tokens; a single-shot timer renews them before they expire, a
 * failed refresh falls back to a new login, and a failed login reports the connection lost.
 * Replies are read through BoundedReply, and error details are stripped of every known secret
 * before logging.
 */
#include "RestApiClient.h"

#include <QJsonValue>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

#include "BoundedReply.h"
#include "JsonValueMapping.h"
#include "PeerText.h"
#include "UrlJoin.h"

namespace {
Q_LOGGING_CATEGORY(lcRest, "quenderfall.rest", QtInfoMsg)

const QString kIcon = QStringLiteral("qrc:/images/images/rest_api.png");
const QString kIp = QStringLiteral("Ip");
const QString kTimeout = QStringLiteral("Timeout");
const QString kAuthType = QStringLiteral("AuthType");
const QString kUser = QStringLiteral("User");
const QString kPass = QStringLiteral("Pass");
const QString kAuthEndpoint = QStringLiteral("AuthEndpoint");
const QString kRefreshEndpoint = QStringLiteral("RefreshEndpoint");
const QString kMethod = QStringLiteral("Method");
const QString kVariable = QStringLiteral("Variable");

// The comma expression lets a registration call initialize a constant, so the type is registered
// during static initialization.
const bool registerRestApiClientType =
    (ProtocolIf::RegisterProtocol(QStringLiteral("REST_API_CLIENT"), RestApiClient::kType,
                                  [](const ProtocolData &d, QObject *p) -> ProtocolIf * { return new RestApiClient(d, p); }),
     true);

bool sameText(const QString &a, const char *b)
{
    // Settings are compared without regard to case, so "bearer token" picks the same scheme as
    // "Bearer Token".
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}
} // namespace

RestApiClient::RestApiClient(const ProtocolData &initial, QObject *parent)
    : ProtocolBase(initial, parent, PeerEcho::Answers), refresh_timer_(new QTimer(this))
{
    data.type = kType;
    data.icon = kIcon;
    // Defaults fill only the keys the initial data lacks, so saved settings are kept.
    const QList<QPair<QString, QVariant>> defaults = {{kTimeout, 60000},
                                                      {kAuthType, QStringLiteral("None")},
                                                      {kMethod, QStringLiteral("GET")},
                                                      {kAuthEndpoint, QStringLiteral("/signin/email-password")},
                                                      {kRefreshEndpoint, QStringLiteral("/token")}};
    for (const auto &[key, value] : defaults) {
        if (!initial.customData.contains(key))
            data.SetCustomValue(key, value);
    }
    // Single-shot: each successful token answer schedules the next refresh itself, from the expiry
    // it gives.
    refresh_timer_->setSingleShot(true);
    connect(refresh_timer_, &QTimer::timeout, this, &RestApiClient::refreshToken);
}

RestApiClient::~RestApiClient()
{
    // Quietly: no handler of this half-destroyed object may run while the replies go.
    const auto readings = findChildren<BoundedReply *>(Qt::FindDirectChildrenOnly);
    // The replies are deleted at once, after being disconnected, so no done handler runs on this
    // half-destroyed object.
    for (BoundedReply *reading : readings) {
        reading->disconnect(this);
        delete reading;
    }
    // Deleted after the replies it produced are gone.
    delete network_manager_;
}

QNetworkAccessManager *RestApiClient::networkManager()
{
    // Created lazily on first use, as a child of this object.
    if (!network_manager_) {
        network_manager_ = new QNetworkAccessManager(this);
        // Redirects stay on the service's origin: a redirect to another host would carry
        // the connection's authorization header there.
        network_manager_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    return network_manager_;
}

int RestApiClient::transferTimeout() const
{
    // Negative or non-numeric settings give 0, which QNetworkAccessManager::setTransferTimeout
    // treats as no timeout.
    return qMax(0, setting(kTimeout).toInt());
}

// ---- connection and data requests ----------------------------------------------------

void RestApiClient::ConnectToPeer()
{
    networkManager();
    // Without a bearer login no request is made before reporting the connection up.
    if (usesBearerLogin())
        login();
    else
        markConnected();
}

void RestApiClient::markConnected()
{
    reportConnected();
}

void RestApiClient::DisconnectFromPeer()
{
    // The login reply is cut loose first, so its handler cannot mark the connection up again after
    // this disconnect.
    if (auth_reply_) {
        BoundedReply *reading = auth_reply_;
        auth_reply_.clear();
        reading->disconnect(this);
        reading->deleteLater(); // stops the transfer
    }
    refresh_timer_->stop();
    clearAuthState();
    reportConnectionLost();
}

void RestApiClient::WriteValue(const QString &tag_name, const QString &value)
{
    if (data.status != ConnectionState::Connected) {
        dropValues(DroppedValues::Reason::NotConnected, 1, tag_name);
        return;
    }
    if (!data.HasTag(tag_name)) {
        dropValues(DroppedValues::Reason::NoTarget, 1, tag_name);
        return;
    }
    // An entry exists only while its tag has a request under way or values waiting. When the queue
    // is full, the oldest waiting value is dropped and the newest is kept.
    TagRequests &requests = tag_requests_[tag_name];
    if (requests.underWay) {
        if (requests.waiting.size() >= size_t(kMaxWaitingValues)) {
            requests.waiting.pop_front();
            dropValues(DroppedValues::Reason::PeerQueueFull, 1, tag_name);
        }
        requests.waiting.emplace_back(value, writing().origin);
        return;
    }
    // A value that cannot be sent (a rejected URL or an unknown method) leaves no entry behind.
    requests.underWay = sendValue(tag_name, value, writing().origin);
    if (!requests.underWay)
        tag_requests_.remove(tag_name);
}

void RestApiClient::requestEnded(const QString &tag_name)
{
    auto it = tag_requests_.find(tag_name);
    if (it == tag_requests_.end())
        return;
    // The loop below sends the next waiting value. It keeps going only while sends fail at once,
    // so one bad value does not stall the ones behind it.
    it->underWay = false;
    // A stop sends nothing more; it counts what waits once the requests under way ended.
    while (!it->underWay && !it->waiting.empty() && !settling()) {
        // The connection or the tag may have gone while the request was out; whatever still waits
        // is then dropped.
        if (data.status != ConnectionState::Connected || !data.HasTag(tag_name)) {
            dropValues(DroppedValues::Reason::PeerLost, qint64(it->waiting.size()), tag_name);
            it->waiting.clear();
            break;
        }
        const auto [value, origin] = it->waiting.front();
        it->waiting.pop_front();
        it->underWay = sendValue(tag_name, value, origin);
    }
    // Idle entries are removed, so requestsUnderWay and valuesWaiting count only live work.
    if (!it->underWay && it->waiting.empty())
        tag_requests_.erase(it);
    // Queued, so settled runs after this reply handler has returned.
    if (settling() && requestsUnderWay() == 0)
        QMetaObject::invokeMethod(this, [this] { settled(); }, Qt::QueuedConnection);
}

qint64 RestApiClient::requestsUnderWay() const
{
    // Counts tags rather than replies; each tag has at most one request under way.
    return std::count_if(tag_requests_.cbegin(), tag_requests_.cend(),
                         [](const TagRequests &requests) { return requests.underWay; });
}

qint64 RestApiClient::valuesWaiting() const
{
    qint64 count = 0;
    for (const TagRequests &requests : tag_requests_)
        count += qint64(requests.waiting.size());
    return count;
}

qint64 RestApiClient::peerQueueLength() const
{
    return requestsUnderWay() + valuesWaiting();
}

bool RestApiClient::beginSettle()
{
    // True means settling must wait; requestEnded calls settled once the last request under way
    // ends.
    return requestsUnderWay() > 0;
}

qint64 RestApiClient::discardPeerQueue()
{
    // Requests still under way are let go unanswered: whether the service took them is not
    // known, so they count as lost at most; the values that wait count as dropped.
    dropValues(DroppedValues::Reason::Unconfirmed, requestsUnderWay());
    const qint64 count = valuesWaiting();
    tag_requests_.clear();
    // The login reply is spared, so discarding values does not cut an authentication short.
    const auto readings = findChildren<BoundedReply *>(Qt::FindDirectChildrenOnly);
    for (BoundedReply *reading : readings) {
        if (reading == auth_reply_)
            continue;
        reading->disconnect(this);
        reading->deleteLater(); // stops the transfer
    }
    return count;
}

bool RestApiClient::sendValue(const QString &tag_name, const QString &value, quint64 origin)
{
    // An unknown method is refused later, in sendRequest.
    const QString method = data.GetTag(tag_name).customData.value(kMethod).toString();
    const QUrl url = tagUrl(tag_name);
    if (!url.isValid()) {
        // The throttle key carries the tag name, so a report about one bad tag does not silence
        // reports about others.
        if (failures_told_.pass(QStringLiteral("url ") + tag_name))
            logEvent(QStringLiteral("REST API tag URL rejected"), QString(),
                     QStringLiteral("The path of tag \"%1\" names a host other than the service's").arg(tag_name));
        dropValues(DroppedValues::Reason::NoTarget, 1, tag_name);
        return false;
    }
    QJsonDocument payload;
    if (!buildPayload(tag_name, value, payload)) {
        dropValues(DroppedValues::Reason::NoTarget, 1, tag_name);
        return false;
    }
    QNetworkRequest request(url);
    // With a bearer login the header carries the token from the login. Otherwise the Pass setting
    // itself serves as the static bearer token, the API key or the Basic password.
    const QString token = usesBearerLogin() ? access_token_ : setting(kPass).toString();
    applyAuthHeaders(setting(kAuthType).toString(), request, setting(kUser).toString(), token);
    // Set before each request, so a changed Timeout setting applies to the next one.
    networkManager()->setTransferTimeout(transferTimeout());
    return sendRequest(request, payload, method, tag_name, origin);
}

QUrl RestApiClient::resolveUrl(const QString &path) const
{
    // The Ip setting is read as user input, so a bare host name gains a scheme before the path is
    // joined.
    return UrlJoin::join(QUrl::fromUserInput(setting(kIp).toString()), path);
}

QUrl RestApiClient::tagUrl(const QString &tag_name) const
{
    // A tag's path must stay on the service: the requests carry its credentials.
    const QUrl url = resolveUrl(data.GetTag(tag_name).customData.value(kVariable).toString());
    // A path that resolves to another origin yields an invalid URL, which sendValue refuses.
    return UrlJoin::sameOrigin(url, QUrl::fromUserInput(setting(kIp).toString())) ? url : QUrl();
}

bool RestApiClient::buildPayload(const QString &tag_name, const QString &value, QJsonDocument &payload)
{
    QJsonParseError error;
    // A value that is a JSON object is sent unchanged. Anything else is logged and wrapped as
    // {tag_name: value}, e.g. tag "speed" with value 42 becomes {"speed":"42"}, so the body is
    // always an object.
    const QJsonDocument parsed = QJsonDocument::fromJson(value.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && parsed.isObject()) {
        payload = parsed;
        return true;
    }
    logEvent(QStringLiteral("Failed to parse JSON payload"), QString::number(int(error.error)), error.errorString());
    payload = QJsonDocument(QJsonObject{{tag_name, value}});
    return true;
}

void RestApiClient::applyAuthHeaders(const QString &auth_type, QNetworkRequest &request, const QString &user,
                                     const QString &token)
{
    // Basic sends Base64 of "user:token"; any other type, such as None, adds no header.
    if (sameText(auth_type, "Basic Auth")) {
        request.setRawHeader("Authorization",
                             "Basic " + QStringLiteral("%1:%2").arg(user, token).toUtf8().toBase64());
    } else if (sameText(auth_type, "Bearer Token")) {
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    } else if (sameText(auth_type, "API Key")) {
        request.setRawHeader("x-api-key", token.toUtf8());
    }
}

BoundedReply *RestApiClient::bounded(QNetworkReply *reply)
{
    // Every reply is capped at kMaxReplyBytes and the transfer timeout, and parented here so the
    // destructor and discardPeerQueue can find it.
    return new BoundedReply(reply, kMaxReplyBytes, transferTimeout(), this);
}

bool RestApiClient::sendRequest(QNetworkRequest request, const QJsonDocument &payload, const QString &method,
                                const QString &tag_name, quint64 origin)
{
    // Methods are matched with case, so "put" is refused.
    static const QStringList methods = {QStringLiteral("GET"), QStringLiteral("PUT"), QStringLiteral("POST"),
                                        QStringLiteral("PATCH")};
    if (!methods.contains(method)) {
        qCWarning(lcRest) << "Tag" << tag_name << "has no known method:" << method;
        dropValues(DroppedValues::Reason::NoTarget, 1, tag_name);
        return false;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    BoundedReply::prepare(request);
    QNetworkAccessManager *manager = networkManager();
    // A GET sends no body, so the payload is built but not used.
    const QByteArray body = payload.toJson(QJsonDocument::Indented);
    QNetworkReply *reply = nullptr;
    if (method == QLatin1String("GET"))
        reply = manager->get(request);
    else if (method == QLatin1String("PUT"))
        reply = manager->put(request, body);
    else if (method == QLatin1String("POST"))
        reply = manager->post(request, body);
    else
        reply = manager->sendCustomRequest(request, "PATCH", body);
    BoundedReply *reading = bounded(reply);
    // tag_name and origin are captured by value. The order is: read the answer, schedule the
    // reply's deletion, then let requestEnded send the next waiting value.
    connect(reading, &BoundedReply::done, this, [this, reading, tag_name, origin] {
        handleReply(reading, tag_name, origin);
        reading->deleteLater();
        requestEnded(tag_name);
    });
    return true;
}

void RestApiClient::handleReply(BoundedReply *reading, const QString &tag_name, quint64 origin)
{
    switch (reading->outcome()) {
    // Every timeout is logged under the code of QNetworkReply::OperationCanceledError, so they all
    // share one throttle key.
    case BoundedReply::Outcome::TimedOut: {
        const QString code = QString::number(int(QNetworkReply::OperationCanceledError));
        if (failures_told_.pass(QStringLiteral("request ") + code))
            logEvent(QStringLiteral("REST API request error"), code,
                     QStringLiteral("tag=%1: %2").arg(tag_name, reading->limitText()));
        dropValues(DroppedValues::Reason::TimedOut, 1, tag_name);
        return;
    }
    case BoundedReply::Outcome::TooLarge:
    case BoundedReply::Outcome::Encoded:
        if (reply_refused_told_.pass())
            logEvent(QStringLiteral("REST API reply refused"), QString(),
                     QStringLiteral("tag=%1: %2").arg(tag_name, reading->limitText()));
        // The answer, the tag's next value, is lost.
        dropValues(reading->outcome() == BoundedReply::Outcome::TooLarge ? DroppedValues::Reason::Oversized
                                                                         : DroppedValues::Reason::Refused,
                   1, tag_name);
        return;
    // Only Pending and Finished go on to read the reply.
    case BoundedReply::Outcome::Pending:
    case BoundedReply::Outcome::Finished:
        break;
    }
    QNetworkReply *reply = reading->reply();
    if (!reply)
        return;
    const QByteArray body = reading->takeBody();
    if (reply->error() != QNetworkReply::NoError) {
        // The code is the HTTP status where the service answered; Qt's error number, which
        // reads like one, is then named in the details.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QString code = QString::number(status.isValid() ? status.toInt() : int(reply->error()));
        if (failures_told_.pass(QStringLiteral("request ") + code))
            logEvent(QStringLiteral("REST API request error"), code, errorDetails(reply, body));
        // An answer with an error status is the service refusing the value; no answer at all
        // leaves it undelivered.
        dropValues(status.isValid() ? DroppedValues::Reason::PeerRefused : DroppedValues::Reason::PeerLost, 1, tag_name);
    }
    QJsonParseError error;
    const QJsonDocument answer = QJsonDocument::fromJson(body, &error);
    if (!answer.isObject()) {
        qCWarning(lcRest) << "Answer for tag" << tag_name << "is not a JSON object:" << error.errorString();
        return;
    }
    // The tag may have been removed while the request was out.
    if (!data.HasTag(tag_name))
        return;
    const QJsonValue value = answer.object().value(QStringLiteral("value"));
    // A number or a boolean is kept as its text, as the serial and socket connections do;
    // anything else that is not a string reads as the empty text.
    const std::optional<QString> scalar =
        (value.isDouble() || value.isBool()) ? JsonValueMapping::valueText(value) : std::nullopt;
    // The answer stands where the value it answers stood: a value routed here after that one
    // is newer than the answer.
    reportAnswer(value.isString() ? value.toString() : scalar.value_or(QString()), data.TagAt(tag_name), origin);
}

QString RestApiClient::errorDetails(QNetworkReply *reply, const QByteArray &body) const
{
    const QStringList hidden = secrets();
    // Qt's error text names the URL, which may hold a password.
    QString details = PeerText::redacted(reply->errorString(), hidden);
    // The error text quotes the reason phrase read as Latin-1; services send UTF-8.
    const QVariant reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    // A string attribute is turned back into bytes with toLatin1, undoing the Latin-1 reading.
    const QByteArray reason_bytes =
        reason.typeId() == QMetaType::QString ? reason.toString().toLatin1() : reason.toByteArray();
    const QString quoted_reason = PeerText::redacted(QString::fromLatin1(reason_bytes), hidden);
    // The quote is looked for in its redacted form because details was redacted the same way. It
    // is then swapped for an excerpt made from the raw bytes.
    const qsizetype quoted = quoted_reason.isEmpty() ? -1 : details.lastIndexOf(quoted_reason);
    if (quoted >= 0)
        details.replace(quoted, quoted_reason.size(), PeerText::redactedExcerpt(reason_bytes, hidden));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        // For example: " (HTTP status 404, network error 203 ContentNotFoundError)".
        details += QStringLiteral(" (HTTP status %1, network error %2 %3)")
                       .arg(status.toInt())
                       .arg(int(reply->error()))
                       .arg(QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
                           reply->error())));
    }
    // Cut before the excerpt shortens the body and joins its lines: a service that echoes
    // the request shows its credential headers and tokens.
    const QString excerpt = PeerText::redactedExcerpt(body, hidden);
    if (!excerpt.isEmpty())
        details += QStringLiteral(" body=%1").arg(excerpt);
    // A last pass covers the whole text, status suffix included.
    return PeerText::redacted(details, hidden);
}

QStringList RestApiClient::secrets() const
{
    // The password is also the bearer token or the API key, as the authorization type says.
    QStringList list = PeerText::credentialSecrets(setting(kUser).toString(), setting(kPass).toString());
    // The tokens are empty when no login has taken place.
    list << access_token_ << refresh_token_;
    const QUrl base = QUrl::fromUserInput(setting(kIp).toString());
    // Credentials written into the Ip URL are hidden too.
    list << PeerText::credentialSecrets(base.userName(QUrl::FullyDecoded), base.password(QUrl::FullyDecoded));
    return list;
}

// ---- bearer login and token refresh --------------------------------------------------

bool RestApiClient::usesBearerLogin() const
{
    // Bearer Token without a user runs no login; the Pass setting is then sent as a static token.
    return sameText(setting(kAuthType).toString(), "Bearer Token") && !setting(kUser).toString().isEmpty();
}

QJsonObject RestApiClient::loginBody(const QString &user, const QString &pass)
{
    // A user with '@' is sent as "email", any other as "username", e.g. "ops@plant" gives
    // {"email":"ops@plant","password":...}.
    return {{user.contains(u'@') ? QStringLiteral("email") : QStringLiteral("username"), user},
            {QStringLiteral("password"), pass}};
}

void RestApiClient::login()
{
    // One authentication at a time; the same flag keeps refreshToken from starting one.
    if (auth_in_progress_)
        return;
    const QString user = setting(kUser).toString();
    const QString pass = setting(kPass).toString();
    const QString endpoint = setting(kAuthEndpoint).toString();
    if (user.isEmpty() || pass.isEmpty()) {
        handleAuthFailure(QStringLiteral("Missing REST API bearer credentials"), QString());
        return;
    }
    if (endpoint.isEmpty()) {
        handleAuthFailure(QStringLiteral("Missing REST API auth endpoint"), QString());
        return;
    }
    postAuthRequest(endpoint, loginBody(user, pass), false);
}

void RestApiClient::refreshToken()
{
    if (!usesBearerLogin() || auth_in_progress_)
        return;
    const QString endpoint = setting(kRefreshEndpoint).toString();
    // Without a refresh token or a refresh endpoint, a full login is done instead.
    if (!refresh_token_.isEmpty() && !endpoint.isEmpty())
        postAuthRequest(endpoint, {{QStringLiteral("refreshToken"), refresh_token_}}, true);
    else
        login();
}

void RestApiClient::postAuthRequest(const QString &endpoint, const QJsonObject &body, bool refresh)
{
    QNetworkRequest request(resolveUrl(endpoint));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    BoundedReply::prepare(request);
    QNetworkAccessManager *manager = networkManager();
    manager->setTransferTimeout(transferTimeout());
    // auth_reply_ lets DisconnectFromPeer and discardPeerQueue find this reply.
    auth_in_progress_ = true;
    BoundedReply *reading = bounded(manager->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented)));
    auth_reply_ = reading;
    connect(reading, &BoundedReply::done, this, [this, reading, refresh] {
        handleAuthReply(reading, refresh);
        reading->deleteLater();
        // Cleared only if still this reply: a failed refresh calls login from inside the handler,
        // and that sets auth_reply_ to the new request.
        if (auth_reply_ == reading)
            auth_reply_.clear();
    });
}

void RestApiClient::handleAuthReply(BoundedReply *reading, bool refresh)
{
    // Cleared first, so the login fallbacks below can start a new request.
    auth_in_progress_ = false;
    QNetworkReply *reply = reading->reply();
    if (reading->outcome() != BoundedReply::Outcome::Finished || !reply || reply->error() != QNetworkReply::NoError) {
        // A refresh that fails in any way falls back to a full login; only a failed login drops
        // the connection. Its details are the service's error text when a reply arrived, and
        // otherwise BoundedReply's account of the limit that was hit.
        if (refresh)
            login();
        else
            handleAuthFailure(QStringLiteral("REST API authentication failed"),
                              reply && reading->outcome() == BoundedReply::Outcome::Finished
                                  ? errorDetails(reply, reading->takeBody())
                                                                                             : reading->limitText());
        return;
    }
    QJsonParseError error;
    const QJsonDocument answer = QJsonDocument::fromJson(reading->takeBody(), &error);
    if (error.error != QJsonParseError::NoError || !answer.isObject()) {
        if (refresh)
            login();
        else
            handleAuthFailure(QStringLiteral("REST API authentication returned invalid JSON"), error.errorString());
        return;
    }
    SessionTokens tokens;
    if (!parseSessionTokens(answer, tokens)) {
        if (refresh)
            login();
        else
            handleAuthFailure(QStringLiteral("REST API authentication response is missing token data"), QString());
        return;
    }
    access_token_ = tokens.accessToken;
    // A refresh answer without a refresh token keeps the old one; a login answer always replaces
    // it, even with empty text.
    if (!tokens.refreshToken.isEmpty() || !refresh)
        refresh_token_ = tokens.refreshToken;
    access_token_expires_in_ = tokens.expiresIn;
    publishSecrets();
    scheduleRefresh(access_token_expires_in_);
    // After a refresh the connection is already up, so it is not reported a second time.
    if (data.status != ConnectionState::Connected)
        markConnected();
}

bool RestApiClient::parseSessionTokens(const QJsonDocument &answer, SessionTokens &tokens)
{
    QJsonObject source = answer.object();
    const QJsonValue session = source.value(QStringLiteral("session"));
    // Tokens may sit at the top level or inside a non-empty "session" object, which then takes
    // precedence.
    if (session.isObject() && !session.toObject().isEmpty())
        source = session.toObject();
    tokens.accessToken = source.value(QStringLiteral("accessToken")).toString();
    tokens.refreshToken = source.value(QStringLiteral("refreshToken")).toString();
    const QJsonValue seconds = source.value(QStringLiteral("accessTokenExpiresIn"));
    const double number = seconds.toDouble();
    // Only a whole number within int range is kept. 3600.5, "3600" or a missing field give 0, and
    // refreshDelayMs turns 0 into no refresh.
    const bool whole = seconds.isDouble() && std::trunc(number) == number && std::abs(number) <= 2147483647.0;
    tokens.expiresIn = whole ? int(number) : 0;
    return !tokens.accessToken.isEmpty();
}

int RestApiClient::refreshDelayMs(int seconds)
{
    // Examples: 3600 s refreshes after 3540 s; 30 s after 15 s; 5 s after 2 s (integer halving); 2
    // s after 1 s; 0 or less never. Huge values are capped at the int range of milliseconds.
    if (seconds > 60)
        return int(qMin<qint64>(qint64(seconds - 60) * 1000, std::numeric_limits<int>::max()));
    if (seconds >= 4)
        return seconds / 2 * 1000;
    if (seconds >= 1)
        return 1000;
    return -1;
}

void RestApiClient::scheduleRefresh(int seconds)
{
    // Stopped first, so an older pending refresh never fires as well.
    refresh_timer_->stop();
    const int delay = refreshDelayMs(seconds);
    if (delay >= 0)
        refresh_timer_->start(delay);
}

void RestApiClient::handleAuthFailure(const QString &message, const QString &details)
{
    logEvent(message, QString(), details);
    // After a failed login no refresh is pending and no token remains.
    refresh_timer_->stop();
    clearAuthState();
    reportConnectionLost();
}

void RestApiClient::clearAuthState()
{
    access_token_.clear();
    refresh_token_.clear();
    access_token_expires_in_ = 0;
    // Clearing the flag lets the next ConnectToPeer start a login.
    auth_in_progress_ = false;
}

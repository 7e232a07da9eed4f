// Connection type "REST_API_CLIENT": sends one HTTP request per value written to a tag, to
// the service's base URL ("Ip") joined with the tag's path ("Variable"), by the tag's
// "Method", and takes the member "value" of a JSON object answer as the tag's value.
// Requests carry the authorization of "AuthType"; "Bearer Token" with a user logs in first
// and renews the tokens before the access token expires.
// Replies are bounded (BoundedReply): at most kMaxReplyBytes of body, no content encoding,
// and each request ends within "Timeout" from sending to the reply's last byte (besides Qt's
// transfer time-out, which ends a request that transfers nothing for that long); the answer
// of a reply refused for its size or encoding counts as a dropped value. A tag has
// one request under way at a time, so a service that stalls the requests of one tag holds
// one of Qt's few connections to it, not all of them; the values written meanwhile wait in
// order, at most kMaxWaitingValues per tag, and the oldest waiting value gives way to a new
// one, counted as dropped. A stop waits a moment for the requests under way and sends no
// waiting value meanwhile; what still waits or is under way then is counted as dropped.
// Thread: the object, its network manager (created on first use, on this thread) and its
// refresh timer live on the connection's worker thread; the driver operations, the reply
// handlers and the timer run there only. The ProtocolIf operations may be called from any
// thread (see ProtocolBase). The static functions are pure and callable from any thread.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <deque>

#include "ProtocolBase.h"
#include "RepeatedEventThrottle.h"

class BoundedReply;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class RestApiClient : public ProtocolBase
{
    Q_OBJECT
public:
    static constexpr ProtocolType kType = 9;
    // More than any JSON answer of a REST service carries.
    static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;
    static constexpr int kMaxWaitingValues = 100;

    RestApiClient(const ProtocolData &data, QObject *parent);
    ~RestApiClient() override;

    struct SessionTokens
    {
        QString accessToken;
        QString refreshToken;
        int expiresIn = 0;
    };
    // Reads the tokens of a login or refresh answer: from its "session" object when that is
    // a non-empty object, else from the top level. True when an access token was found.
    static bool parseSessionTokens(const QJsonDocument &answer, SessionTokens &tokens);
    // Milliseconds until the refresh for a token lifetime in seconds; -1 for no refresh.
    static int refreshDelayMs(int seconds);
    // {"email"|"username": user, "password": pass}: "email" when the user contains "@".
    static QJsonObject loginBody(const QString &user, const QString &pass);

protected:
    void WriteValue(const QString &tag_name, const QString &value) override;
    void DisconnectFromPeer() override;
    void ConnectToPeer() override;
    qint64 peerQueueLength() const override;
    bool beginSettle() override;
    qint64 discardPeerQueue() override;

private:
    QNetworkAccessManager *networkManager();
    void markConnected();
    QUrl resolveUrl(const QString &path) const;
    QUrl tagUrl(const QString &tag_name) const;
    bool buildPayload(const QString &tag_name, const QString &value, QJsonDocument &payload);
    static void applyAuthHeaders(const QString &auth_type, QNetworkRequest &request, const QString &user,
                                 const QString &token);
    // Sends one value of a tag now; false when nothing was sent.
    // origin: the value's place, which the service's answer keeps.
    bool sendValue(const QString &tag_name, const QString &value, quint64 origin);
    bool sendRequest(QNetworkRequest request, const QJsonDocument &payload, const QString &method,
                     const QString &tag_name, quint64 origin);
    void handleReply(BoundedReply *reading, const QString &tag_name, quint64 origin);
    // The tag's request has ended: the next waiting value of the tag leaves.
    void requestEnded(const QString &tag_name);
    // Requests under way and values waiting, over all tags.
    qint64 requestsUnderWay() const;
    qint64 valuesWaiting() const;
    // Reads a reply under the limits, with "Timeout" as its deadline.
    BoundedReply *bounded(QNetworkReply *reply);

    bool usesBearerLogin() const;
    void login();
    void refreshToken();
    void postAuthRequest(const QString &endpoint, const QJsonObject &body, bool refresh);
    void handleAuthReply(BoundedReply *reading, bool refresh);
    void scheduleRefresh(int seconds);
    void handleAuthFailure(const QString &message, const QString &details);
    void clearAuthState();

    // The reply's error text (its reason phrase read as UTF-8) with the HTTP status, Qt's
    // error number and name, and an excerpt of the body added, every form of the secrets and
    // the credential headers removed.
    QString errorDetails(QNetworkReply *reply, const QByteArray &body) const;
    // The password (or token or key), "user:password", the tokens of the login and the
    // service URL's password with its user.
    QStringList secrets() const override;
    int transferTimeout() const;

    QNetworkAccessManager *network_manager_ = nullptr;
    QTimer *refresh_timer_ = nullptr;
    QPointer<BoundedReply> auth_reply_;
    QString access_token_;
    QString refresh_token_;
    int access_token_expires_in_ = 0;
    bool auth_in_progress_ = false;

    struct TagRequests
    {
        bool underWay = false;
        // Values written while a request was under way, with their places.
        std::deque<std::pair<QString, quint64>> waiting;
    };
    QHash<QString, TagRequests> tag_requests_;
    // A service whose every answer is refused is told about at most once a second.
    RepeatedEventThrottle reply_refused_told_;
    // Failures that repeat with every value (a request error by its code, a path off the
    // service by its tag) are told at most once a second each.
    RepeatedEventThrottle failures_told_;
};

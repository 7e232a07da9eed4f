// The "REST_API_CLIENT" connection against a real HTTP server of the test on 127.0.0.1:
// one request per written value by the tag's method, answers into tags, values along tag
// links, authorization headers, error answers and a misbehaving server, the bearer login
// with token refresh, failed logins and a server that is down until a reconnect attempt;
// hostile services (huge, compressed and trickling replies) from tests/support/hostile_peer.py;
// a service that echoes the credentials of each request in its error replies.
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>

#include "ConnectionSecrets.h"
#include "DriverTestKit.h"
#include "HostilePeer.h"
#include "HttpTestServer.h"
#include "MessageCapture.h"
#include "ProtocolManager.h"
#include "RestApiClient.h"
#include "TestLogReader.h"
#include "TestProtocol.h"
#include "TestSupport.h"

namespace {
constexpr ProtocolType kRest = 9;
const QString kUser = QStringLiteral("op@plant.example");
const QString kPassword = QStringLiteral("s3cret-pass");

TagData restTag(const QString &name, const QString &variable, const QString &method)
{
    TagData tag;
    tag.name = name;
    tag.customData.insert("Variable", variable);
    tag.customData.insert("Method", method);
    return tag;
}

QByteArray valueAnswer(const QString &value)
{
    return QJsonDocument(QJsonObject{{"value", value}}).toJson(QJsonDocument::Compact);
}

// Counts the replies a network manager has let go of; lives on the manager's thread, read
// from any. The manager's finished signal is no such count: the connection ends a failed
// reply on Qt's error report and deletes it, and on a busy machine Qt may not have reported
// it finished by then.
class ReleasedReplies : public QObject
{
public:
    explicit ReleasedReplies(QObject *manager) : QObject(manager) { manager->installEventFilter(this); }
    int count() const { return count_.load(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            // Announced from within the child's constructor: its type is known once that has
            // run, which is before its transfer can start.
            const QPointer<QObject> child = static_cast<QChildEvent *>(event)->child();
            QMetaObject::invokeMethod(this, [this, child] {
                if (qobject_cast<QNetworkReply *>(child.data()))
                    connect(child.data(), &QObject::destroyed, this, [this] { ++count_; });
            }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::atomic<int> count_{0};
};
} // namespace

class TestRestApiClient : public QObject
{
    Q_OBJECT
    std::unique_ptr<DriverTestKit> kit;
    std::unique_ptr<HttpTestServer> server;
    ReleasedReplies *replies = nullptr; // owned by the connection's network manager

    static QString name() { return DriverTestKit::connectionName(); }

    ProtocolData restData(const QVariantMap &settings = {}) const
    {
        ProtocolData data;
        data.name = name();
        data.SetCustomValue("Ip", server->baseUrl() + "/api");
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            data.SetCustomValue(it.key(), it.value());
        data.SetTag(restTag("temp", "sensors/temp", "GET"));
        data.SetTag(restTag("setpoint", "/setpoint", "PUT"));
        data.SetTag(restTag("command", "commands", "POST"));
        data.SetTag(restTag("config", "config?unit=C", "PATCH"));
        data.SetTag(restTag("lower", "lower", "get"));
        return data;
    }

    // Creates and connects the connection; counts the replies it lets go of from then on.
    void start(const ProtocolData &data, const QString &expected_status = "Connected")
    {
        QVERIFY(kit->create(kRest, data));
        kit->connection->Connect().waitForFinished();
        QTRY_VERIFY(kit->statuses.contains(expected_status));
        auto *manager = kit->connection->findChild<QNetworkAccessManager *>();
        if (manager) {
            QMetaObject::invokeMethod(manager, [this, manager] { replies = new ReleasedReplies(manager); },
                                      Qt::BlockingQueuedConnection);
        }
    }

    // Waits until n replies have been handled by the connection: it lets a reply go once
    // its handler has run.
    void waitForReplies(int n)
    {
        QTRY_COMPARE_WITH_TIMEOUT(replies ? replies->count() : 0, n, 30000);
    }

    QString tagValue(const QString &tag) const { return kit->properties().GetTag(tag).value; }

private Q_SLOTS:
    void initTestCase()
    {
        DriverTestKit::prepareLogs();
        TestProtocol::registerType();
    }

    void init()
    {
        kit = std::make_unique<DriverTestKit>();
        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->listen());
        replies = nullptr;
    }

    void cleanup()
    {
        kit.reset();
        server.reset();
    }

    void registrationAndDefaults()
    {
        QCOMPARE(ProtocolIf::ProtocolTypeFromString("REST_API_CLIENT"), kRest);
        QVERIFY(kit->create(kRest, restData({{"AuthType", "API Key"}, {"Timeout", 5000}})));
        const ProtocolData props = kit->properties();
        QCOMPARE(props.type, kRest);
        QCOMPARE(props.icon, "qrc:/images/images/rest_api.png");
        QCOMPARE(props.customData.value("Timeout").toInt(), 5000);
        QCOMPARE(props.customData.value("AuthType").toString(), "API Key");
        QCOMPARE(props.customData.value("Method").toString(), "GET");
        QCOMPARE(props.customData.value("AuthEndpoint").toString(), "/signin/email-password");
        QCOMPARE(props.customData.value("RefreshEndpoint").toString(), "/token");
    }

    // One request per written value; the answer's "value" becomes the tag's value.
    void requestsByMethod_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body"); // compact JSON, empty for none
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("parseErrors");
        QTest::newRow("GET, no body") << "temp" << "{}" << QByteArray("GET") << QByteArray("/api/sensors/temp")
                                      << QByteArray() << valueAnswer("21.5") << "21.5" << 0;
        QTest::newRow("PUT object sent as it is")
            << "setpoint" << R"({"sp":"5","on":true})" << QByteArray("PUT") << QByteArray("/api/setpoint")
            << QByteArray(R"({"on":true,"sp":"5"})") << valueAnswer("5") << "5" << 0;
        QTest::newRow("POST word wrapped under the tag name")
            << "command" << "start" << QByteArray("POST") << QByteArray("/api/commands")
            << QByteArray(R"({"command":"start"})") << valueAnswer("running") << "running" << 1;
        QTest::newRow("PATCH number wrapped, query kept")
            << "config" << "42" << QByteArray("PATCH") << QByteArray("/api/config?unit=C")
            << QByteArray(R"({"config":"42"})") << valueAnswer("42") << "42" << 1;
        QTest::newRow("answer value a number keeps its text")
            << "temp" << "{}" << QByteArray("GET") << QByteArray("/api/sensors/temp") << QByteArray()
            << QByteArray(R"({"value":12.5})") << "12.5" << 0;
        QTest::newRow("answer value a boolean")
            << "temp" << "{}" << QByteArray("GET") << QByteArray("/api/sensors/temp") << QByteArray()
            << QByteArray(R"({"value":true})") << "true" << 0;
        QTest::newRow("answer value an object gives empty text")
            << "temp" << "{}" << QByteArray("GET") << QByteArray("/api/sensors/temp") << QByteArray()
            << QByteArray(R"({"value":{"a":1}})") << "" << 0;
    }
    void requestsByMethod()
    {
        QFETCH(QString, tag);
        QFETCH(QString, value);
        QFETCH(QByteArray, answer);
        QFETCH(QString, expected);
        server->handler = [answer](const HttpTestRequest &) { return HttpTestResponse::json(answer); };
        ProtocolData data = restData();
        TagData preset = data.GetTag(tag);
        preset.value = "before";
        data.SetTag(preset);
        start(data);

        QVERIFY(TestSupport::await(kit->connection->Publish(tag, value, "Other::x")));
        waitForReplies(1);
        QCOMPARE(server->requests.size(), 1);
        const HttpTestRequest &request = server->requests.first();
        QTEST(request.method, "method");
        QTEST(request.target, "target");
        QCOMPARE(request.headers.value("content-type"), "application/json");
        QVERIFY(!request.headers.contains("authorization"));
        QFETCH(QByteArray, body);
        if (body.isEmpty())
            QVERIFY(request.body.isEmpty());
        else
            QCOMPARE(QJsonDocument(request.json()).toJson(QJsonDocument::Compact), body);
        QCOMPARE(tagValue(tag), expected);

        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QTEST(DriverTestKit::countLogged(name(), "[type=REST_API_CLIENT] [LEVEL=ERROR] [ERROR] Failed to parse JSON payload"),
              "parseErrors");
    }

    // Nothing is sent for a method in other letter case, nor before connecting.
    void unsentWrites()
    {
        QVERIFY(kit->create(kRest, restData()));
        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{}", "Other::x")));
        kit->connection->Connect().waitForFinished();
        QTRY_COMPARE(kit->statuses, QStringList{"Connected"});
        QVERIFY(TestSupport::await(kit->connection->Publish("lower", "{}", "Other::x")));
        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{}", "Other::x")));
        QTRY_COMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.first().target, "/api/sensors/temp");
    }

    // Failures that repeat with every value are told at most once a second: a service that
    // answers every request with an error, and a tag whose path leaves the service.
    void repeatedFailuresAreToldOnceASecond()
    {
        server->handler = [](const HttpTestRequest &) { return HttpTestResponse::json(valueAnswer("no"), 500); };
        ProtocolData data = restData();
        data.SetTag(restTag("elsewhere", "http://127.0.0.1:1/x", "POST"));
        QElapsedTimer clock;
        clock.start();
        start(data);
        constexpr int kValues = 30;
        for (int i = 1; i <= kValues; ++i) {
            QVERIFY(TestSupport::await(kit->connection->Publish("command", QStringLiteral(R"({"n":%1})").arg(i), "Other::x")));
            QVERIFY(TestSupport::await(kit->connection->Publish("elsewhere", QStringLiteral(R"({"n":%1})").arg(i), "Other::x")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(DriverTestKit::droppedLogged(name(), "peer_refused"), qint64(kValues), 30000);
        QTRY_COMPARE(DriverTestKit::droppedLogged(name(), "no_target"), qint64(kValues));
        const int errors = DriverTestKit::countLogged(name(), "[ERROR] REST API request error (code=500 ");
        const int rejected = DriverTestKit::countLogged(name(), "[ERROR] REST API tag URL rejected");
        const qint64 allowed = clock.elapsed() / 1000 + 1;
        QVERIFY2(errors >= 1 && errors <= allowed, qPrintable(QStringLiteral("%1 lines, %2 s").arg(errors).arg(allowed)));
        QVERIFY2(rejected >= 1 && rejected <= allowed, qPrintable(QStringLiteral("%1 lines, %2 s").arg(rejected).arg(allowed)));
    }

    // A link script that is not run hands the routed value to its tag as it is, also to a tag
    // the connection does not have: that value has nowhere to go, and nothing is sent.
    void valueForAMissingTagHasNowhereToGo()
    {
        start(restData());
        const QVariantMap disabled{{"ScriptName", "off"}, {"ScriptCommand", "sh"}, {"ScriptEnabled", false}};
        QVERIFY(TestSupport::await(kit->connection->PublishWithScript("missing", "{}", "Other::x", disabled)));
        QTRY_COMPARE(DriverTestKit::droppedLogged(name(), "dropped"), qint64(1));
        QCOMPARE(DriverTestKit::droppedLogged(name(), "no_target"), qint64(1));
        QVERIFY(server->requests.isEmpty());
    }

    void authorizationHeaders_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("none") << QVariantMap{{"User", "u"}, {"Pass", "p"}} << QByteArray("authorization") << QByteArray();
        QTest::newRow("basic, other letter case")
            << QVariantMap{{"AuthType", "basic auth"}, {"User", "u"}, {"Pass", "p:w"}} << QByteArray("authorization")
            << QByteArray("Basic ") + QByteArray("u:p:w").toBase64();
        QTest::newRow("bearer without user, no login")
            << QVariantMap{{"AuthType", "Bearer Token"}, {"Pass", "tok"}} << QByteArray("authorization")
            << QByteArray("Bearer tok");
        QTest::newRow("api key") << QVariantMap{{"AuthType", "API Key"}, {"Pass", "k-1"}} << QByteArray("x-api-key")
                                 << QByteArray("k-1");
        QTest::newRow("unknown type") << QVariantMap{{"AuthType", "Digest"}, {"Pass", "k-1"}}
                                      << QByteArray("authorization") << QByteArray();
    }
    void authorizationHeaders()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(QByteArray, header);
        start(restData(settings));
        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{}", "Other::x")));
        QTRY_COMPARE(server->requests.size(), 1);
        QTEST(server->requests.first().headers.value(header), "expected");
    }

    // Error answers are logged with their HTTP status as the code and their body still read;
    // a body that is not a JSON object leaves the tag alone; a dropped connection, a silent
    // server and a refused connection are request errors with Qt's error number.
    void errorAnswers_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("logged"); // "" for no entry
        QTest::newRow("404 with a value") << int(HttpTestResponse::Answer) << 404 << valueAnswer("gone") << "gone"
                                          << "REST API request error (code=404 details=Error transferring";
        QTest::newRow("500 malformed") << int(HttpTestResponse::Answer) << 500 << QByteArray(R"({"value":"x")")
                                       << "before" << "(code=500 details=";
        QTest::newRow("200 malformed") << int(HttpTestResponse::Answer) << 200 << QByteArray(R"({"value":"x")")
                                       << "before" << "";
        QTest::newRow("200 array") << int(HttpTestResponse::Answer) << 200 << QByteArray(R"(["value","x"])")
                                   << "before" << "";
        QTest::newRow("object without value") << int(HttpTestResponse::Answer) << 200 << QByteArray("{}") << ""
                                              << "";
        QTest::newRow("connection dropped") << int(HttpTestResponse::Drop) << 0 << QByteArray() << "before"
                                            << "REST API request error (code=2 ";
        QTest::newRow("no answer within the time-out") << int(HttpTestResponse::Silence) << 0 << QByteArray()
                                                       << "before" << "REST API request error (code=5 ";
        QTest::newRow("server down") << -1 << 0 << QByteArray() << "before" << "REST API request error (code=1 ";
    }
    void errorAnswers()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, logged);
        server->handler = [=](const HttpTestRequest &) {
            HttpTestResponse response = HttpTestResponse::json(answer, status);
            response.kind = HttpTestResponse::Kind(kind);
            return response;
        };
        // The time-out ends only the silent server's request; the others' answers come in
        // time however busy the machine.
        ProtocolData data = restData({{"Timeout", kind == HttpTestResponse::Silence ? 300 : 30000}});
        TagData preset = data.GetTag("temp");
        preset.value = "before";
        data.SetTag(preset);
        start(data);
        if (kind < 0)
            server->close();

        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{}", "Other::x")));
        waitForReplies(1);
        QTEST(tagValue("temp"), "expected");
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        const int entries = DriverTestKit::countLogged(name(), "[ERROR] REST API request error");
        if (logged.isEmpty()) {
            QCOMPARE(entries, 0);
        } else {
            QCOMPARE(entries, 1);
            QCOMPARE(DriverTestKit::countLogged(name(), logged), 1);
        }
    }

    // What a service says about an error reaches the log as it said it: the reason phrase
    // as UTF-8, and a printable excerpt of the body, with the connection's secrets cut out.
    void errorTextsAreKept_data()
    {
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged");
        QTest::newRow("emoji in the reason") << QByteArray("Broken \xF0\x9F\x98\x80 Server") << QByteArray()
                                             << QString::fromUtf8("server replied: Broken \xF0\x9F\x98\x80 Server (HTTP status 500, network error "
                                                               "401 InternalServerError))");
        QTest::newRow("body over lines") << QByteArray("Status") << QByteArray("maintenance\r\n\tuntil 10:00\r\n")
                                         << "(HTTP status 500, network error 401 InternalServerError) body=maintenance until 10:00)";
        QTest::newRow("body quoting the password") << QByteArray("Status") << ("bad key " + kPassword.toUtf8())
                                                   << "(HTTP status 500, network error 401 InternalServerError) body=bad key ***)";
    }
    void errorTextsAreKept()
    {
        QFETCH(QByteArray, reason);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        server->handler = [=](const HttpTestRequest &) {
            HttpTestResponse response = HttpTestResponse::json(body, 500);
            response.reason = reason;
            return response;
        };
        start(restData({{"AuthType", "API Key"}, {"Pass", kPassword}}));
        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{}", "Other::x")));
        waitForReplies(1);
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] REST API request error"), 1);
        QVERIFY2(DriverTestKit::countLogged(name(), logged) == 1,
                 qPrintable(DriverTestKit::loggedLines(name()).join('\n')));
        QVERIFY(!DriverTestKit::loggedLines(name()).join('\n').contains(kPassword));
    }

    // A service that echoes each request in its error replies gets the credentials in every
    // form they travel in: the password or token as typed, "user:password" as a Basic token,
    // the service URL's password, the cookie the service set, the login's JSON body. None of
    // them, typed, Base64 or percent-encoded, reaches the terminal, the daily log or the
    // connection's log; the echo does, with them cut out.
    void echoedCredentials_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<bool>("loginRefused");
        QTest::newRow("basic") << QVariantMap{{"AuthType", "Basic Auth"}, {"User", kUser}, {"Pass", "basic-pw"}}
                               << false;
        QTest::newRow("bearer token") << QVariantMap{{"AuthType", "Bearer Token"}, {"Pass", "bearer-pw"}} << false;
        QTest::newRow("bearer login")
            << QVariantMap{{"AuthType", "Bearer Token"}, {"User", kUser}, {"Pass", "login-pw"}} << false;
        QTest::newRow("bearer login refused")
            << QVariantMap{{"AuthType", "Bearer Token"}, {"User", kUser}, {"Pass", "refused-pw"}} << true;
        QTest::newRow("api key") << QVariantMap{{"AuthType", "API Key"}, {"Pass", "key-pw"}} << false;
    }
    void echoedCredentials()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(bool, loginRefused);
        // Characters each encoding writes its own way: blank, quote, "@", "/", "%", UTF-8; and
        // the row and run, as the daily log holds earlier runs.
        const QString run = name().section('/', 1).replace(' ', '-').replace('/', '-');
        const QString secretTail = QString::fromUtf8(" \"p@ss\"/%\u00e9-") + run;
        const QString password = settings.value("Pass").toString() + secretTail;
        settings.insert("Pass", password);
        const QString urlUser = QStringLiteral("svc");
        const QString urlPassword = QStringLiteral("url-pw") + secretTail;
        const QString accessToken = QStringLiteral("access-tok") + secretTail;
        const QString refreshToken = QStringLiteral("refresh-tok-") + run;
        const QString cookie = QStringLiteral("cookie-") + run;
        // Each error answer has a status of its own: a request error is told once a second
        // per status.
        int errors = 0;
        server->handler = [&](const HttpTestRequest &request) {
            HttpTestResponse response;
            if (request.target == "/api/signin/email-password" && !loginRefused) {
                response = HttpTestResponse::json(QJsonDocument(QJsonObject{{"accessToken", accessToken},
                                                                            {"refreshToken", refreshToken},
                                                                            {"accessTokenExpiresIn", 3600}})
                                                      .toJson(QJsonDocument::Compact));
            } else {
                response = HttpTestResponse::json(request.echoed(), request.target.contains("signin") ? 401 : 500 + errors++);
            }
            response.headers.append({"Set-Cookie", "session=" + cookie.toUtf8() + "; Path=/"});
            return response;
        };
        ProtocolData data = restData(settings);
        QUrl base(server->baseUrl() + "/api");
        base.setUserName(urlUser);
        base.setPassword(urlPassword);
        data.SetCustomValue("Ip", base.toString(QUrl::FullyEncoded));

        MessageCapture::install();
        const auto uninstall = qScopeGuard([] { MessageCapture::uninstall(); });
        if (loginRefused) {
            // The reconnection logs in again, with the cookie of the first refusal.
            start(data, "Disconnected");
            QTRY_VERIFY_WITH_TIMEOUT(
                DriverTestKit::countLogged(name(), "[ERROR] REST API authentication failed (details=") >= 2, 15000);
            kit->destroy();
            QVERIFY(server->requests.size() >= 2);
        } else {
            start(data);
            // Known to the handler of Qt's messages too, the login's tokens with them.
            const QStringList known = ConnectionSecrets::all();
            QVERIFY(known.contains(password));
            const bool login = settings.value("AuthType") == "Bearer Token" && settings.contains("User");
            QCOMPARE(known.contains(accessToken), login);
            // The second request carries the cookie the first error reply set.
            for (int i = 1; i <= 2; ++i) {
                QVERIFY(TestSupport::await(kit->connection->Publish("setpoint", R"({"sp":"5"})", "Other::x")));
                waitForReplies(i);
            }
            QVERIFY(DriverTestKit::waitForLogMarker(name()));
            QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] REST API request error (code=500 details="), 1);
            QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] REST API request error (code=501 details="), 1);
            QCOMPARE(DriverTestKit::countLogged(name(), " body=PUT /api/setpoint HTTP/1.1 "), 2);
        }
        QVERIFY(server->requests.last().headers.value("cookie").contains(cookie.toUtf8()));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QVERIFY(DriverTestKit::countLogged(name(), " cookie: *** ") >= 1);
        QVERIFY(DriverTestKit::countLogged(name(), "\"cookie\":\"***\"") >= 1);

        const QString user = settings.value("User").toString();
        const QStringList secrets = {password, urlPassword, accessToken, refreshToken, cookie};
        const QStringList pairs = {user + ':' + password, urlUser + ':' + urlPassword};
        QStringList forms;
        for (const QString &secret : secrets + pairs)
            forms << secret << QString::fromLatin1(QUrl::toPercentEncoding(secret));
        for (const QString &pair : pairs)
            forms << QString::fromLatin1(pair.toUtf8().toBase64());
        forms << QString::fromUtf8(QJsonDocument(QJsonArray{password}).toJson(QJsonDocument::Compact)).mid(2).chopped(2);
        // The log files write a backslash doubled.
        for (const QString &form : QStringList(forms)) {
            if (form.contains('\\'))
                forms << QString(form).replace("\\", "\\\\");
        }
        const QStringList places = {MessageCapture::messages().join('\n'), TestLogReader::todaysLog(),
                                    DriverTestKit::loggedLines(name()).join('\n')};
        QVERIFY(!places.last().isEmpty() && places.at(1).contains(name()));
        for (const QString &form : std::as_const(forms)) {
            for (const QString &place : places)
                QVERIFY2(!place.contains(form), qPrintable(form));
        }
    }

    // A hostile service answers with far more than any JSON answer: 2 GiB with a length,
    // without one, chunked, or 4 GiB packed into a small gzip body. The reply is refused with
    // an entry naming the limit, nothing of it reaches the tag, its answer counts as dropped,
    // the client takes in little of what was offered and memory grows far less than that.
    void hostileReplies_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("reason");
        const QStringList twoGiB{QString::number(2LL * 1024 * 1024 * 1024)};
        const QString tooLarge =
            QStringLiteral("tag=temp: reply larger than %1 bytes").arg(RestApiClient::kMaxReplyBytes);
        QTest::newRow("2 GiB announced") << "http-announced-body" << twoGiB << tooLarge << "oversized";
        QTest::newRow("2 GiB without a length") << "http-huge-body" << twoGiB << tooLarge << "oversized";
        QTest::newRow("2 GiB chunked") << "http-chunked" << twoGiB << tooLarge << "oversized";
        QTest::newRow("gzip bomb") << "http-big-gzip-bomb" << QStringList()
                                   << "tag=temp: reply in the content encoding \"gzip\", which was not asked for"
                                   << "refused";
    }
    void hostileReplies()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, arguments);
        QFETCH(QString, details);
        QFETCH(QString, reason);
        HostilePeer peer;
        QCOMPARE(peer.start(mode, arguments), QString());
        ProtocolData data;
        data.name = name();
        data.SetCustomValue("Ip", peer.baseUrl());
        data.SetTag(restTag("temp", "temp", "POST"));
        start(data);

        const qint64 peakBefore = TestSupport::peakResidentKb();
        QVERIFY(TestSupport::await(kit->connection->Publish("temp", R"({"value":"x"})", "Other::x")));
        const qint64 sent = peer.nextSent(60000);
        QVERIFY2(sent >= 0 && sent < 64 * 1024 * 1024, qPrintable(QString::number(sent)));
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::waitForLogMarker(name())
                                     && DriverTestKit::countLogged(name(), "[ERROR] REST API reply refused") == 1,
                                 30000);
        QCOMPARE(DriverTestKit::countLogged(name(), details), 1);
        QTRY_COMPARE(DriverTestKit::droppedLogged(name(), "dropped"), qint64(1));
        QCOMPARE(DriverTestKit::droppedLogged(name(), reason), qint64(1));
        QCOMPARE(tagValue("temp"), QString());
        const qint64 grownKb = TestSupport::peakResidentKb() - peakBefore;
        QVERIFY2(grownKb < 100 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(grownKb)));
    }

    // A service that answers one byte a second: each request ends within its "Timeout",
    // counted to the reply's last byte, and the values of the stalled tag do not keep
    // another tag's request from leaving while the first of them is still under way. They
    // wait their turn, as many as a tag may hold; the oldest of the others are counted out.
    void stalledRequests()
    {
        // Long enough for a request to reach the service on a busy machine, far below the 64 s
        // the service takes to send its reply.
        constexpr int kTimeoutMs = 10000;
        // Allowed beyond the time-out: the service notices a request that ended at its next
        // byte, a second later at most, and a busy machine is slow to tell the test.
        constexpr int kSlackMs = 10000;
        HostilePeer peer;
        QCOMPARE(peer.start("http-trickle-body"), QString());
        ProtocolData data;
        data.name = name();
        data.SetCustomValue("Ip", peer.baseUrl());
        data.SetCustomValue("Timeout", kTimeoutMs);
        data.SetTag(restTag("slow", "slow", "POST"));
        data.SetTag(restTag("other", "other", "POST"));
        start(data);

        // The first value's request, and its time-out, start while its publish is handled.
        QVERIFY(TestSupport::await(kit->connection->Publish("slow", R"({"n":0})", "Other::x")));
        QElapsedTimer clock;
        clock.start();
        const int written = 1 + RestApiClient::kMaxWaitingValues + 9;
        for (int i = 1; i < written; ++i)
            QVERIFY(TestSupport::await(kit->connection->Publish("slow", QStringLiteral(R"({"n":%1})").arg(i), "Other::x")));
        QVERIFY(TestSupport::await(kit->connection->Publish("other", "{}", "Other::x")));
        // Requests as the service sees them, until the other tag's arrived or one ended.
        QStringList requests;
        while (!requests.contains("REQUEST /other")) {
            const QString line = peer.nextLine(kTimeoutMs + kSlackMs);
            if (line.isEmpty() || line.startsWith("SENT"))
                break;
            if (line.startsWith("REQUEST"))
                requests.append(line);
        }
        QCOMPARE(requests, QStringList({"REQUEST /slow", "REQUEST /other"}));
        // The first request of the stalled tag ends within its time-out.
        QVERIFY(peer.nextSent(qMax(0, kTimeoutMs + kSlackMs - int(clock.elapsed()))) >= 0);
        QVERIFY2(clock.elapsed() <= kTimeoutMs + kSlackMs, qPrintable(QString::number(clock.elapsed())));
        // Then the next value of the tag leaves.
        QString line;
        while (line != "REQUEST /slow" && clock.elapsed() < 2 * (kTimeoutMs + kSlackMs))
            line = peer.nextLine(kTimeoutMs + kSlackMs);
        QCOMPARE(line, QStringLiteral("REQUEST /slow"));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QVERIFY(DriverTestKit::countLogged(name(), QStringLiteral("REST API request error (code=5 details=tag=slow: "
                                                                  "no complete reply within %1 ms")
                                                       .arg(kTimeoutMs))
                >= 1);
        // The values that gave way and the one whose request timed out are counted in the
        // connection's one summary line.
        QTRY_COMPARE(DriverTestKit::droppedLogged(name(), "peer_queue_full"), qint64(9));
        QTRY_VERIFY(DriverTestKit::droppedLogged(name(), "timed_out") >= 1);
    }

    // A tag's path cannot take the request, and the credentials with it, to another host:
    // not as a complete URL, not as a host without a scheme, not by a redirect.
    void requestsStayOnTheService()
    {
        HttpTestServer other;
        QVERIFY(other.listen());
        server->handler = [&other](const HttpTestRequest &request) {
            if (request.target == "/api/moved") {
                HttpTestResponse redirect = HttpTestResponse::json({}, 302);
                redirect.headers.append({"Location", other.baseUrl().toUtf8() + "/stolen"});
                return redirect;
            }
            return HttpTestResponse::json(valueAnswer("ok"));
        };
        ProtocolData data = restData({{"AuthType", "API Key"}, {"Pass", "key-1"}});
        data.SetTag(restTag("complete", other.baseUrl() + "/stolen", "GET"));
        data.SetTag(restTag("schemeless", "//127.0.0.1:" + QString::number(other.port()) + "/stolen", "GET"));
        data.SetTag(restTag("moved", "moved", "GET"));
        start(data);

        QVERIFY(TestSupport::await(kit->connection->Publish("complete", "{}", "Other::x")));
        QVERIFY(TestSupport::await(kit->connection->Publish("schemeless", "{}", "Other::x")));
        QVERIFY(TestSupport::await(kit->connection->Publish("moved", "{}", "Other::x")));
        waitForReplies(2);
        QCOMPARE(server->requestsTo("/api/stolen").size(), 1);
        QCOMPARE(server->requestsTo("/api/moved").size(), 1);
        QVERIFY(other.requests.isEmpty());
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] REST API tag URL rejected"), 1);
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] REST API request error"), 1);
        // The value of the rejected path went nowhere: counted.
        QTRY_COMPARE(DriverTestKit::droppedLogged(name(), "no_target"), qint64(1));
    }

    // A value travels from a test connection to the service and the service's answer
    // travels on to another tag of the test connection, through the protocol manager.
    void valuesAlongLinks()
    {
        server->handler = [](const HttpTestRequest &request) {
            return HttpTestResponse::json(valueAnswer("applied " + request.json().value("setpoint").toString()));
        };
        ProtocolManager manager;
        QSignalSpy statuses(&manager, &ProtocolManager::ProtocolStatusChanged);
        const auto link = [](const QString &protocol, const QString &tag) {
            LinkData l;
            l.destinationProtocol = protocol;
            l.destinationTag = tag;
            l.key();
            return l;
        };
        ProtocolData peer;
        peer.name = "Peer";
        TagData source;
        source.name = "source";
        const LinkData to_api = link("Api", "setpoint");
        source.links.insert(to_api.linkName, to_api);
        peer.SetTag(source);
        TagData sink;
        sink.name = "sink";
        peer.SetTag(sink);
        manager.CreateProtocol("Peer", TestProtocol::kType, peer);

        ProtocolData api = restData();
        api.name = "Api";
        TagData setpoint = api.GetTag("setpoint");
        const LinkData to_sink = link("Peer", "sink");
        setpoint.links.insert(to_sink.linkName, to_sink);
        api.SetTag(setpoint);
        manager.CreateProtocol("Api", kRest, api);

        manager.ConnectAllProtocols();
        QTRY_COMPARE(statuses.size(), 2);
        auto *test_peer = qobject_cast<TestProtocol *>(manager.Protocol("Peer").get());
        QSignalSpy written(test_peer, &TestProtocol::written);
        test_peer->simulateValue("source", "7");

        QVERIFY(written.wait());
        QCOMPARE(written.first(), (QList<QVariant>{"sink", "applied 7"}));
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.first().method, "PUT");
        QCOMPARE(server->requests.first().json(), (QJsonObject{{"setpoint", "7"}}));
    }

    // Login, bearer token on data requests, a refresh shortly before the token expires,
    // the refreshed token on later requests. A refused refresh logs in again.
    void bearerLoginAndRefresh_data()
    {
        QTest::addColumn<bool>("refuseRefresh");
        QTest::addColumn<QByteArray>("laterToken");
        QTest::newRow("refreshed") << false << QByteArray("Bearer tok-2");
        QTest::newRow("refresh refused, new login") << true << QByteArray("Bearer tok-3");
    }
    void bearerLoginAndRefresh()
    {
        QFETCH(bool, refuseRefresh);
        int logins = 0;
        server->handler = [&](const HttpTestRequest &request) {
            if (request.target == "/api/signin/email-password") {
                ++logins;
                if (logins == 1) // lifetime 2 s: refreshed after 1 s
                    return HttpTestResponse::json(
                        R"({"session":{"accessToken":"tok-1","refreshToken":"ref-1","accessTokenExpiresIn":2}})");
                return HttpTestResponse::json(R"({"accessToken":"tok-3"})");
            }
            if (request.target == "/api/token") {
                if (refuseRefresh)
                    return HttpTestResponse::json("{}", 401);
                return HttpTestResponse::json(R"({"accessToken":"tok-2"})");
            }
            return HttpTestResponse::json(valueAnswer(QString::fromUtf8(request.headers.value("authorization"))));
        };
        start(restData({{"AuthType", "Bearer Token"}, {"User", kUser}, {"Pass", kPassword}}));
        const auto logins_seen = server->requestsTo("/api/signin/email-password");
        QCOMPARE(logins_seen.size(), 1);
        QCOMPARE(logins_seen.first().method, "POST");
        QCOMPARE(logins_seen.first().json(), (QJsonObject{{"email", kUser}, {"password", kPassword}}));
        QVERIFY(!logins_seen.first().headers.contains("authorization"));

        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{}", "Other::x")));
        QTRY_COMPARE(server->requestsTo("/api/sensors/temp").size(), 1);
        QCOMPARE(server->requestsTo("/api/sensors/temp").first().headers.value("authorization"), "Bearer tok-1");

        QTRY_VERIFY_WITH_TIMEOUT(server->requestsTo("/api/token").size() == 1, 10000);
        QCOMPARE(server->requestsTo("/api/token").first().json(), (QJsonObject{{"refreshToken", "ref-1"}}));
        // login, data, refresh and (refused refresh) a second login
        waitForReplies(refuseRefresh ? 3 : 2); // the first login finished before counting began
        QCOMPARE(logins, refuseRefresh ? 2 : 1);
        QVERIFY(TestSupport::await(kit->connection->Publish("temp", "{\"again\":1}", "Other::x")));
        QTRY_COMPARE(server->requestsTo("/api/sensors/temp").size(), 2);
        QTEST(server->requestsTo("/api/sensors/temp").last().headers.value("authorization"), "laterToken");
        QCOMPARE(kit->statuses, QStringList{"Connected"});

        // Lifetime 0 now: no further refresh. A user disconnect drops the login.
        kit->connection->Disconnect().waitForFinished();
        QTRY_COMPARE(kit->statuses, (QStringList{"Connected", "Disconnected(user)"}));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QCOMPARE(DriverTestKit::countLogged(name(), "[ERROR] REST"), 0);
    }

    // Each failed login is logged, ends as "Disconnected" and the reconnection logs in
    // again. No secret reaches the log files.
    void failedLogins_data()
    {
        QTest::addColumn<QString>("pass");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("logged");
        QTest::newRow("wrong password") << "wrong-pass" << 401 << QByteArray("{}")
                                        << "[ERROR] REST API authentication failed (details=Host requires authentication (HTTP status 401, "
                                           "network error 204 AuthenticationRequiredError) body={})";
        QTest::newRow("invalid JSON") << kPassword << 200 << QByteArray("tok-1")
                                      << "[ERROR] REST API authentication returned invalid JSON (details=";
        QTest::newRow("no token") << kPassword << 200 << QByteArray(R"({"session":{"refreshToken":"r"}})")
                                  << "[ERROR] REST API authentication response is missing token data";
        QTest::newRow("empty password") << "" << 200 << QByteArray() << "[ERROR] Missing REST API bearer credentials";
    }
    void failedLogins()
    {
        QFETCH(QString, pass);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, logged);
        server->handler = [=](const HttpTestRequest &) { return HttpTestResponse::json(answer, status); };
        start(restData({{"AuthType", "bearer token"}, {"User", "operator"}, {"Pass", pass}}), "Disconnected");
        // The reconnection tries again, and fails the same way.
        QTRY_VERIFY_WITH_TIMEOUT(DriverTestKit::countLogged(name(), logged) >= 2, 15000);
        kit->destroy();
        if (!pass.isEmpty())
            QCOMPARE(server->requests.first().json(), (QJsonObject{{"username", "operator"}, {"password", pass}}));
        else
            QVERIFY(server->requests.isEmpty());
        QVERIFY(!kit->statuses.contains("Connected"));
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        const QString log = DriverTestKit::loggedLines(name()).join('\n');
        if (!pass.isEmpty())
            QVERIFY(!log.contains(pass));
        QVERIFY(!log.contains("tok-1"));
    }

    // The service is down when the connection logs in; a later reconnect attempt finds it.
    void serviceDownUntilReconnect()
    {
        const quint16 port = server->port();
        const ProtocolData data = restData({{"AuthType", "Bearer Token"}, {"User", kUser}, {"Pass", kPassword}});
        server->close();
        server->handler = [](const HttpTestRequest &) { return HttpTestResponse::json(R"({"accessToken":"tok-1"})"); };
        start(data, "Disconnected");
        QTRY_VERIFY_WITH_TIMEOUT(
            DriverTestKit::countLogged(name(), "[ERROR] REST API authentication failed (details=Connection refused") >= 1,
            15000);
        QVERIFY(server->listen(port));
        QTRY_VERIFY(kit->statuses.contains("Connected"));
        QCOMPARE(kit->statuses.first(), "Disconnected");
        QCOMPARE(kit->statuses.last(), "Connected");
        QVERIFY(DriverTestKit::waitForLogMarker(name()));
        QVERIFY(!DriverTestKit::loggedLines(name()).join('\n').contains(kPassword));
    }
};

QTEST_MAIN(TestRestApiClient)
#include "tst_rest_api_client.moc"

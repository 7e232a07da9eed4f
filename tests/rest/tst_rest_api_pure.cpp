// The pure parts of the REST API client: joining the service's base URL with a tag's path,
// the origin check that keeps tags on the service's host, the token refresh schedule, the
// login answer and body.
#include <QJsonDocument>
#include <QtTest>

#include "RestApiClient.h"
#include "UrlJoin.h"

class TestRestApiPure : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row expects exactly one slash between the base path and the tag's path, the base's
    // query and fragment dropped, and the path's own query and fragment kept; a path with a scheme
    // is taken as the whole URL.
    void join_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("relative path") << "http://h:8080/api" << "items" << "http://h:8080/api/items";
        QTest::newRow("slashes on both sides") << "http://h/api/" << "/items" << "http://h/api/items";
        QTest::newRow("many leading slashes") << "http://h/api" << "///items/1" << "http://h/api/items/1";
        QTest::newRow("empty path, no base path") << "http://h" << "" << "http://h/";
        QTest::newRow("empty path keeps base path") << "http://h/api" << "" << "http://h/api";
        QTest::newRow("query kept") << "http://h/api" << "items?id=3&x=a%20b" << "http://h/api/items?id=3&x=a%20b";
        QTest::newRow("base query and fragment replaced") << "http://h/api?key=1#top" << "items"
                                                          << "http://h/api/items";
        QTest::newRow("fragment of the path") << "http://h/api?key=1" << "items#f" << "http://h/api/items#f";
        // The joined path is compared decoded and then fully re-encoded, so "%2F" comes out as a
        // real slash, while "%20" and "%3F" stay encoded because a space and a question mark
        // inside a path must be.
        QTest::newRow("paths joined decoded") << "http://h/a%20b" << "c%2Fd%3F" << "http://h/a%20b/c/d%3F";
        QTest::newRow("complete URL used unchanged") << "http://h/api" << "https://other:9/x?y=1"
                                                     << "https://other:9/x?y=1";
        // A leading "//" is treated like any run of leading slashes rather than as a host part, so
        // the request stays on h under /api.
        QTest::newRow("host without scheme stays on the base host") << "http://h/api" << "//evil.example/x"
                                                                    << "http://h/api/x";
        // QUrl::fromUserInput adds the http scheme to a bare "h:81" before the join sees it.
        QTest::newRow("bare host name base") << "h:81" << "x" << "http://h:81/x";
    }
    void join()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(UrlJoin::join(QUrl::fromUserInput(base), path).toString(QUrl::FullyEncoded), expected);
    }

    // What a tag's request may reach: the joined URL must have the base's origin.
    void tagStaysOnService_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("relative") << "items" << true;
        QTest::newRow("scheme-relative other host") << "//evil.example/x" << true; // joined onto the base host
        QTest::newRow("other host") << "http://other/x" << false;
        QTest::newRow("other port") << "http://h:81/x" << false;
        QTest::newRow("other scheme") << "https://h/x" << false;
        // The base made by fromUserInput has no explicit port, so this row passes only if the
        // scheme and host are compared without case and port 80 counts as http's default.
        QTest::newRow("same origin, default port written out") << "HTTP://H:80/x" << true;
        QTest::newRow("user info before another host") << "http://h@evil.example/x" << false;
        QTest::newRow("backslashes") << "\\\\evil.example\\x" << true;
    }
    void tagStaysOnService()
    {
        QFETCH(QString, path);
        QFETCH(bool, allowed);
        const QUrl base = QUrl::fromUserInput("http://h/api");
        const QUrl joined = UrlJoin::join(base, path);
        QCOMPARE(UrlJoin::sameOrigin(joined, base), allowed);
        if (allowed)
            QCOMPARE(joined.host(), "h");
    }

    // The rows trace the schedule: above 60 s the refresh comes a minute before expiry (3600 gives
    // 3,540,000 ms; 61 gives 1000 ms); at 60 s or less it comes after half the lifetime in whole
    // seconds, at least 1000 ms (5 gives 2000; 1 gives 1000); zero or a negative lifetime gives
    // -1.
    void refreshDelay_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("delay");
        QTest::newRow("3600") << 3600 << 3540000;
        QTest::newRow("61") << 61 << 1000;
        QTest::newRow("60") << 60 << 30000;
        QTest::newRow("5") << 5 << 2000;
        QTest::newRow("4") << 4 << 2000;
        QTest::newRow("3") << 3 << 1000;
        QTest::newRow("1") << 1 << 1000;
        QTest::newRow("0") << 0 << -1;
        QTest::newRow("negative") << -5 << -1;
        // (INT_MAX - 60) * 1000 does not fit in an int, so the expected delay is clamped to
        // INT_MAX.
        QTest::newRow("beyond a timer's range") << std::numeric_limits<int>::max() << std::numeric_limits<int>::max();
    }
    void refreshDelay()
    {
        QFETCH(int, seconds);
        QFETCH(int, delay);
        QCOMPARE(RestApiClient::refreshDelayMs(seconds), delay);
    }

    // The rows expect the "session" object to win over the top-level fields, with a fallback to
    // the top level when it is empty or not an object; the lifetime is kept only when it is a JSON
    // integer and is 0 otherwise.
    void sessionTokens_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<int>("seconds");
        QTest::newRow("session object")
            << QByteArray(R"({"session":{"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":900},"accessToken":"top"})")
            << true << "a" << "r" << 900;
        QTest::newRow("top level") << QByteArray(R"({"accessToken":"a","accessTokenExpiresIn":60})") << true << "a" << ""
                                   << 60;
        QTest::newRow("empty session falls back") << QByteArray(R"({"session":{},"accessToken":"a"})") << true << "a"
                                                  << "" << 0;
        QTest::newRow("session not an object") << QByteArray(R"({"session":"x","accessToken":"a"})") << true << "a"
                                               << "" << 0;
        QTest::newRow("fractional lifetime") << QByteArray(R"({"accessToken":"a","accessTokenExpiresIn":1.5})") << true
                                             << "a" << "" << 0;
        QTest::newRow("lifetime as text") << QByteArray(R"({"accessToken":"a","accessTokenExpiresIn":"60"})") << true
                                          << "a" << "" << 0;
        // The result is false when there is no string access token, yet the refresh token that was
        // found is still filled in.
        QTest::newRow("no access token") << QByteArray(R"({"session":{"refreshToken":"r"}})") << false << "" << "r" << 0;
        QTest::newRow("access token not a string") << QByteArray(R"({"accessToken":12})") << false << "" << "" << 0;
    }
    void sessionTokens()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, found);
        RestApiClient::SessionTokens tokens;
        // The tokens start default-constructed, so rows that find nothing still compare against
        // empty strings and 0.
        QCOMPARE(RestApiClient::parseSessionTokens(QJsonDocument::fromJson(answer), tokens), found);
        QTEST(tokens.accessToken, "access");
        QTEST(tokens.refreshToken, "refresh");
        QTEST(tokens.expiresIn, "seconds");
    }

    // Per these calls, a login name containing "@" is sent as "email" and any other name as
    // "username", each together with "password".
    void loginBody()
    {
        QCOMPARE(RestApiClient::loginBody("op@plant.example", "pw"),
                 (QJsonObject{{"email", "op@plant.example"}, {"password", "pw"}}));
        QCOMPARE(RestApiClient::loginBody("operator", "pw"), (QJsonObject{{"username", "operator"}, {"password", "pw"}}));
    }
};

// This runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestRestApiPure)
#include "tst_rest_api_pure.moc"

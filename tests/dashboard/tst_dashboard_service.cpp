// Whole generation runs on Qt's global thread pool against a stand-in dashboard service on
// loopback, with the real resource compiler: request, headers, upload and every failing step.
#include <QDirIterator>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QResource>
#include <QTemporaryDir>
#include <QtTest>

#include "DashboardStandIn.h"
#include "HostilePeer.h"
#include "MessageCapture.h"
#include "MqttDashboardGenerator.h"
#include "MqttDashboardTask.h"
#include "TestLogReader.h"
#include "TestSupport.h"

namespace {

const QString kToken = QStringLiteral("tok-SECRET-8f3a91");

// One connection with one tag that has a unit and a range. The expected generate body is
// buildRequest applied to this same data.
ProtocolData mqttConnection()
{
    ProtocolData data;
    data.name = "Broker";
    data.type = 5;
    data.customData = {{"Ip", "127.0.0.1"}, {"Port", 1883}, {"User", "op"}, {"Pass", "pw"}};
    TagData tag;
    tag.name = "temperature";
    tag.customData = {{"Variable", "plant/t"}, {"Unit", "C"}, {"Min", 0}, {"Max", 80}};
    data.tags.insert(tag.name, tag);
    return data;
}

// Builds a successful generate reply around the given QRC text, so rows can vary only the QRC.
QByteArray assetsReply(const QString &qrc)
{
    QJsonObject data{{"qrcFileName", "board.qrc"}, {"qrc", qrc}, {"qml", "import QtQuick\nRectangle { }\n"}};
    return QJsonDocument(QJsonObject{{"data", data}}).toJson(QJsonDocument::Compact);
}

// Main.qml is an alias for views/Board.qml under /dash. Reading :/uploaded/dash/Main.qml later
// proves that both the prefix and the alias survived compilation.
const QString kGoodQrc = QStringLiteral(
    "<RCC><qresource prefix=\"/dash\"><file alias=\"Main.qml\">views/Board.qml</file></qresource></RCC>");

// QDir::tempPath follows TMPDIR, which initTestCase points at tempRoot.
QStringList buildFolders()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("quenderfall-dashboard-*")}, QDir::Dirs);
}

int failureEntries(const QString &step)
{
    // Matches a whole log line: a bracketed field, the Dashboard protocol name, the MQTT_DASHBOARD
    // type, ERROR, and the step as code. The step is escaped so its spaces and punctuation match
    // literally. MultilineOption makes ^ and $ apply per line.
    const QRegularExpression line(
        QStringLiteral("^\\[[^\\]]*\\] \\[protocol name Dashboard\\] \\[type=MQTT_DASHBOARD\\] .*\\[ERROR\\] "
                       "Dashboard generation failed\\. \\(code=%1\\)$")
            .arg(QRegularExpression::escape(step)),
        QRegularExpression::MultilineOption);
    int count = 0;
    auto it = line.globalMatch(TestLogReader::todaysLog());
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

} // namespace

// Lets Reply be used as a QTest data column.
Q_DECLARE_METATYPE(DashboardStandIn::Reply)

class TestDashboardService : public QObject
{
    Q_OBJECT

    QTemporaryDir dataHome;
    QTemporaryDir tempRoot;
    // Although parented to this object, it is deleted in cleanup. Each test therefore gets a new
    // service with an empty request list.
    DashboardStandIn *service = nullptr;

    QVariantMap run(const ProtocolData &data, const QString &token, const QString &user,
                    const DashboardServiceConfig &config)
    {
        QFutureWatcher<QVariantMap> watcher;
        QSignalSpy finished(&watcher, &QFutureWatcher<QVariantMap>::finished);
        // The spy is attached before setFuture, so a future that finishes quickly is still seen.
        // On a 90-second timeout the empty map fails the caller's checks.
        watcher.setFuture(startMqttDashboardGeneration(data, token, user, config));
        if (!finished.wait(90000))
            return {};
        return watcher.result();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        QVERIFY(tempRoot.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        qputenv("TMPDIR", QFile::encodeName(tempRoot.path()));
        qputenv("no_proxy", "127.0.0.1,localhost");
        MessageCapture::install();
    }

    void init()
    {
        service = new DashboardStandIn(this);
        QVERIFY(service->isListening());
    }

    void cleanup()
    {
        delete service;
        service = nullptr;
    }

    void generatesCompilesAndUploads()
    {
        service->setReply("/v1/generate_dashboard_assets", {200, assetsReply(kGoodQrc)});
        service->setReply("/v1/upload_dashboard_rcc", {200, "{}"});
        DashboardServiceConfig config;
        config.baseUrl = service->baseUrl();
        const ProtocolData data = mqttConnection();

        // A user id containing a slash goes unchanged into the header and into the file name
        // user/7.rcc.
        const QVariantMap result = run(data, kToken, "user/7", config);
        QCOMPARE(result, (QVariantMap{{"ok", true}}));
        QCOMPARE(service->requests().size(), 2);

        const DashboardStandIn::Request generate = service->requests().at(0);
        QCOMPARE(generate.path, QByteArray("/v1/generate_dashboard_assets"));
        QCOMPARE(generate.headers.value("authorization"), "Bearer " + kToken.toUtf8());
        QCOMPARE(generate.headers.value("x-hasura-user-id"), QByteArray("user/7"));
        QCOMPARE(generate.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(generate.body), MqttDashboardGenerator::buildRequest(data));

        const DashboardStandIn::Request upload = service->requests().at(1);
        QCOMPARE(upload.path, QByteArray("/v1/upload_dashboard_rcc"));
        QCOMPARE(upload.headers.value("authorization"), "Bearer " + kToken.toUtf8());
        QCOMPARE(upload.headers.value("x-file-name"), QByteArray("user/7.rcc"));
        const QJsonObject body = QJsonDocument::fromJson(upload.body).object();
        QCOMPARE(body.value("file_name").toString(), QString("user/7.rcc"));
        const QByteArray compiled = QByteArray::fromBase64(body.value("payload_base64").toString().toLatin1(),
                                                           QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(!compiled.isEmpty());
        const auto *bytes = reinterpret_cast<const uchar *>(compiled.constData());
        // registerResource reads the bytes in place, so it must be undone while compiled is still
        // alive.
        QVERIFY(QResource::registerResource(bytes, "/uploaded"));
        {
            // The inner block closes the file before the resource is unregistered.
            QFile qml(":/uploaded/dash/Main.qml");
            QVERIFY(qml.open(QIODevice::ReadOnly));
            QCOMPARE(qml.readAll(), QByteArray("import QtQuick\nRectangle { }\n"));
        }
        QVERIFY(QResource::unregisterResource(bytes, "/uploaded"));

        QVERIFY(buildFolders().isEmpty());
    }

    void failingSteps_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<DashboardStandIn::Reply>("assets");
        QTest::addColumn<DashboardStandIn::Reply>("upload");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("error"); // a leading "*" matches the end of the text
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("maxReply"); // bytes of a reply the client accepts

        const DashboardStandIn::Reply good{200, assetsReply(kGoodQrc)};
        const DashboardStandIn::Reply ok{200, "{}"};
        // Used for the timeout rows. requestTimeoutMs in failingSteps ends these requests.
        const DashboardStandIn::Reply hang{200, {}, true};
        const int kMiB = 1024 * 1024;
        QTest::newRow("no token") << "" << true << good << ok << "validate request"
                                  << "A dashboard service token and user id are required to generate a dashboard."
                                  << 0 << kMiB;
        // Nothing listens on a freshly found free port, so the connection is refused before any
        // request is recorded.
        QTest::newRow("unreachable") << kToken << false << good << ok << "generate dashboard assets"
                                     << "*Connection refused" << 0 << kMiB;
        QTest::newRow("HTTP 401") << kToken << true << DashboardStandIn::Reply{401, "{\"error\":\"denied\"}"} << ok
                                  << "generate dashboard assets" << "* (HTTP 401)" << 1 << kMiB;
        // The 403 body quotes the token. The error must show *** in its place.
        QTest::newRow("HTTP 403 quoting the token")
            << kToken << true << DashboardStandIn::Reply{403, {}, false, "Token " + kToken.toUtf8() + " refused"} << ok
            << "generate dashboard assets" << "*server replied: Token *** refused (HTTP 403)" << 1 << kMiB;
        QTest::newRow("HTTP 500") << kToken << true << DashboardStandIn::Reply{500, {}} << ok
                                  << "generate dashboard assets" << "* (HTTP 500)" << 1 << kMiB;
        QTest::newRow("malformed JSON") << kToken << true << DashboardStandIn::Reply{200, "{\"qrc\": "} << ok
                                        << "generate dashboard assets"
                                        << "Dashboard asset generator returned invalid JSON." << 1 << kMiB;
        QTest::newRow("timeout") << kToken << true << hang << ok << "generate dashboard assets"
                                 << "Dashboard request timed out." << 1 << kMiB;
        // A QRC path that climbs out of the build folder is refused at the compile step, after the
        // single generate request.
        QTest::newRow("hostile QRC")
            << kToken << true
            << DashboardStandIn::Reply{200, assetsReply("<RCC><qresource><file>../../x.qml</file></qresource></RCC>")}
            << ok << "compile dashboard assets" << "Dashboard asset generator returned an unsafe QRC file path." << 1
            << kMiB;
        // A 64-byte limit is smaller than the good reply, so even a successful answer is refused.
        QTest::newRow("oversized reply") << kToken << true << good << ok << "generate dashboard assets"
                                         << "Dashboard service reply is too large." << 1 << 64;
        QTest::newRow("upload 500") << kToken << true << good << DashboardStandIn::Reply{500, {}}
                                    << "upload dashboard rcc" << "* (HTTP 500)" << 2 << kMiB;
        QTest::newRow("upload timeout") << kToken << true << good << hang << "upload dashboard rcc"
                                        << "Dashboard request timed out." << 2 << kMiB;
    }

    void failingSteps()
    {
        QFETCH(QString, token);
        QFETCH(bool, reachable);
        QFETCH(DashboardStandIn::Reply, assets);
        QFETCH(DashboardStandIn::Reply, upload);
        QFETCH(QString, step);
        QFETCH(QString, error);
        QFETCH(int, requests);
        QFETCH(int, maxReply);
        service->setReply("/v1/generate_dashboard_assets", assets);
        service->setReply("/v1/upload_dashboard_rcc", upload);
        DashboardServiceConfig config;
        config.baseUrl = reachable ? service->baseUrl()
                                   : QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::freeTcpPort());
        // Ends the requests of a hanging service; the others are answered well within it,
        // however busy the machine.
        config.requestTimeoutMs = 5000;
        config.maxReplyBytes = maxReply;
        const int before = failureEntries(step);

        const QVariantMap result = run(mqttConnection(), token, "user-1", config);
        QCOMPARE(result.value("ok"), QVariant(false));
        const QString actual = result.value("error").toString();
        // When a token is set, the error text must never contain it.
        QVERIFY2(token.isEmpty() || !actual.contains(token), qPrintable(actual));
        if (error.startsWith('*'))
            QVERIFY2(actual.endsWith(error.mid(1)), qPrintable(actual));
        else
            QCOMPARE(actual, error);
        QCOMPARE(service->requests().size(), requests);
        // No build folder may remain, even after a failure.
        QVERIFY(buildFolders().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(failureEntries(step), before + 1, 10000);
    }

    // The resource compiler fails and quotes what it was given, which the service chose
    // (here a prefix holding the token): the message keeps the token out.
    void compilerComplaintKeepsTheTokenOut()
    {
        QTemporaryDir tools;
        const QString compiler = tools.filePath("quoting-rcc");
        {
            QFile file(compiler);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The script prints the file named by its second argument to stderr and exits with 1.
            // The compiler's complaint therefore quotes the QRC, token prefix included.
            file.write("#!/bin/sh\ncat \"$2\" >&2\nexit 1\n");
        }
        // Owner-executable only, so the task can run it as the resource compiler.
        QVERIFY(QFile::setPermissions(compiler, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString qrc = "<RCC><qresource prefix=\"/" + kToken + "\"><file>Board.qml</file></qresource></RCC>";
        service->setReply("/v1/generate_dashboard_assets", {200, assetsReply(qrc)});
        DashboardServiceConfig config;
        config.baseUrl = service->baseUrl();
        config.rccProgram = compiler;
        const QVariantMap result = run(mqttConnection(), kToken, "user-1", config);
        QCOMPARE(result.value("ok"), QVariant(false));
        const QString error = result.value("error").toString();
        // The token in the quoted prefix must come back masked as ***.
        QVERIFY2(error.contains("prefix=\"/***\"") && !error.contains(kToken), qPrintable(error));
    }

    // A service that sends without end, as fast as it can, announced or not, or 4 GiB packed
    // into a small gzip body: the reply is cut at the limit or refused, and the client takes
    // in little more than the limit.
    void endlessReplyIsCutAtTheLimit_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        const QString tooLarge = QStringLiteral("Dashboard service reply is too large.");
        QTest::newRow("chunked") << "http-chunked" << tooLarge;
        QTest::newRow("no length") << "http-huge-body" << tooLarge;
        QTest::newRow("announced 1 GiB") << "http-announced-body" << tooLarge;
        QTest::newRow("gzip bomb") << "http-big-gzip-bomb"
                                   << "Dashboard service reply came compressed, which was not asked for.";
    }
    void endlessReplyIsCutAtTheLimit()
    {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        HostilePeer peer;
        // start returns an empty string on success, otherwise the reason it could not start.
        QCOMPARE(peer.start(mode), QString());
        DashboardServiceConfig config;
        config.baseUrl = peer.baseUrl();
        config.requestTimeoutMs = 30000; // the limit ends it, long before
        const qint64 kMiB = 1024 * 1024;
        // With a 4 MiB limit, the check below allows under 40 MiB sent, ten times the limit. A
        // negative count also fails.
        config.maxReplyBytes = 4 * kMiB;
        const QVariantMap result = run(mqttConnection(), kToken, "user-1", config);
        QCOMPARE(result.value("error").toString(), error);
        const qint64 sent = peer.nextSent();
        QVERIFY2(sent >= 0 && sent < 40 * kMiB, qPrintable(QString::number(sent)));
    }

    // Runs last: nothing that was written or printed so far carries the bearer token.
    void tokenNeverLogged()
    {
        // Waits for an upload failure entry, so failingSteps' log lines are written before the
        // scan.
        QTRY_VERIFY_WITH_TIMEOUT(failureEntries("upload dashboard rcc") > 0, 10000);
        int files = 0;
        QDirIterator it(dataHome.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(kToken.toUtf8()), qPrintable(file.fileName()));
            ++files;
        }
        // At least one file and one message must exist, so the search covers real output.
        QVERIFY(files > 0);
        const QStringList messages = MessageCapture::messages();
        QVERIFY(!messages.isEmpty());
        for (const QString &message : messages)
            QVERIFY2(!message.contains(kToken), qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(TestDashboardService)
#include "tst_dashboard_service.moc"

/*
 * Generates an MQTT dashboard through a hosted service and stores the compiled result there. run()
 * checks the protocol, credentials and service address, turns the broker settings and tags into a
 * JSON request and posts it. It writes the returned QRC and QML texts into a new private temporary
 * folder, compiles them with the resource compiler into a binary resource and uploads that as
 * base64 JSON. Each step writes its reason into error and stops the chain. Both service calls go
 * through postJson(), which checks header values, blocks until a bounded reply ends and strips the
 * token and URL secrets from failure texts. The files named in DashboardBuild are removed when
 * compilation fails and after the upload.
 */
#include "MqttDashboardGenerator.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <sys/stat.h>
#include <unistd.h>

#include "BoundedReply.h"
#include "LogManager.h"
#include "PeerText.h"
#include "ResourceCompiler.h"

Q_LOGGING_CATEGORY(lcDashboard, "quenderfall.dashboard", QtInfoMsg)

namespace {

constexpr ProtocolType kMqttType = 5;

// Every user-facing error text here is translated under the "QObject" context.
QString trText(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

bool endsWithQml(const QString &path)
{
    return path.endsWith(QLatin1String(".qml"), Qt::CaseInsensitive);
}

// Trims and turns backslashes into slashes before cleaning, e.g. " a\b/./c " becomes "a/b/c".
QString normalizedPath(const QString &path)
{
    QString cleaned = path.trimmed();
    cleaned.replace(u'\\', u'/');
    return QDir::cleanPath(cleaned);
}

} // namespace

MqttDashboardGenerator::MqttDashboardGenerator(DashboardServiceConfig config) : config_(std::move(config)) {}

// Blocking: both service calls and the compiler run on the calling thread. On false, error holds
// the reason, and the log gets only the name of the failed step.
bool MqttDashboardGenerator::run(const ProtocolData &data, const QString &token, const QString &user_id,
                                 QString &error)
{
    if (!validateRequest(data, token, user_id, error)) {
        logFailure(QStringLiteral("validate request"));
        return false;
    }
    const QJsonDocument request = buildRequest(data);

    DashboardAssets assets;
    if (!requestAssets(request, token, user_id, assets, error)) {
        logFailure(QStringLiteral("generate dashboard assets"));
        return false;
    }

    DashboardBuild build;
    if (!compileAssets(assets, user_id, build, error)) {
        // The compiler's complaints quote what the service sent.
        error = PeerText::redacted(error, {token});
        logFailure(QStringLiteral("compile dashboard assets"));
        return false;
    }

    // The build folder is kept through the upload, which reads the compiled file from it, and is
    // removed whether the upload succeeded or not.
    const bool uploaded = uploadCompiledRcc(build, token, user_id, error);
    if (!uploaded)
        logFailure(QStringLiteral("upload dashboard rcc"));
    removeBuildDir(build);
    return uploaded;
}

// The checks run in this order and all before any network call; the first failure sets error, e.g.
// an HTTP address to a remote host together with an empty tag list reports only the address.
bool MqttDashboardGenerator::validateRequest(const ProtocolData &data, const QString &token,
                                             const QString &user_id, QString &error) const
{
    if (data.type != kMqttType) {
        error = trText("Dashboard generation is only available for MQTT protocols.");
        return false;
    }
    if (token.isEmpty() || user_id.isEmpty()) {
        error = trText("A dashboard service token and user id are required to generate a dashboard.");
        return false;
    }
    // The token and the user id travel in request headers: a line break would let them add
    // headers of their own.
    if (!PeerText::isSafeHeaderValue(token)) {
        error = trText("The dashboard service token must not contain control characters.");
        return false;
    }
    if (!isSafeUserId(user_id)) {
        error = trText("The dashboard service user id must not contain control characters.");
        return false;
    }
    if (!isTrustedServiceAddress(config_.baseUrl)) {
        error = trText("The dashboard service address must use HTTPS (plain HTTP only on this machine's loopback).");
        return false;
    }
    if (data.tags.isEmpty()) {
        error = trText("At least one MQTT tag is required to generate a dashboard.");
        return false;
    }
    return true;
}

bool MqttDashboardGenerator::isSafeUserId(const QString &user_id)
{
    return PeerText::isSafeHeaderValue(user_id);
}

bool MqttDashboardGenerator::isTrustedServiceAddress(const QString &base_url)
{
    const QUrl url(base_url.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    // The bearer token may cross the wire in clear text only when the wire is loopback.
    const QString host = url.host().toLower();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// Records a fixed message and the step name only; the error text, which may quote the service,
// stays out of the log.
void MqttDashboardGenerator::logFailure(const QString &step)
{
    LogManager::instance().logError(QStringLiteral("Dashboard"), QStringLiteral("MQTT_DASHBOARD"),
                                    QStringLiteral("Dashboard generation failed."), step, QString());
}

// ---- Request document ------------------------------------------------------------------

QJsonDocument MqttDashboardGenerator::buildRequest(const ProtocolData &data)
{
    QJsonObject root;
    root.insert(QStringLiteral("title"), QStringLiteral("Factory Sensor Overview"));
    root.insert(QStringLiteral("subtitle"),
                QStringLiteral("Clear health status and recent trends for operations and business teams."));
    root.insert(QStringLiteral("broker"), buildBroker(data));

    // QMap iterates in ascending key order (UTF-16 code units), which the service relies on.
    QJsonArray cards;
    for (const TagData &tag : data.tags)
        cards.append(buildCard(tag));
    root.insert(QStringLiteral("cards"), cards);

    // The trends follow the same tag order as the cards, one trend per tag.
    QJsonArray trends;
    for (const TagData &tag : data.tags)
        trends.append(buildTrend(tag));
    root.insert(QStringLiteral("trends"), trends);
    return QJsonDocument(root);
}

// Takes host, port, client id, user and password from the protocol's custom data; optional texts
// that are empty are left out of the object.
QJsonObject MqttDashboardGenerator::buildBroker(const ProtocolData &data)
{
    const QVariantMap &settings = data.customData;
    QJsonObject broker;
    broker.insert(QStringLiteral("host"), settings.value(QStringLiteral("Ip")).toString());
    // 1883 applies only when there is no Port key; a Port that does not convert, e.g. "abc", sends
    // port 0.
    int port = 1883;
    if (settings.contains(QStringLiteral("Port"))) {
        bool ok = false;
        port = settings.value(QStringLiteral("Port")).toInt(&ok);
        if (!ok)
            port = 0;
    }
    broker.insert(QStringLiteral("port"), port);
    broker.insert(QStringLiteral("autoConnect"), true);
    const QString client_id = settings.value(QStringLiteral("id")).toString().trimmed();
    if (!client_id.isEmpty())
        broker.insert(QStringLiteral("clientId"), client_id);
    const QString user = settings.value(QStringLiteral("User")).toString().trimmed();
    if (!user.isEmpty())
        broker.insert(QStringLiteral("username"), user);
    // The password is sent untrimmed, unlike the client id and user name.
    const QString password = settings.value(QStringLiteral("Pass")).toString();
    if (!password.isEmpty())
        broker.insert(QStringLiteral("password"), password);
    return broker;
}

// value 0 and status "Normal" are fixed starting values. The subtitle appears when either bound
// exists, with a missing one left empty: Min 10 alone gives "Target band: 10-".
QJsonObject MqttDashboardGenerator::buildCard(const TagData &tag)
{
    QJsonObject card;
    card.insert(QStringLiteral("title"), tag.name);
    card.insert(QStringLiteral("topic"), tagTopic(tag));
    card.insert(QStringLiteral("value"), 0);
    card.insert(QStringLiteral("status"), QStringLiteral("Normal"));
    const QString unit = tag.customData.value(QStringLiteral("Unit")).toString().trimmed();
    if (!unit.isEmpty())
        card.insert(QStringLiteral("unit"), unit);
    const bool has_min = tag.customData.contains(QStringLiteral("Min"));
    const bool has_max = tag.customData.contains(QStringLiteral("Max"));
    if (has_min || has_max)
        card.insert(QStringLiteral("subtitle"),
                    QStringLiteral("Target band: %1-%2")
                        .arg(tag.customData.value(QStringLiteral("Min")).toString(),
                             tag.customData.value(QStringLiteral("Max")).toString()));
    return card;
}

// The line colour falls back to a fixed colour when the tag sets none. Min and Max become minY and
// maxY only when present; a value that does not convert to a number, e.g. Max "high", is sent as
// 0.0.
QJsonObject MqttDashboardGenerator::buildTrend(const TagData &tag)
{
    const QVariantMap &options = tag.customData;
    QJsonObject trend;
    trend.insert(QStringLiteral("title"), QStringLiteral("%1 Trend").arg(tag.name));
    trend.insert(QStringLiteral("topic"), tagTopic(tag));
    trend.insert(QStringLiteral("lineColor"), options.contains(QStringLiteral("Color"))
                                                  ? options.value(QStringLiteral("Color")).toString()
                                                  : QStringLiteral("#2f7dd7"));
    trend.insert(QStringLiteral("trendLabel"), QStringLiteral("Last 60 minutes"));
    const QString unit = options.value(QStringLiteral("Unit")).toString().trimmed();
    if (!unit.isEmpty())
        trend.insert(QStringLiteral("unit"), unit);
    for (const auto &[option, member] : {std::pair{QStringLiteral("Min"), QStringLiteral("minY")},
                                         std::pair{QStringLiteral("Max"), QStringLiteral("maxY")}}) {
        if (!options.contains(option))
            continue;
        bool ok = false;
        const double value = options.value(option).toDouble(&ok);
        trend.insert(member, ok ? value : 0.0);
    }
    return trend;
}

// Topic of a tag: its Variable when set, else the tag name, so a tag "Temp" with no Variable
// subscribes to "Temp".
QString MqttDashboardGenerator::tagTopic(const TagData &tag)
{
    const QString variable = tag.customData.value(QStringLiteral("Variable")).toString().trimmed();
    return variable.isEmpty() ? tag.name : variable;
}

// ---- Service calls ---------------------------------------------------------------------

QString MqttDashboardGenerator::endpoint(const QString &path) const
{
    return config_.baseUrl + path;
}

// Posts the compact request and hands the body to parseAssetsResponse() only when postJson()
// reported success.
bool MqttDashboardGenerator::requestAssets(const QJsonDocument &request, const QString &token,
                                           const QString &user_id, DashboardAssets &assets, QString &error) const
{
    const QNetworkRequest network_request = makeRequest(endpoint(QStringLiteral("/v1/generate_dashboard_assets")),
                                                        token, user_id, QByteArrayLiteral("application/json"));
    bool ok = false;
    const QByteArray body = postJson(network_request, token, request.toJson(QJsonDocument::Compact), ok, error);
    if (!ok)
        return false;
    return parseAssetsResponse(body, assets, error);
}

// A non-empty "data" object replaces the top level entirely, so both {"qml":…} and
// {"data":{"qml":…}} work, but top-level keys are then ignored. Each field takes the first
// non-empty value among its alternative keys, e.g. "qrc_file_content" when "qrcContent" and "qrc"
// are absent. Both contents are required; empty file names are left to later fallbacks.
bool MqttDashboardGenerator::parseAssetsResponse(const QByteArray &body, DashboardAssets &assets, QString &error)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        error = trText("Dashboard asset generator returned invalid JSON.");
        return false;
    }
    QJsonObject source = document.object();
    const QJsonValue data = source.value(QStringLiteral("data"));
    if (data.isObject() && !data.toObject().isEmpty())
        source = data.toObject();

    assets.qrcContent = firstString(source, {QStringLiteral("qrcContent"), QStringLiteral("qrc"),
                                             QStringLiteral("qrc_file_content"), QStringLiteral("qrcFileContent")});
    assets.qmlContent = firstString(source, {QStringLiteral("qmlContent"), QStringLiteral("qml"),
                                             QStringLiteral("qml_file_content"), QStringLiteral("qmlFileContent")});
    assets.qrcFileName = firstString(
        source, {QStringLiteral("qrcFileName"), QStringLiteral("qrc_file_name"), QStringLiteral("qrcFile")});
    assets.qmlFileName = firstString(
        source, {QStringLiteral("qmlFileName"), QStringLiteral("qml_file_name"), QStringLiteral("qmlFile")});

    if (assets.qrcContent.isEmpty() || assets.qmlContent.isEmpty()) {
        error = trText("Dashboard asset generator did not return QRC and QML content.");
        return false;
    }
    return true;
}

// QJsonValue::toString() gives an empty text for non-string values, so a number or object under a
// key is skipped like a missing key.
QString MqttDashboardGenerator::firstString(const QJsonObject &object, const QStringList &keys)
{
    for (const QString &key : keys) {
        const QString value = object.value(key).toString();
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

// Both credentials ride in raw headers, which postJson() checks again before sending.
QNetworkRequest MqttDashboardGenerator::makeRequest(const QString &url, const QString &token,
                                                    const QString &user_id, const QByteArray &content_type)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setRawHeader(QByteArrayLiteral("Authorization"), QStringLiteral("Bearer %1").arg(token).toUtf8());
    request.setRawHeader(QByteArrayLiteral("x-hasura-user-id"), user_id.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
    // The bearer token travels as a raw header; never let a redirect carry it to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

QByteArray MqttDashboardGenerator::postJson(const QNetworkRequest &request, const QString &token,
                                            const QByteArray &body, bool &ok, QString &error) const
{
    // ok stays false on every early return and failure; only the success branch below sets it.
    ok = false;
    // Every header value is checked before anything is sent, whichever caller built it.
    for (const QByteArray &name : request.rawHeaderList()) {
        if (!PeerText::isSafeHeaderValue(QString::fromUtf8(request.rawHeader(name)))) {
            error = trText("A dashboard request header value contains control characters.");
            qCWarning(lcDashboard) << "dashboard request refused: header" << name << "holds a control character";
            return QByteArray();
        }
    }
    // A local manager and event loop make the call synchronous: exec() returns only when the
    // bounded reply signals done, and both objects end with this call.
    QNetworkAccessManager manager;
    QEventLoop loop;
    QNetworkRequest prepared = request;
    BoundedReply::prepare(prepared);
    // The body is taken in as it arrives, never past the limit, within the request's time.
    BoundedReply reading(manager.post(prepared, body), config_.maxReplyBytes, config_.requestTimeoutMs);
    QObject::connect(&reading, &BoundedReply::done, &loop, &QEventLoop::quit);
    loop.exec();

    QByteArray result;
    const QString path = request.url().path();
    QNetworkReply *reply = reading.reply();
    switch (reading.outcome()) {
    case BoundedReply::Outcome::TimedOut:
        error = trText("Dashboard request timed out.");
        break;
    case BoundedReply::Outcome::TooLarge:
        error = trText("Dashboard service reply is too large.");
        break;
    case BoundedReply::Outcome::Encoded:
        error = trText("Dashboard service reply came compressed, which was not asked for.");
        break;
    // A Pending outcome is handled like Finished: the reply's own error decides.
    case BoundedReply::Outcome::Pending:
    case BoundedReply::Outcome::Finished:
        // With a status the text reads like "… (HTTP 401)"; without one, the address shown leaves
        // out user info and query.
        if (reply && reply->error() != QNetworkReply::NoError) {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Without an HTTP status the service was not reached: the text names where it was sought.
            error = status.isValid()
                ? QStringLiteral("%1 (HTTP %2)").arg(reply->errorString()).arg(status.toInt())
                : trText("Could not reach the dashboard service at %1: %2")
                      .arg(request.url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery), reply->errorString());
        } else {
            ok = true;
            result = reading.takeBody();
        }
        break;
    }
    if (!ok) {
        // The reply's error text names the URL and quotes the service's reason phrase; what a
        // URL may carry as a secret and the token stay out.
        const QUrl url = request.url();
        // Empty parts are dropped so that only texts actually present are redacted.
        QStringList secrets{url.userInfo(), url.query(), url.fragment(), token};
        secrets.removeAll(QString());
        error = PeerText::redacted(error, secrets);
        qCWarning(lcDashboard) << "dashboard service request" << path << "failed:" << error;
    }
    return result;
}

bool MqttDashboardGenerator::uploadCompiledRcc(const DashboardBuild &build, const QString &token,
                                               const QString &user_id, QString &error) const
{
    // The whole compiled file is read into memory and sent base64-encoded in one JSON body.
    QFile file(build.rccPath);
    if (!file.open(QIODevice::ReadOnly)) {
        error = trText("Could not read compiled dashboard RCC: %1").arg(file.errorString());
        return false;
    }
    // The uploaded name is the user id as given, e.g. "42.rcc"; it also goes into the x-file-name
    // header, so postJson()'s header check covers it.
    const QString file_name = QStringLiteral("%1.rcc").arg(user_id);
    return uploadRcc(file.readAll(), file_name, token, user_id, error);
}

bool MqttDashboardGenerator::uploadRcc(const QByteArray &bytes, const QString &file_name, const QString &token,
                                       const QString &user_id, QString &error) const
{
    QNetworkRequest request = makeRequest(endpoint(QStringLiteral("/v1/upload_dashboard_rcc")), token, user_id,
                                          QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("x-file-name"), file_name.toUtf8());
    QJsonObject upload;
    upload.insert(QStringLiteral("file_name"), file_name);
    upload.insert(QStringLiteral("payload_base64"), QString::fromLatin1(bytes.toBase64()));
    bool ok = false;
    // Only success matters; the body of the upload reply is discarded.
    postJson(request, token, QJsonDocument(upload).toJson(QJsonDocument::Compact), ok, error);
    return ok;
}

// ---- Checks, files and the resource compiler -------------------------------------------

QString MqttDashboardGenerator::sanitizeFileName(const QString &name, const QString &fallback)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    QString result = name.trimmed();
    // " my dash/board.qml " becomes "my_dash_board.qml": each character other than a letter,
    // digit, dot, underscore or hyphen turns into one underscore, slashes included, so the result
    // holds no folder part.
    result.replace(unsafe, QStringLiteral("_"));
    // "." and ".." survive the character filter but name a folder, not a file.
    if (result.isEmpty() || result == QLatin1String(".") || result == QLatin1String(".."))
        return fallback;
    return result;
}

bool MqttDashboardGenerator::isSafeRelativePath(const QString &path)
{
    // "a\..\..\b" normalizes to "../b" and is refused; "/x", "C:/x" and ".." are refused too,
    // while "ui/Main.qml" passes.
    const QString cleaned = normalizedPath(path);
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String("..")
        || cleaned.startsWith(QLatin1String("../")) || cleaned.contains(QLatin1String("/../"))
        || cleaned.startsWith(u'/') || cleaned.contains(u':'))
        return false;
    // Control characters (NUL among them) would be cut or altered by the file system.
    for (const QChar c : cleaned) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return QDir::isRelativePath(cleaned);
}

bool MqttDashboardGenerator::isInsideBuildDir(const QString &build_dir, const QString &relative_path,
                                              QString &absolute_path, QString &error)
{
    if (!isSafeRelativePath(relative_path)) {
        error = trText("Dashboard asset generator returned an unsafe file path.");
        return false;
    }
    // The canonical root resolves any link in the temporary folder's own path, so candidates built
    // from it can be compared by text prefix; a build folder that does not exist gives an empty
    // root and fails.
    QString root = QFileInfo(build_dir).canonicalFilePath();
    root.replace(u'\\', u'/');
    QString candidate = root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absoluteFilePath(relative_path));
    candidate.replace(u'\\', u'/');
    // Root "/tmp/d" and "ui/Main.qml" give "/tmp/d/ui/Main.qml"; the appended slash keeps a
    // sibling such as "/tmp/d2" from passing as inside.
    if (root.isEmpty() || (candidate != root && !candidate.startsWith(root + u'/'))) {
        error = trText("Dashboard asset path escapes the temporary directory.");
        return false;
    }
    // A folder on the way may already exist as a link; what it resolves to must stay inside.
    QString existing = candidate;
    // Walks up to the nearest part that exists or is a link: in a fresh folder it goes from
    // "/tmp/d/ui/Main.qml" up to "/tmp/d", and it stops at "ui" if that is a link, whose target is
    // then judged.
    while (existing != root && !QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink())
        existing = QFileInfo(existing).absolutePath();
    const QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved != root && !resolved.startsWith(root + u'/')) {
        error = trText("Dashboard asset path escapes the temporary directory.");
        return false;
    }
    absolute_path = candidate;
    return true;
}

bool MqttDashboardGenerator::validateQrc(const QString &qrc, const QString &proposed_qml_name,
                                         QString &qml_relative_path, QString &normalized_qrc, QString &error)
{
    // qml_relative_path must arrive empty: a non-empty value makes the first file element count as
    // a second QML file.
    QString prefix;
    QString alias;
    QXmlStreamReader reader(qrc);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QLatin1String("qresource")) {
            if (prefix.isEmpty())
                prefix = reader.attributes().value(QLatin1String("prefix")).toString();
        } else if (reader.name() == QLatin1String("file")) {
            const QString file_alias = reader.attributes().value(QLatin1String("alias")).toString();
            const QString path = normalizedPath(reader.readElementText());
            if (!isSafeRelativePath(path)) {
                error = trText("Dashboard asset generator returned an unsafe QRC file path.");
                return false;
            }
            if (!endsWithQml(path)) {
                error = trText("Dashboard asset generator returned unsupported QRC files.");
                return false;
            }
            if (!qml_relative_path.isEmpty()) {
                error = trText("Dashboard asset generator returned multiple QML files.");
                return false;
            }
            qml_relative_path = path;
            alias = file_alias;
            if (!alias.isEmpty() && !isSafeRelativePath(alias)) {
                error = trText("Dashboard asset generator returned an unsafe QRC alias.");
                return false;
            }
        }
    }
    if (reader.hasError()) {
        error = trText("Dashboard asset generator returned invalid QRC content.");
        return false;
    }
    // Without any file element, the QML name proposed by the service is sanitized, with
    // "Dashboard.qml" as fallback; the check below still rejects a name that does not end in .qml.
    if (qml_relative_path.isEmpty())
        qml_relative_path = sanitizeFileName(proposed_qml_name, QStringLiteral("Dashboard.qml"));
    if (!isSafeRelativePath(qml_relative_path) || !endsWithQml(qml_relative_path)) {
        error = trText("Dashboard asset generator returned an unsafe QML file name.");
        return false;
    }

    // The QRC is rewritten from the checked values alone, as one qresource holding one file, so no
    // other element or attribute of the service's text reaches the compiler. The file path is
    // relative to the QRC, which sits at the top of the build folder, where the QML is written at
    // that same relative path.
    normalized_qrc.clear();
    QXmlStreamWriter writer(&normalized_qrc);
    writer.setAutoFormatting(true);
    writer.writeStartDocument(QStringLiteral("1.0"));
    writer.writeStartElement(QStringLiteral("RCC"));
    writer.writeStartElement(QStringLiteral("qresource"));
    if (!prefix.isEmpty())
        writer.writeAttribute(QStringLiteral("prefix"), prefix);
    writer.writeStartElement(QStringLiteral("file"));
    if (!alias.isEmpty())
        writer.writeAttribute(QStringLiteral("alias"), alias);
    writer.writeCharacters(qml_relative_path);
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    return true;
}

bool MqttDashboardGenerator::writeTextFile(const QString &path, const QByteArray &bytes, QString &error)
{
    // Creates the folders of nested QML paths such as "ui/Main.qml"; Truncate replaces any earlier
    // content.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = trText("Could not write %1: %2").arg(path, file.errorString());
        return false;
    }
    file.write(bytes);
    return true;
}

// Fills build step by step, so after a failure it holds only the paths set so far, which
// removeBuildDir() then removes.
bool MqttDashboardGenerator::createBuildDir(const DashboardAssets &assets, const QString &user_id,
                                            DashboardBuild &build, QString &error)
{
    // A random 128-bit id written as 32 hex digits keeps folder names from colliding between runs.
    const QString folder_name =
        QStringLiteral("quenderfall-dashboard-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString temp_root = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString dir_path = QDir(temp_root).absoluteFilePath(folder_name);
    // The temporary folder is shared: the build folder is made private, and a path that
    // already exists (somebody else's folder or link) is never used, nor removed later.
    if (!QDir().mkpath(temp_root)
        || !QDir().mkdir(dir_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        error = trText("Could not create dashboard asset directory.");
        return false;
    }
    // buildDir is recorded only after the folder passes the private check.
    if (!isPrivateDir(dir_path)) {
        error = trText("Dashboard asset directory is not private.");
        return false;
    }
    build.buildDir = dir_path;
    const QDir dir(dir_path);

    // After sanitizing, the QRC name has no slash, so the file lands directly in the folder; an
    // empty name becomes "dashboard.qrc".
    const QString qrc_name = sanitizeFileName(assets.qrcFileName, QStringLiteral("dashboard.qrc"));
    QString qml_relative;
    QString normalized_qrc;
    if (!validateQrc(assets.qrcContent, assets.qmlFileName, qml_relative, normalized_qrc, error))
        return false;
    build.qrcPath = dir.absoluteFilePath(qrc_name);
    QString qml_path;
    if (!isInsideBuildDir(dir_path, qml_relative, qml_path, error))
        return false;
    build.qmlPath = qml_path;
    // A user id "a/b" gives a local file "a_b.rcc".
    const QString rcc_name = sanitizeFileName(user_id, QStringLiteral("dashboard"));
    build.rccPath = dir.absoluteFilePath(QStringLiteral("%1.rcc").arg(rcc_name));

    if (!writeTextFile(build.qrcPath, normalized_qrc.toUtf8(), error))
        return false;
    if (!writeTextFile(build.qmlPath, assets.qmlContent.toUtf8(), error))
        return false;
    // The folder is new and only this task writes into it; still confirm that no link
    // led the QML file out of it.
    const QString root = QFileInfo(dir_path).canonicalFilePath();
    if (!QFileInfo(build.qmlPath).canonicalFilePath().startsWith(root + u'/')) {
        error = trText("Dashboard asset path escapes the temporary directory.");
        return false;
    }
    return true;
}

bool MqttDashboardGenerator::isPrivateDir(const QString &path)
{
    struct stat info{};
    // lstat does not follow a link, so a link to a private folder elsewhere fails S_ISDIR; the
    // folder must also belong to this user and have no group or other bits.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

QString MqttDashboardGenerator::findRcc() const
{
    return ResourceCompiler(config_.rccProgram).find();
}

bool MqttDashboardGenerator::compileAssets(const DashboardAssets &assets, const QString &user_id,
                                           DashboardBuild &build, QString &error) const
{
    // createBuildDir() may fail after writing some files; the paths already set in build are
    // removed.
    if (!createBuildDir(assets, user_id, build, error)) {
        removeBuildDir(build);
        return false;
    }
    const QString rcc = findRcc();
    if (rcc.isEmpty()) {
        error = trText("Qt resource compiler was not found.");
        removeBuildDir(build);
        return false;
    }
    // Runs "rcc -binary <qrc> -o <rcc>" with the build folder as working directory, bounded by the
    // start and finish timeouts of the configuration.
    const ResourceCompiler::Result result =
        ResourceCompiler::run(rcc, {QStringLiteral("-binary"), build.qrcPath, QStringLiteral("-o"), build.rccPath},
                              build.buildDir, config_.rccStartTimeoutMs, config_.rccFinishTimeoutMs);
    switch (result.outcome) {
    case ResourceCompiler::Outcome::NotStarted:
    case ResourceCompiler::Outcome::TimedOut:
        error = trText("Qt resource compiler did not finish.");
        removeBuildDir(build);
        return false;
    case ResourceCompiler::Outcome::Crashed:
    case ResourceCompiler::Outcome::Finished:
        // A crash or non-zero exit reports the compiler's trimmed standard error, or a fixed text
        // when it wrote nothing; run() then redacts the token from it.
        if (result.outcome == ResourceCompiler::Outcome::Crashed || result.exitCode != 0) {
            error = QString::fromUtf8(result.standardError).trimmed();
            if (error.isEmpty())
                error = trText("Qt resource compiler failed.");
            removeBuildDir(build);
            return false;
        }
        break;
    }
    // A zero exit is not enough: the output file must also exist.
    if (!QFileInfo::exists(build.rccPath)) {
        error = trText("Compiled dashboard RCC file was not created.");
        removeBuildDir(build);
        return false;
    }
    return true;
}

void MqttDashboardGenerator::removeBuildDir(const DashboardBuild &build)
{
    // Files first, then the folder; empty entries are skipped, so a partly filled build removes
    // only what was set.
    for (const QString &path : {build.qrcPath, build.qmlPath, build.rccPath}) {
        if (!path.isEmpty())
            QFile::remove(path);
    }
    if (!build.buildDir.isEmpty())
        QDir(build.buildDir).removeRecursively();
}

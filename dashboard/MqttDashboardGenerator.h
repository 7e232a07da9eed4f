// The dashboard generation pipeline: request document, service calls, checks of the returned
// assets, compilation and upload. Holds only its configuration and no state between calls;
// one instance belongs to one generation task and is used on that task's thread only. The
// service calls and the compiler run block that thread (never the GUI thread).
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>

#include "DashboardAssets.h"
#include "DashboardServiceConfig.h"
#include "ProtocolData.h"

class MqttDashboardGenerator
{
public:
    explicit MqttDashboardGenerator(DashboardServiceConfig config);

    // Pipeline: validate, request assets, compile, upload; the build folder is always removed.
    bool run(const ProtocolData &data, const QString &token, const QString &user_id, QString &error);
    bool validateRequest(const ProtocolData &data, const QString &token, const QString &user_id,
                         QString &error) const;
    static void logFailure(const QString &step);
    // No control character (line breaks included): the user id is sent as a header value.
    static bool isSafeUserId(const QString &user_id);
    // "https://host...", or "http://" to a loopback host; the token is sent only there.
    static bool isTrustedServiceAddress(const QString &base_url);

    // Request document.
    static QJsonDocument buildRequest(const ProtocolData &data);
    static QJsonObject buildBroker(const ProtocolData &data);
    static QJsonObject buildCard(const TagData &tag);
    static QJsonObject buildTrend(const TagData &tag);
    static QString tagTopic(const TagData &tag);

    // Service calls.
    bool requestAssets(const QJsonDocument &request, const QString &token, const QString &user_id,
                       DashboardAssets &assets, QString &error) const;
    static bool parseAssetsResponse(const QByteArray &body, DashboardAssets &assets, QString &error);
    static QString firstString(const QJsonObject &object, const QStringList &keys);
    static QNetworkRequest makeRequest(const QString &url, const QString &token, const QString &user_id,
                                       const QByteArray &content_type);
    // token: the bearer token the request carries, cut from the error with what its URL may
    // carry (the service's reason phrase may quote it).
    QByteArray postJson(const QNetworkRequest &request, const QString &token, const QByteArray &body, bool &ok,
                        QString &error) const;
    bool uploadCompiledRcc(const DashboardBuild &build, const QString &token, const QString &user_id,
                           QString &error) const;
    bool uploadRcc(const QByteArray &bytes, const QString &file_name, const QString &token,
                   const QString &user_id, QString &error) const;

    // Checks, files and the resource compiler.
    bool compileAssets(const DashboardAssets &assets, const QString &user_id, DashboardBuild &build,
                       QString &error) const;
    static bool createBuildDir(const DashboardAssets &assets, const QString &user_id, DashboardBuild &build,
                               QString &error);
    static bool validateQrc(const QString &qrc, const QString &proposed_qml_name, QString &qml_relative_path,
                            QString &normalized_qrc, QString &error);
    // A real folder (not a link) owned by this user that no one else may enter.
    static bool isPrivateDir(const QString &path);
    static QString sanitizeFileName(const QString &name, const QString &fallback);
    static bool isSafeRelativePath(const QString &path);
    static bool isInsideBuildDir(const QString &build_dir, const QString &relative_path, QString &absolute_path,
                                 QString &error);
    QString findRcc() const;
    static bool writeTextFile(const QString &path, const QByteArray &bytes, QString &error);
    static void removeBuildDir(const DashboardBuild &build);

private:
    QString endpoint(const QString &path) const;

    DashboardServiceConfig config_;
};

/*
 * Checks a save request and starts the generation, both on the GUI thread. Each refusal returns at
 * once with "ok" false and an "error" text. In order, it checks whether a save is already running,
 * whether the connection exists, whether it has the kMqttType type with the dashboard flag set,
 * and whether the settings are complete. A started save returns "ok" true and "dashboardSaving"
 * true. The task's own result arrives later through finished(), after the watcher's handler has
 * cleared the saving flag.
 */
#include "MqttDashboardSave.h"

#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>

#include "MqttDashboardTask.h"
#include "ProtocolManager.h"

namespace {
constexpr ProtocolType kMqttType = 5;

QString viewModelText(const char *text)
{
    return QCoreApplication::translate("ViewModel", text);
}
} // namespace

QString MqttDashboardSave::missingSettingsMessage(const QStringList &keys, const QString &file_path)
{
    return viewModelText("The dashboard service settings are incomplete: set %1 in the [DashboardService] "
                         "group of %2, then save again.")
        .arg(keys.join(QStringLiteral(", ")), QDir::toNativeSeparators(file_path));
}

MqttDashboardSave::MqttDashboardSave(ProtocolManager *manager, QObject *parent)
    : QObject(parent), manager_(manager)
{
}

QVariantMap MqttDashboardSave::saveMqttDashboard(const QString &protocol_name)
{
    QVariantMap result{{QStringLiteral("ok"), false}};
    // A second call while a task runs is refused but still reports "dashboardSaving" true, so the
    // caller can keep showing the running state.
    if (saving_) {
        result.insert(QStringLiteral("error"), viewModelText("Dashboard save is already running."));
        result.insert(QStringLiteral("dashboardSaving"), true);
        return result;
    }
    // Protocol() is asked only for a name ProtocolExists() knows; an unknown name gives null and
    // the refusal below.
    const auto protocol = manager_->ProtocolExists(protocol_name) ? manager_->Protocol(protocol_name) : nullptr;
    if (!protocol) {
        result.insert(QStringLiteral("error"), viewModelText("MQTT protocol does not exist."));
        return result;
    }
    QFuture<ProtocolData> properties = protocol->GetProperties();
    // Blocks the GUI thread until the properties are ready. A future with no result gives a
    // default ProtocolData, which then faces the same check below.
    properties.waitForFinished();
    const ProtocolData data = properties.resultCount() > 0 ? properties.result() : ProtocolData();
    // Both conditions are needed: the type must equal kMqttType and MqttDashboardEnabled must read
    // true; a missing key reads as false.
    if (data.type != kMqttType || !data.customData.value(QStringLiteral("MqttDashboardEnabled")).toBool()) {
        result.insert(QStringLiteral("error"),
                      viewModelText("Selected MQTT protocol does not have dashboard generation enabled."));
        return result;
    }

    const DashboardServiceSettings::Values values = settings_.read();
    // Refused here, before a task starts, so that the message can say where to act.
    QStringList missing;
    if (values.baseUrl.isEmpty())
        missing << QStringLiteral("BaseUrl");
    if (values.token.isEmpty())
        missing << QStringLiteral("Token");
    if (values.userId.isEmpty())
        missing << QStringLiteral("UserId");
    if (!missing.isEmpty()) {
        result.insert(QStringLiteral("error"), missingSettingsMessage(missing, settings_.filePath()));
        return result;
    }
    // Only the base URL and the compiler path go into the config; the token and user id are passed
    // to the task as separate arguments.
    DashboardServiceConfig config;
    config.baseUrl = values.baseUrl;
    config.rccProgram = values.rccProgram;

    // The watcher is a child of this object and is released by deleteLater() in its own handler.
    // It is connected before setFuture() so that a task that finishes early still reports.
    auto *watcher = new QFutureWatcher<QVariantMap>(this);
    connect(watcher, &QFutureWatcher<QVariantMap>::finished, this, [this, watcher] {
        // A future that ends with no result becomes a plain failure map that carries no "error"
        // text.
        const QVariantMap task_result = watcher->future().resultCount() > 0
            ? watcher->result()
            : QVariantMap{{QStringLiteral("ok"), false}};
        // Cleared before emitting, so receivers of finished() see isMqttDashboardSaving() false
        // and may start another save.
        saving_ = false;
        Q_EMIT finished(task_result);
        watcher->deleteLater();
    });
    saving_ = true;
    watcher->setFuture(startMqttDashboardGeneration(data, values.token, values.userId, config));

    result.insert(QStringLiteral("ok"), true);
    result.insert(QStringLiteral("dashboardSaving"), true);
    return result;
}

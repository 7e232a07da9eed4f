// The view model's dashboard save: checks that no save runs and that the named connection
// is an MQTT connection with dashboard generation enabled, reads the dashboard service's
// settings, and runs the generation as one task on Qt's global thread pool; the task's
// result comes back through finished().
// Thread: GUI thread. save() blocks it while it waits for the connection's data; the
// completion handler runs there (the task's watcher lives there), so the saving flag needs
// no lock.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "DashboardServiceSettings.h"

class ProtocolManager;

class MqttDashboardSave : public QObject
{
    Q_OBJECT
public:
    explicit MqttDashboardSave(ProtocolManager *manager, QObject *parent = nullptr);

    // Where the service settings are read from; the application's settings by default.
    void setSettings(const DashboardServiceSettings &settings) { settings_ = settings; }
    const DashboardServiceSettings &settings() const { return settings_; }

    // {"ok", "error" when refused, "dashboardSaving" when started or already running}.
    QVariantMap saveMqttDashboard(const QString &protocol_name);
    bool isMqttDashboardSaving() const { return saving_; }
    // The refusal when service settings are missing: names the keys and the settings file.
    static QString missingSettingsMessage(const QStringList &keys, const QString &file_path);

Q_SIGNALS:
    // The task's result map; isMqttDashboardSaving() is false already.
    void finished(const QVariantMap &result);

private:
    ProtocolManager *manager_;
    DashboardServiceSettings settings_;
    bool saving_ = false;
};

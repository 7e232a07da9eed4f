// The dashboard generation task. generateMqttDashboard runs the whole pipeline on the calling
// thread and blocks it; startMqttDashboardGeneration runs it as one task on Qt's global thread
// pool and may be called from any thread (the GUI thread only starts it and never waits).
#pragma once

#include <QFuture>
#include <QString>
#include <QVariantMap>

#include "DashboardServiceConfig.h"
#include "ProtocolData.h"

// Task result map: "ok" always, "error" (the failing step's message) when "ok" is false.
QVariantMap generateMqttDashboard(const ProtocolData &data, const QString &token, const QString &user_id,
                                  const DashboardServiceConfig &config);

QFuture<QVariantMap> startMqttDashboardGeneration(const ProtocolData &data, const QString &token,
                                                  const QString &user_id, const DashboardServiceConfig &config);

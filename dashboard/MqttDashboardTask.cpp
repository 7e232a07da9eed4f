/*
 * Runs the generator for one request and turns its outcome into a result map. The asynchronous
 * entry point hands that same function to the thread pool.
 */
#include "MqttDashboardTask.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "MqttDashboardGenerator.h"

QVariantMap generateMqttDashboard(const ProtocolData &data, const QString &token, const QString &user_id,
                                  const DashboardServiceConfig &config)
{
    QVariantMap result{{QStringLiteral("ok"), false}};
    QString error;
    // A new generator is built on each call, on the thread that runs it, so no generator is shared
    // between tasks.
    MqttDashboardGenerator generator(config);
    if (generator.run(data, token, user_id, error))
        result.insert(QStringLiteral("ok"), true);
    else
        result.insert(QStringLiteral("error"), error);
    return result;
}

QFuture<QVariantMap> startMqttDashboardGeneration(const ProtocolData &data, const QString &token,
                                                  const QString &user_id, const DashboardServiceConfig &config)
{
    // QtConcurrent::run stores copies of the arguments, so the caller's values may go away once
    // this returns.
    return QtConcurrent::run(QThreadPool::globalInstance(), &generateMqttDashboard, data, token, user_id, config);
}

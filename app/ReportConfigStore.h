// The named AI report configurations of SQL connections: reading them for the report
// dialogs, saving one (which also makes it the active report the runner reads from the
// connection-level "AiReport..." keys) and deleting one.
// Thread: lives on the GUI thread and every operation is called there. Each operation
// blocks that thread on the connection's data (and so waits for a report cycle running on
// the connection's thread). Writes never replace the connection's data as a whole: only
// the report keys are merged in, on the connection's thread, so the runner's state keys
// and anything else the connection wrote meanwhile are kept. Writes do not wait for the
// apply; later reads of the same connection are queued behind it.
#pragma once

#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "ProtocolData.h"

class ProtocolManager;

class ReportConfigStore
{
public:
    explicit ReportConfigStore(ProtocolManager *manager);

    // "AiReportsEnabled" of the connection; false for every failure.
    bool isProtocolAiReportEnabled(const QString &protocol_name) const;
    // {"ok", "error"} or {"ok": true, "reportConfigs", "activeReportName", "tagRows",
    // the selected report's fields and the shared e-mail settings with "smtp"}.
    QVariantMap getProtocolReportConfig(const QString &protocol_name) const;
    // Stores config under its "reportName" and makes it the active report. With a
    // "previousReportName" (a stored report renamed) the new configuration replaces the one
    // stored under that name, in its place.
    QVariantMap saveProtocolReportConfig(const QString &protocol_name, const QVariantMap &config);
    // Removes the report; {"ok": true, "activeReportName"} on success.
    QVariantMap deleteProtocolReportConfig(const QString &protocol_name, const QString &report_name);

    // Test seam: runs after the connection's data was read and before the report keys are
    // handed to the connection.
    void setBeforeApplyHook(std::function<void()> hook) { beforeApply = std::move(hook); }

    // The result map of the load, built from a connection's data (no connection needed).
    static QVariantMap loadResult(const ProtocolData &data);

private:
    std::optional<ProtocolData> fetch(const QString &protocol_name, QVariantMap *error) const;
    void apply(const QString &name, const QVariantMap &values);

    ProtocolManager *manager;
    std::function<void()> beforeApply;
};

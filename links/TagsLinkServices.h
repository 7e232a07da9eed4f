// What the tag links controller needs of its owner, built from the protocol manager: the
// connection names and snapshots, applying a saved payload, and the MQTT dashboard save,
// which the owner hands in as two functions (the dashboard belongs to another subsystem).
// The view model owns one and gives it to its controller.
// Thread: GUI thread only; snapshots and applying block on connection data futures.
#pragma once

#include <functional>

#include "TagsLinkApplier.h"
#include "TagsLinkSnapshotReader.h"
#include "TagsLinkViewModelIf.h"

class TagsLinkServices : public TagsLinkViewModelIf
{
public:
    using DashboardSaving = std::function<bool()>;
    using DashboardSave = std::function<QVariantMap(const QString &protocol)>;

    TagsLinkServices(ProtocolManager *manager, TagsLinkApplier::MessageSink show_message,
                     TagsLinkApplier::TagsSink set_tags);

    // Without them no dashboard save runs and starting one is refused.
    void setDashboardFunctions(DashboardSaving saving, DashboardSave save);

    QStringList sortedProtocolNames() const override;
    QVariantMap protocolLinkSnapshot(const QString &name) override;
    bool applyTagsLinkChanges(const QVariantList &payload) override;
    bool isMqttDashboardSaving() const override;
    QVariantMap saveMqttDashboard(const QString &protocol) override;

private:
    TagsLinkSnapshotReader reader;
    TagsLinkApplier applier;
    DashboardSaving dashboardSaving;
    DashboardSave dashboardSave;
};

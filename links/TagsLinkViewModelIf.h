// What the tag links controller needs from the object that owns it (the view model):
// the connections to edit, their snapshots, applying a saved payload and the MQTT
// dashboard save. The view model implements it, typically with TagsLinkSnapshotReader
// and TagsLinkApplier.
// Thread: called by the controller on the GUI thread only.
#pragma once

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class TagsLinkViewModelIf
{
public:
    virtual ~TagsLinkViewModelIf() = default;

    virtual QStringList sortedProtocolNames() const = 0;
    // {"ok": true, ...snapshot} or {"ok": false, "error"}.
    virtual QVariantMap protocolLinkSnapshot(const QString &name) = 0;
    // False when the payload was refused (nothing applied).
    virtual bool applyTagsLinkChanges(const QVariantList &payload) = 0;
    virtual bool isMqttDashboardSaving() const = 0;
    // Starts the dashboard save; {"ok": true} or {"ok": false, "error"}.
    virtual QVariantMap saveMqttDashboard(const QString &protocol) = 0;
};

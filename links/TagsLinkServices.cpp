/*
 * Forwards the controller's interface calls to a snapshot reader and an applier built on one
 * protocol manager, and runs the dashboard save through two functions handed in after
 * construction; until they are set, saving reports false and a save returns an error map.
 */
#include "TagsLinkServices.h"

#include <QCoreApplication>

TagsLinkServices::TagsLinkServices(ProtocolManager *manager, TagsLinkApplier::MessageSink show_message,
                                   TagsLinkApplier::TagsSink set_tags)
    : reader(manager), applier(manager, std::move(show_message), std::move(set_tags))
{
}

void TagsLinkServices::setDashboardFunctions(DashboardSaving saving, DashboardSave save)
{
    dashboardSaving = std::move(saving);
    dashboardSave = std::move(save);
}

QStringList TagsLinkServices::sortedProtocolNames() const
{
    return reader.sortedProtocolNames();
}

QVariantMap TagsLinkServices::protocolLinkSnapshot(const QString &name)
{
    return reader.protocolLinkSnapshot(name);
}

bool TagsLinkServices::applyTagsLinkChanges(const QVariantList &payload)
{
    return applier.applyTagsLinkChanges(payload);
}

bool TagsLinkServices::isMqttDashboardSaving() const
{
    // An unset function counts as not saving, so the empty std::function is never called.
    return dashboardSaving && dashboardSaving();
}

QVariantMap TagsLinkServices::saveMqttDashboard(const QString &protocol)
{
    if (dashboardSave)
        return dashboardSave(protocol);
    return {{QStringLiteral("ok"), false},
            {QStringLiteral("error"), QCoreApplication::translate("ViewModel", "Dashboard save is unavailable.")}};
}

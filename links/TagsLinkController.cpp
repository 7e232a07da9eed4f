/*
 * Each dialog operation first checks that the editor is open and, where it names a connection,
 * that the connection is loaded into the working model, then updates the selections and answers
 * with buildState's whole map. open clears the model, takes the view model's sorted names, loads
 * the sender connection and then all others, and seeds every selection from the sender.
 * loadProtocol imports a view-model snapshot only for a connection not yet loaded, so each is
 * fetched once per opening. Edits change only the working model; close(true) and saveMqttDashboard
 * hand buildCommitPayload to the view model's applyTagsLinkChanges. The form operations answer a
 * small refusal map instead of the state on failure.
 */
#include "TagsLinkController.h"

#include "TagsLinkScriptForm.h"
#include "TagsLinkTagForm.h"
#include "TagsLinkViewModelIf.h"

namespace {

// Protocol type text that marks a connection as MQTT for the dashboard checks and the state's MQTT
// flags.
const QString kMqtt = QStringLiteral("MQTT");

// Short failure answer for the form operations, {"ok": false, key: text}, carrying none of the
// state, so the dialog keeps the state it already shows.
QVariantMap refusal(const QString &key, const QString &text)
{
    return {{QStringLiteral("ok"), false}, {key, text}};
}

// The tag when it is one of tags, else the first of tags, else empty.
QString fallbackTag(const QString &tag, const QStringList &tags)
{
    // Keeps a selection valid after tags change: "B" with tags ["A","C"] gives "A", and an empty
    // list gives an empty tag.
    if (tags.contains(tag))
        return tag;
    return tags.isEmpty() ? QString() : tags.first();
}

} // namespace

TagsLinkController::TagsLinkController(QObject *parent) : QObject(parent) {}

void TagsLinkController::setViewModel(TagsLinkViewModelIf *view_model)
{
    viewModel = view_model;
}

// Exact, case-sensitive match, so "coils" gives 0.
int TagsLinkController::registerTypeFromName(const QString &text)
{
    if (text == QLatin1String("DiscreteInputs"))
        return 1;
    if (text == QLatin1String("Coils"))
        return 2;
    if (text == QLatin1String("InputRegisters"))
        return 3;
    if (text == QLatin1String("HoldingRegisters"))
        return 4;
    return 0;
}

bool TagsLinkController::isMqttProtocol(const QString &name) const
{
    // A connection not yet loaded answers false whatever its type.
    return model.isLoaded(name) && model.protocolType(name) == kMqtt;
}

QVariantList TagsLinkController::destinationRows() const
{
    QVariantList rows;
    // Filtering is a case-insensitive substring match on the trimmed filter: " Temp " matches
    // "room_temp"; an empty filter keeps every tag.
    const QString needle = destinationFilter.trimmed().toLower();
    for (const QString &tag : model.sortedTags(destinationProtocol)) {
        // Within one connection the sender tag is not offered as a destination, so a tag cannot be
        // linked to itself.
        if (senderProtocol == destinationProtocol && tag == senderTag)
            continue;
        if (!needle.isEmpty() && !tag.toLower().contains(needle))
            continue;
        const LinkData forward = model.linkEntry(senderProtocol, senderTag, destinationProtocol, tag);
        // "linked" is the sender-to-row link and "bidirectional" the reverse link from the row tag
        // back to the sender tag; "hasScript" looks only at the forward link.
        rows.append(QVariantMap{
            {QStringLiteral("tag"), tag},
            {QStringLiteral("label"), tag},
            {QStringLiteral("linked"), model.hasLink(senderProtocol, senderTag, destinationProtocol, tag)},
            {QStringLiteral("bidirectional"), model.hasLink(destinationProtocol, tag, senderProtocol, senderTag)},
            {QStringLiteral("hasScript"), !forward.scriptConfig.isEmpty()},
        });
    }
    return rows;
}

QVariantMap TagsLinkController::buildState(const QString &error, const QString &tag_management_error)
{
    QVariantMap state;
    // ok follows only the general error; a tag-management error leaves ok true.
    state.insert(QStringLiteral("ok"), error.isEmpty());
    state.insert(QStringLiteral("error"), error);
    state.insert(QStringLiteral("tagManagementError"), tag_management_error);
    state.insert(QStringLiteral("formError"), QString());
    state.insert(QStringLiteral("active"), active);
    state.insert(QStringLiteral("protocols"), model.protocolNames());
    state.insert(QStringLiteral("senderProtocol"), senderProtocol);

    const QStringList sender_tags = model.sortedTags(senderProtocol);
    // buildState also repairs senderTag here, and this must happen before destinationRows below,
    // which reads senderTag.
    senderTag = fallbackTag(senderTag, sender_tags);
    state.insert(QStringLiteral("senderTags"), sender_tags);
    state.insert(QStringLiteral("senderTag"), senderTag);

    state.insert(QStringLiteral("destinationProtocol"), destinationProtocol);
    state.insert(QStringLiteral("destinationFilter"), destinationFilter);
    state.insert(QStringLiteral("destinationRows"), destinationRows());

    const QStringList management_tags = model.sortedTags(managementProtocol);
    // The managed tag is repaired the same way against the management connection's tags.
    managedTag = fallbackTag(managedTag, management_tags);
    state.insert(QStringLiteral("tagManagementProtocol"), managementProtocol);
    state.insert(QStringLiteral("tagManagementTags"), management_tags);
    state.insert(QStringLiteral("managedTag"), managedTag);

    // Only one connection name is kept as dashboard-enabled, so the two dashboard flags compare
    // against it.
    const QString dashboard = model.dashboardEnabledProtocol();
    state.insert(QStringLiteral("mqttDashboardEnabledProtocol"), dashboard);
    state.insert(QStringLiteral("senderProtocolIsMqtt"), model.protocolType(senderProtocol) == kMqtt);
    state.insert(QStringLiteral("tagManagementProtocolIsMqtt"), model.protocolType(managementProtocol) == kMqtt);
    state.insert(QStringLiteral("senderMqttDashboardEnabled"), dashboard == senderProtocol);
    state.insert(QStringLiteral("tagManagementMqttDashboardEnabled"), dashboard == managementProtocol);
    // Without a view model the saving flag is false.
    state.insert(QStringLiteral("dashboardSaving"), viewModel ? viewModel->isMqttDashboardSaving() : false);
    // Empty here; saveMqttDashboard overwrites it after starting a save.
    state.insert(QStringLiteral("dashboardMessage"), QString());
    return state;
}

QVariantMap TagsLinkController::notActive()
{
    return buildState(tr("Links editor is not active."));
}

// A value means refused and is the state to return; std::nullopt means the editor is open and the
// connection is loaded.
std::optional<QVariantMap> TagsLinkController::refuseUnlessLoaded(const QString &protocol)
{
    if (!active)
        return notActive();
    QString error;
    if (!loadProtocol(protocol, error))
        return buildState(error);
    return std::nullopt;
}

// Checks run in order: empty name, unknown name, already loaded (which needs no view model), then
// a fetch through the view model.
bool TagsLinkController::loadProtocol(const QString &name, QString &error)
{
    if (name.isEmpty()) {
        error = tr("Protocol is required.");
        return false;
    }
    if (!model.hasProtocol(name)) {
        error = tr("Protocol does not exist.");
        return false;
    }
    if (model.isLoaded(name))
        return true;
    if (!viewModel) {
        error = tr("Links controller is not connected to ViewModel.");
        return false;
    }
    // The snapshot answers "ok" and, on failure, "error", whose text is passed on unchanged.
    const QVariantMap snapshot = viewModel->protocolLinkSnapshot(name);
    if (!snapshot.value(QStringLiteral("ok")).toBool()) {
        error = snapshot.value(QStringLiteral("error")).toString();
        return false;
    }
    model.importSnapshot(name, TagsLinkSnapshot::fromSnapshotMap(name, snapshot));
    return true;
}

bool TagsLinkController::loadAllProtocols(QString &error)
{
    // Stops at the first failure with that connection's error; connections loaded before it stay
    // loaded.
    for (const QString &name : model.protocolNames()) {
        if (!loadProtocol(name, error))
            return false;
    }
    return true;
}

QVariantMap TagsLinkController::open(const QString &preferred_sender_protocol)
{
    // Without a view model nothing is cleared and active is left as it was.
    if (!viewModel)
        return buildState(tr("Links controller is not connected to ViewModel."));
    model.clear();
    const QStringList names = viewModel->sortedProtocolNames();
    if (names.isEmpty()) {
        // With no connections the editor stays closed and the model stays empty.
        active = false;
        return buildState(tr("No protocols available."));
    }
    model.setProtocolNames(names);
    active = true;
    const QStringList editor_names = model.protocolNames();
    // The preferred sender is used only when it is one of the editor's names, else the first name.
    senderProtocol = editor_names.contains(preferred_sender_protocol) ? preferred_sender_protocol
                                                                      : editor_names.first();
    QString error;
    // The sender is loaded first so its error is the one reported; on any failure active stays
    // true with the connections loaded so far.
    if (!loadProtocol(senderProtocol, error) || !loadAllProtocols(error))
        return buildState(error);
    const QStringList tags = model.sortedTags(senderProtocol);
    // Destination and tag management start on the sender connection, and the managed tag on the
    // sender tag.
    senderTag = tags.isEmpty() ? QString() : tags.first();
    destinationProtocol = senderProtocol;
    destinationFilter.clear();
    managementProtocol = senderProtocol;
    managedTag = senderTag;
    return buildState();
}

QVariantMap TagsLinkController::close(bool save_changes)
{
    const QVariantMap closed{{QStringLiteral("ok"), true}};
    // Closing an editor that is not open succeeds and changes nothing.
    if (!active)
        return closed;
    // A failed or impossible save keeps the editor open with its working model intact, so the user
    // can retry or close without saving; close(false) skips the save and discards the edits.
    if (save_changes && (!viewModel || !viewModel->applyTagsLinkChanges(model.buildCommitPayload())))
        return buildState(tr("Could not save links changes."));
    model.clear();
    active = false;
    senderProtocol.clear();
    senderTag.clear();
    destinationProtocol.clear();
    destinationFilter.clear();
    managementProtocol.clear();
    managedTag.clear();
    return closed;
}

QVariantMap TagsLinkController::selectSenderProtocol(const QString &protocol)
{
    if (const auto refused = refuseUnlessLoaded(protocol))
        return *refused;
    senderProtocol = protocol;
    // The current sender tag is kept if the new connection has a tag of that name, else its first
    // tag.
    senderTag = fallbackTag(senderTag, model.sortedTags(senderProtocol));
    // Destination and management selections change only when empty or no longer known; otherwise
    // they stay where they were.
    if (destinationProtocol.isEmpty() || !model.hasProtocol(destinationProtocol))
        destinationProtocol = senderProtocol;
    if (managementProtocol.isEmpty() || !model.hasProtocol(managementProtocol))
        managementProtocol = senderProtocol;
    return buildState();
}

QVariantMap TagsLinkController::selectSenderTag(const QString &tag)
{
    if (!active)
        return notActive();
    // No load check here: senderProtocol was loaded when it was selected.
    if (!model.hasTag(senderProtocol, tag))
        return buildState(tr("Sender tag does not exist."));
    senderTag = tag;
    return buildState();
}

QVariantMap TagsLinkController::selectDestinationProtocol(const QString &protocol)
{
    if (const auto refused = refuseUnlessLoaded(protocol))
        return *refused;
    destinationProtocol = protocol;
    return buildState();
}

QVariantMap TagsLinkController::setDestinationTagFilter(const QString &filter)
{
    if (!active)
        return notActive();
    // Stored as typed; destinationRows trims and case-folds it.
    destinationFilter = filter;
    return buildState();
}

QVariantMap TagsLinkController::selectTagManagementProtocol(const QString &protocol)
{
    if (const auto refused = refuseUnlessLoaded(protocol))
        return *refused;
    managementProtocol = protocol;
    managedTag = fallbackTag(managedTag, model.sortedTags(managementProtocol));
    return buildState();
}

QVariantMap TagsLinkController::setLink(const QString &destination_tag, bool linked)
{
    // Acts on the current sender connection and tag; only the destination connection is checked
    // for loading.
    if (const auto refused = refuseUnlessLoaded(destinationProtocol))
        return *refused;
    if (!model.setLink(senderProtocol, senderTag, destinationProtocol, destination_tag, linked))
        return buildState(tr("Could not update link state."));
    return buildState();
}

QVariantMap TagsLinkController::setBidirectional(const QString &destination_tag, bool bidirectional)
{
    if (const auto refused = refuseUnlessLoaded(destinationProtocol))
        return *refused;
    if (!model.setBidirectional(senderProtocol, senderTag, destinationProtocol, destination_tag, bidirectional))
        return buildState(tr("Could not update reverse link state."));
    return buildState();
}

QVariantMap TagsLinkController::addManagedTag(const QString &tag_name)
{
    if (const auto refused = refuseUnlessLoaded(managementProtocol))
        return *refused;
    const QString name = tag_name.trimmed();
    if (name.isEmpty())
        return buildState(QString(), tr("Tag name is required."));
    if (LinkData::containsSeparator(name))
        return buildState(QString(), tr("Tag names cannot contain \"::\"."));
    if (!model.addTag(managementProtocol, name))
        return buildState(QString(), tr("Tag already exists."));
    managedTag = name;
    // The new tag becomes the sender tag only when the sender connection had no tag selected.
    if (managementProtocol == senderProtocol && senderTag.isEmpty())
        senderTag = name;
    return buildState();
}

QVariantMap TagsLinkController::removeManagedTag(const QString &tag_name)
{
    if (const auto refused = refuseUnlessLoaded(managementProtocol))
        return *refused;
    // Which tag is removed: the trimmed argument, else the managed tag, else the last of the
    // sorted tags.
    QString name = tag_name.trimmed();
    if (name.isEmpty())
        name = managedTag;
    if (name.isEmpty()) {
        const QStringList tags = model.sortedTags(managementProtocol);
        if (!tags.isEmpty())
            name = tags.last();
    }
    if (name.isEmpty())
        return buildState(QString(), tr("No tag selected to remove."));
    if (!model.removeTag(managementProtocol, name))
        return buildState(QString(), tr("Could not remove selected tag."));
    const QStringList management_tags = model.sortedTags(managementProtocol);
    // After removal the managed tag moves to the first remaining tag, not to a neighbour of the
    // removed one.
    managedTag = management_tags.isEmpty() ? QString() : management_tags.first();
    // If the removed tag was the sender tag, the sender tag moves to the first remaining tag of
    // that connection.
    if (managementProtocol == senderProtocol && name == senderTag) {
        const QStringList sender_tags = model.sortedTags(senderProtocol);
        senderTag = sender_tags.isEmpty() ? QString() : sender_tags.first();
    }
    return buildState();
}

QVariantMap TagsLinkController::openTagForm(const QString &protocol, const QString &tag_name)
{
    const QString error_key = QStringLiteral("error");
    if (!active)
        return refusal(error_key, tr("Links editor is not active."));
    QString error;
    if (!loadProtocol(protocol, error))
        return refusal(error_key, error);
    // An empty tag name opens the form for a new tag; a non-empty one must already exist.
    const QString tag = tag_name.trimmed();
    if (!tag.isEmpty() && !model.hasTag(protocol, tag))
        return refusal(error_key, tr("Selected tag does not exist."));
    return TagsLinkTagForm::descriptor(protocol, tag, TagsLinkTagForm::typeCode(model.protocolType(protocol)),
                                       model.tagConfig(protocol, tag), model.protocolCustomData(protocol));
}

QVariantMap TagsLinkController::submitTagForm(const QString &protocol, const QString &original_tag,
                                              const QVariantMap &values)
{
    const QString error_key = QStringLiteral("formError");
    if (!active)
        return refusal(error_key, tr("Links editor is not active."));
    QString error;
    if (!loadProtocol(protocol, error))
        return refusal(error_key, error);
    const QString old_name = original_tag.trimmed();
    const QString new_name = values.value(QStringLiteral("name")).toString().trimmed();
    if (new_name.isEmpty())
        return refusal(error_key, tr("Tag name is required."));
    if (LinkData::containsSeparator(new_name))
        return refusal(error_key, tr("Tag names cannot contain \"::\"."));
    // A rename starts from the old tag's options, so keys the form does not edit are kept; a new
    // tag starts empty.
    QVariantMap options = old_name.isEmpty() ? QVariantMap() : model.tagConfig(protocol, old_name);
    if (!TagsLinkTagForm::applyValues(protocol, new_name, TagsLinkTagForm::typeCode(model.protocolType(protocol)),
                                      model.protocolCustomData(protocol), values, options, error))
        return refusal(error_key, error);
    // applyValues has already written the form values into options; saveTag then creates the tag
    // or renames old_name to new_name, refusing with its own error text.
    if (!model.saveTag(protocol, old_name, new_name, options, error))
        return refusal(error_key, error);
    // Selections follow the saved name: the managed tag on the same connection, and the sender tag
    // when it was the renamed tag or empty.
    if (managementProtocol == protocol)
        managedTag = new_name;
    if (senderProtocol == protocol && (senderTag.isEmpty() || senderTag == old_name))
        senderTag = new_name;
    return buildState();
}

std::optional<QString> TagsLinkController::linkScriptRefusal(const QString &destination_tag, QString &trimmed)
{
    if (!active)
        return tr("Links editor is not active.");
    QString error;
    if (!loadProtocol(destinationProtocol, error))
        return error;
    // trimmed is set only once the editor is open and the destination connection is loaded.
    trimmed = destination_tag.trimmed();
    if (trimmed.isEmpty())
        return tr("Destination tag is required.");
    // A script belongs to an existing link, so an absent link is refused.
    if (!model.hasLink(senderProtocol, senderTag, destinationProtocol, trimmed))
        return tr("Enable the link before configuring script.");
    return std::nullopt;
}

QVariantMap TagsLinkController::openLinkScriptForm(const QString &destination_tag)
{
    QString tag;
    if (const auto refused = linkScriptRefusal(destination_tag, tag))
        return refusal(QStringLiteral("formError"), *refused);
    // An empty script config means the link has no script; normalizeScriptConfig fills the form
    // with defaults for it.
    const QVariantMap script = model.linkEntry(senderProtocol, senderTag, destinationProtocol, tag).scriptConfig;
    return {
        {QStringLiteral("ok"), true},
        {QStringLiteral("title"), tr("Configure Link Script")},
        {QStringLiteral("destinationTag"), tag},
        {QStringLiteral("values"), TagsLinkScriptForm::normalizeScriptConfig(script)},
        {QStringLiteral("hasScript"), !script.isEmpty()},
    };
}

QVariantMap TagsLinkController::submitLinkScriptForm(const QString &destination_tag, const QVariantMap &values)
{
    const QString error_key = QStringLiteral("formError");
    QString tag;
    if (const auto refused = linkScriptRefusal(destination_tag, tag))
        return refusal(error_key, *refused);
    // The script name joins the four link parts with "::", e.g. "A::t1::B::t2".
    const QString name = QStringLiteral("%1::%2::%3::%4").arg(senderProtocol, senderTag, destinationProtocol, tag);
    const QVariantMap existing = model.linkEntry(senderProtocol, senderTag, destinationProtocol, tag).scriptConfig;
    QVariantMap script;
    QString error;
    // An empty result here clears the link's script.
    if (!TagsLinkScriptForm::validateScriptConfig(values, name, existing, script, error))
        return refusal(error_key, error);
    if (!model.setLinkScript(senderProtocol, senderTag, destinationProtocol, tag, script))
        return refusal(error_key, tr("Could not update link script."));
    return buildState();
}

QVariantMap TagsLinkController::setMqttDashboardEnabled(const QString &protocol, bool enabled)
{
    if (const auto refused = refuseUnlessLoaded(protocol))
        return *refused;
    // The type check comes after loading because the type is read from the loaded data.
    if (model.protocolType(protocol) != kMqtt)
        return buildState(tr("Dashboard generation is only available for MQTT protocols."));
    if (enabled) {
        const QString current = model.dashboardEnabledProtocol();
        // At most one connection may have the dashboard enabled: enabling a second is refused,
        // while enabling the same one again or disabling passes.
        if (!current.isEmpty() && current != protocol)
            return buildState(tr("MQTT dashboard is already enabled on '%1'. Disable it there first.").arg(current));
    }
    if (!model.setCustomDataValue(protocol, QStringLiteral("MqttDashboardEnabled"), enabled))
        return buildState(tr("Could not update MQTT dashboard setting."));
    return buildState();
}

QVariantMap TagsLinkController::saveMqttDashboard()
{
    if (!active)
        return notActive();
    const QString dashboard = model.dashboardEnabledProtocol();
    if (dashboard.isEmpty())
        return buildState(tr("Enable an MQTT dashboard before saving dashboard assets."));
    if (!viewModel)
        return buildState(tr("Links controller is not connected to ViewModel."));
    // The working model is pushed first; if that fails the dashboard save is not started.
    if (!viewModel->applyTagsLinkChanges(model.buildCommitPayload()))
        return buildState(tr("Could not save links changes."));
    const QVariantMap result = viewModel->saveMqttDashboard(dashboard);
    if (!result.value(QStringLiteral("ok")).toBool())
        return buildState(result.value(QStringLiteral("error")).toString());
    // Overrides buildState's saving flag and message so the dialog shows the save as started right
    // away.
    QVariantMap state = buildState();
    state.insert(QStringLiteral("dashboardSaving"), true);
    state.insert(QStringLiteral("dashboardMessage"), tr("Saving dashboard..."));
    return state;
}

QVariantMap TagsLinkController::state()
{
    // A closed editor answers the "not active" state with ok false.
    return active ? buildState() : notActive();
}

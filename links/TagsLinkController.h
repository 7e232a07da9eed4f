// Back end of the tag links dialog: holds the editor's working model and the dialog's
// selections (sender connection and tag, destination connection and filter, the
// tag-management connection and tag) and answers every operation with the whole state
// map. Nothing reaches the running connections until a save hands the working model's
// payload to the view model.
// Thread: lives on the GUI thread and is called only there, one operation at a time.
// open, loading a connection and saving block on connection data futures (through the
// view model).
#pragma once

#include <QObject>
#include <QVariantMap>
#include <optional>

#include "TagsLinkWorkingModel.h"

class TagsLinkViewModelIf;

class TagsLinkController : public QObject
{
    Q_OBJECT
public:
    explicit TagsLinkController(QObject *parent = nullptr);

    // Non-owning; set once by the owner right after creation.
    void setViewModel(TagsLinkViewModelIf *view_model);

    Q_INVOKABLE QVariantMap open(const QString &preferred_sender_protocol = QString());
    Q_INVOKABLE QVariantMap close(bool save_changes);
    Q_INVOKABLE QVariantMap selectSenderProtocol(const QString &protocol);
    Q_INVOKABLE QVariantMap selectSenderTag(const QString &tag);
    Q_INVOKABLE QVariantMap selectDestinationProtocol(const QString &protocol);
    Q_INVOKABLE QVariantMap setDestinationTagFilter(const QString &filter);
    Q_INVOKABLE QVariantMap selectTagManagementProtocol(const QString &protocol);
    Q_INVOKABLE QVariantMap setLink(const QString &destination_tag, bool linked);
    Q_INVOKABLE QVariantMap setBidirectional(const QString &destination_tag, bool bidirectional);
    Q_INVOKABLE QVariantMap addManagedTag(const QString &tag_name);
    Q_INVOKABLE QVariantMap removeManagedTag(const QString &tag_name = QString());
    // The tag form's descriptor, or {"ok": false, "error"}.
    Q_INVOKABLE QVariantMap openTagForm(const QString &protocol, const QString &tag_name = QString());
    // The state on success, or exactly {"ok": false, "formError"} with nothing changed.
    Q_INVOKABLE QVariantMap submitTagForm(const QString &protocol, const QString &original_tag,
                                          const QVariantMap &values);
    // The link script form of the link sender tag -> destination_tag on the destination
    // connection: {"ok": true, "title", "destinationTag", "values", "hasScript"} or
    // {"ok": false, "formError"}.
    Q_INVOKABLE QVariantMap openLinkScriptForm(const QString &destination_tag);
    Q_INVOKABLE QVariantMap submitLinkScriptForm(const QString &destination_tag, const QVariantMap &values);
    Q_INVOKABLE QVariantMap setMqttDashboardEnabled(const QString &protocol, bool enabled);
    Q_INVOKABLE QVariantMap saveMqttDashboard();
    Q_INVOKABLE QVariantMap state();

    // The whole state map; applies the sender-tag and managed-tag fallbacks.
    QVariantMap buildState(const QString &error = QString(), const QString &tag_management_error = QString());
    // Brings one connection into the editor once per opening.
    bool loadProtocol(const QString &name, QString &error);
    bool loadAllProtocols(QString &error);
    bool isMqttProtocol(const QString &name) const;
    // "DiscreteInputs" 1, "Coils" 2, "InputRegisters" 3, "HoldingRegisters" 4, else 0.
    static int registerTypeFromName(const QString &text);

    // For the tag and script forms, which edit the same working copy.
    TagsLinkWorkingModel &workingModel() { return model; }

private:
    QVariantMap notActive();
    // The refusing state when the editor is closed or the connection cannot be loaded.
    std::optional<QVariantMap> refuseUnlessLoaded(const QString &protocol);
    QVariantList destinationRows() const;
    // The link script form's checks; the trimmed destination tag, or the refusal's text.
    std::optional<QString> linkScriptRefusal(const QString &destination_tag, QString &trimmed);

    TagsLinkViewModelIf *viewModel = nullptr;
    TagsLinkWorkingModel model;
    bool active = false;
    QString senderProtocol;
    QString senderTag;
    QString destinationProtocol;
    QString destinationFilter;
    QString managementProtocol;
    QString managedTag;
};

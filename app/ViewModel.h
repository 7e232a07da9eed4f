// The one object behind the Qt Quick interface (context property "manager"). It owns the
// protocol manager, relays its status changes and user messages, carries the tray icon
// and its menu, tracks whether the window is hidden and offers the operations the pages
// call: connecting and disconnecting everything, the user messages, the configuration
// file commands, the connection forms and the creation, editing and removal of connections,
// the tag links editor, the link-edit session and the tag operations (short forwards
// to their classes in links/) and the AI report configurations (ReportConfigStore).
// Thread: lives on the GUI thread; every operation is called there. Some operations
// block that thread on connection futures (the failure message, the import's tag refresh,
// the export, the workspace reset); the modal message box nests an event loop.
#pragma once

#include <QJsonObject>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QWindow>
#include <functional>
#include <memory>

#include "ProtocolData.h"
#include "StatusClickGate.h"
#include "UserPrompts.h"

class DiscoveryScanController;
class DiscoverySelectionSaver;
class HeldKeyFilter;
class MqttDashboardSave;
class LinkEditSession;
class ProtocolManager;
class ProtocolModel;
class ProtocolTagOperations;
class ReportConfigStore;
class RestoredWindowFit;
class TabFocusSelection;
class TagsLinkController;
class TagsLinkServices;
class UserMessages;
class QAction;
class QMenu;
class QSystemTrayIcon;

class ViewModel : public QObject
{
    Q_OBJECT
public:
    // prompts: the dialogs, message box and tray notification to use; null selects the
    // real widgets.
    ViewModel(ProtocolModel *protocol_model, QObject *parent, const QString &run_mode,
              std::unique_ptr<UserPrompts> prompts = nullptr);
    ~ViewModel() override;

    ProtocolManager *protocolManager() const { return protocolManager_; }

    // Loads a configuration file by path and creates its connections (disconnected).
    // Returns name -> {"type", "icon"} of the connections created; empty when the file
    // could not be read or held nothing usable.
    QVariantMap loadConfigFile(const QString &path);
    // Offers to export before the workspace is replaced. True when the caller may go on
    // (the workspace is then empty); false when the user asked to save and the export
    // did not happen, in which case nothing was changed.
    bool askToSaveChanges();
    // Asked before the window mode ends: everything made in the window lives only in memory
    // until it is exported. With at least one connection it offers Save, Discard and
    // Cancel; true when the program may quit (Save only once the export was written).
    // Never asks in the headless run.
    Q_INVOKABLE bool confirmQuit();
    void resetWorkspace();

    // A variant holding an empty text (not a null variant).
    static QVariant emptyStringVariant();
    // {"ok": false, "error": "Links controller is unavailable."}
    static QVariantMap linksControllerUnavailable();

    // What the links editor's controller reads and saves (forwards to TagsLinkServices).
    QStringList sortedProtocolNames() const;
    QVariantMap protocolLinkSnapshot(const QString &name);
    bool applyTagsLinkChanges(const QVariantList &payload);

    // Dashboard save of an MQTT connection (called by the links editor): answers at once,
    // the result follows through mqttDashboardSaveFinished.
    QVariantMap saveMqttDashboard(const QString &protocol_name);
    bool isMqttDashboardSaving() const;

    // The feature objects behind the discovery and dashboard operations (tests set their
    // seams through these).
    DiscoveryScanController *discoveryScan() const { return discoveryScan_.get(); }
    MqttDashboardSave *dashboardSave() const { return dashboardSave_.get(); }

Q_SIGNALS:
    void restoreWindow();
    void maximizeWindow();
    void minimizeWindow();
    void quitApp();
    // Answer to requestProtocolFormData: the connection's values for its edit form.
    void protocolFormDataReady(const QString &protocol_name, const QString &protocol_type, const QVariantMap &values);
    void protocolDiscoveryRunningChanged(bool running);
    void protocolDiscoveryProgressChanged(int percent, const QString &phrase);
    void protocolDiscoveryResultsReady(const QVariantList &results);
    void protocolDiscoveryError(const QString &message);
    void mqttDashboardSaveFinished(const QVariantMap &result);
    // End of an addNewProtocol or updateProtocol call for the form that sent `name` (the
    // edited connection's current name, or the new connection's name): accepted false after
    // a refusal has been shown, so that the form can stay open with its values.
    void protocolSaveFinished(const QString &name, bool accepted);

private Q_SLOTS:
    // Renames the list row when past_name differs from the data's name, refreshes the row's
    // tags and hands the data to the protocol manager.
    void ProtocolChanged(const ProtocolData &data, const QString &past_name);
    void ProtocolConnectionStatus(const QString &name, const QString &status, bool user_requested);
    // Creates the connection when its name is free and its settings are valid, otherwise
    // shows the refusal; the list row follows once the connection's data has arrived.
    void CreateNewProtocolConnection(const ProtocolData &data);
    int ShowCustomMessage(const QString &title, const QString &msg,
                          QMessageBox::StandardButtons standard_btn = QMessageBox::Ok,
                          QMessageBox::StandardButton default_btn = QMessageBox::Ok);
    void ShowCustomMessageNoBtns(const QString &title, const QString &msg);

public:
    // Creates a connection of a registered type from its form's values. Returns once the
    // connection exists or the refusal has been shown.
    Q_INVOKABLE void addNewProtocol(const QString &type, const QVariantMap &config);
    // Applies an edit form (possibly with a new "name") to the connection current_name once
    // its data has arrived; type, when registered, replaces the connection's type.
    Q_INVOKABLE void updateProtocol(const QString &current_name, const QString &type, const QVariantMap &config);
    Q_INVOKABLE void requestProtocolFormData(const QString &protocol_name);

    // The tag links dialog's operations, forwarded to the controller; each answers the
    // editor's state map, or linksControllerUnavailable() without a controller.
    Q_INVOKABLE QVariantMap tagsLinkOpen(const QString &preferred_sender_protocol = QString());
    Q_INVOKABLE QVariantMap tagsLinkClose(bool save_changes);
    Q_INVOKABLE QVariantMap tagsLinkSelectSenderProtocol(const QString &protocol);
    Q_INVOKABLE QVariantMap tagsLinkSelectSenderTag(const QString &tag);
    Q_INVOKABLE QVariantMap tagsLinkSelectDestinationProtocol(const QString &protocol);
    Q_INVOKABLE QVariantMap tagsLinkSetDestinationTagFilter(const QString &filter);
    Q_INVOKABLE QVariantMap tagsLinkSelectTagManagementProtocol(const QString &protocol);
    Q_INVOKABLE QVariantMap tagsLinkSetLink(const QString &destination_tag, bool linked);
    Q_INVOKABLE QVariantMap tagsLinkSetBidirectional(const QString &destination_tag, bool bidirectional);
    Q_INVOKABLE QVariantMap tagsLinkAddManagedTag(const QString &tag_name);
    Q_INVOKABLE QVariantMap tagsLinkRemoveManagedTag(const QString &tag_name = QString());
    Q_INVOKABLE QVariantMap tagsLinkOpenTagForm(const QString &protocol, const QString &tag_name = QString());
    Q_INVOKABLE QVariantMap tagsLinkSubmitTagForm(const QString &protocol, const QString &original_tag,
                                                  const QVariantMap &values);
    Q_INVOKABLE QVariantMap tagsLinkOpenLinkScriptForm(const QString &destination_tag);
    Q_INVOKABLE QVariantMap tagsLinkSubmitLinkScriptForm(const QString &destination_tag, const QVariantMap &values);
    Q_INVOKABLE QVariantMap tagsLinkSetMqttDashboardEnabled(const QString &protocol, bool enabled);
    Q_INVOKABLE QVariantMap tagsLinkSaveMqttDashboard();
    Q_INVOKABLE QVariantMap tagsLinkState();

    // The link-edit session (staged tags and links of every connection) and the direct tag
    // operations, which only stage while a session is active.
    Q_INVOKABLE QVariantMap getProtocolLinkEditorData(const QString &sender_protocol,
                                                      const QString &sender_tag = QString());
    Q_INVOKABLE void saveProtocolTagLinks(const QString &sender_protocol, const QString &sender_tag,
                                          const QVariantList &links);
    Q_INVOKABLE bool beginProtocolLinkEditSession(const QString &sender_protocol = QString(),
                                                  const QString &sender_tag = QString());
    Q_INVOKABLE void cancelProtocolLinkEditSession();
    Q_INVOKABLE bool commitProtocolLinkEditSession();
    Q_INVOKABLE bool stageAddProtocolTag(const QString &protocol_name, const QString &tag_name);
    Q_INVOKABLE bool stageRemoveProtocolTag(const QString &protocol_name, const QString &tag_name = QString());
    Q_INVOKABLE bool stageSetProtocolTagLinks(const QString &sender_protocol, const QString &sender_tag,
                                              const QVariantList &links);
    Q_INVOKABLE bool addProtocolTag(const QString &protocol_name, const QString &tag_name);
    Q_INVOKABLE bool removeProtocolTag(const QString &protocol, const QString &tag = QString());
    Q_INVOKABLE QVariantMap getProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name);
    Q_INVOKABLE bool setProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name,
                                                const QVariantMap &script_config);
    // AI report configurations of an SQL connection (forwards to ReportConfigStore).
    Q_INVOKABLE bool isProtocolAiReportEnabled(const QString &protocol_name) const;
    Q_INVOKABLE QVariantMap getProtocolReportConfig(const QString &protocol_name) const;
    Q_INVOKABLE QVariantMap saveProtocolReportConfig(const QString &protocol_name, const QVariantMap &config);
    Q_INVOKABLE QVariantMap deleteProtocolReportConfig(const QString &protocol_name, const QString &report_name);
    // The report dialog's question before it drops reports never saved, and its title
    // (ReportDialogTexts).
    Q_INVOKABLE QString unsavedReportsQuestion(const QStringList &report_names) const;
    Q_INVOKABLE QString unsavedReportsTitle(const QStringList &report_names) const;
    ReportConfigStore *reportConfigStore() const { return reportConfigs.get(); }

    // {"ok": true, "fields", "path"} or {"ok": false, "error"}.
    Q_INVOKABLE QVariantMap getProtocolFormConfig(const QString &protocol_type) const;
    Q_INVOKABLE QStringList getAvailableProtocols(const QString &type);
    Q_INVOKABLE QStringList getProtocolsForConnectionType(const QString &type) const;
    // The tag names the connection list holds for the (trimmed) connection name.
    Q_INVOKABLE QStringList getProtocolTags(const QString &protocol_name);
    Q_INVOKABLE QString getIconForProtocol(const QString &typeStr);
    // Network scan of the local IPv4 subnets; mode "safe" (default), "standard" or "deep".
    Q_INVOKABLE void startProtocolDiscoveryScan(const QString &scan_mode = QStringLiteral("safe"));
    Q_INVOKABLE QStringList getAuthorizedLocalSubnets() const;
    Q_INVOKABLE void cancelProtocolDiscoveryScan();
    // Creates connections from selected, named result rows: {"ok", "created", "skipped", "errors"}.
    Q_INVOKABLE QVariantMap saveProtocolDiscoverySelections(const QVariantList &selections);
    Q_INVOKABLE bool isProtocolDiscoveryRunning() const;
    Q_INVOKABLE QVariantMap getLastProtocolDiscoveryDiagnostics() const;
    // Removes the connection (waiting for its disconnect) and its list row; links other
    // connections hold to it stay.
    Q_INVOKABLE void removeProtocolConnection(const QString &name);
    Q_INVOKABLE void changeProtocolStatus(const QString &name);
    // A click on a connection's status dot or name: changeProtocolStatus, unless the status
    // the list shows changed a moment before, which the click could not have been aimed at
    // (StatusClickGate).
    Q_INVOKABLE void clickProtocolStatus(const QString &name);
    // Tests set its clock.
    StatusClickGate &statusClickGate() { return statusClicks; }
    // Writes the configuration to the file chosen in the save dialog; false when the dialog
    // was cancelled or the file was not written (logged and shown to the user).
    Q_INVOKABLE bool exportConfig();
    Q_INVOKABLE void importConfig();
    Q_INVOKABLE void disconnectAllProtocols();
    // The program's stop: what still waits in the connections is counted and logged, and
    // every connection disconnects, clients before servers; waits at most timeout_ms.
    void stopAllProtocols(int timeout_ms);
    Q_INVOKABLE void connectAllProtocols();
    Q_INVOKABLE void visibilityChanged(QWindow::Visibility visibility);
    // The window is brought back windowed (the tray's "Restore"), called before its
    // visibility changes: it is kept inside its screen, frame included (RestoredWindowFit).
    Q_INVOKABLE void restoringWindow(QWindow *window);
    // True while the tray icon is on show in a system tray, so that a hidden window can be
    // brought back from its menu; the window refuses to hide itself otherwise.
    Q_INVOKABLE bool canHideToTray() const;
    // What closing the window does: "hide" while the tray can bring it back. Without a tray
    // the person is asked: "quit" (once confirmQuit allowed it) for Yes, "minimise" for No,
    // and "stay" for every other way the question ends (Cancel, Escape, the box's close
    // button, a box already open, a refused save), which leaves the window as it was.
    Q_INVOKABLE QString windowCloseAction();
    Q_INVOKABLE void showMessage(const QString &title, const QString &message);
    Q_INVOKABLE bool askConfirmation(const QString &title, const QString &message);
    Q_INVOKABLE bool deleteAllLogs();
    // The logs to show: "__OPENED_FOLDER__", "__CANCELED__", "__REAL_TIME__", or the log
    // text of the chosen range (possibly empty). Empty at once in the headless run.
    Q_INVOKABLE QString consultLogs();

private:
    void buildTray();
    bool headless() const;
    // Calls back on this thread with the connection's data once it has arrived; never for
    // a name the protocol manager does not hold.
    void withProtocolData(const QString &name, std::function<void(const ProtocolData &)> callback);
    bool validateProtocolConfig(const ProtocolData &data) const;
    void showInvalidConfiguration(const QString &text);
    // exportConfig; a file that cannot be written is logged and told to the user, in the
    // message box even while the window is hidden when failure_in_box is set.
    bool exportConfiguration(bool failure_in_box);
    // The data of every connection but name, waited for one after the other.
    QList<ProtocolData> otherConnections(const QString &name) const;
    // Tells the user when another server connection already listens where this one would.
    void warnAboutServerAddressClash(const ProtocolData &server);
    // After a Modbus RTU server (before: its data before the rename) was renamed to
    // new_name: tells the user which Modbus RTU clients still open its old port.
    void warnAboutRtuClientsLeftBehind(const ProtocolData &before, const QString &new_name);
    // The refusal of connection data whose name is free: names the setting at fault by its
    // form label, or the name rule when the settings are valid.
    void refuseConfiguration(const ProtocolData &data);
    // The connection's "LastConnectionError" (with_setting), trimmed, else the cause of its
    // last failure; waits for the connection's data.
    QString lastConnectionError(const QString &name, bool with_setting = true) const;
    // Creates the connections of a configuration object; members that produced no
    // connection are logged and left out of the result.
    QVariantMap importConfigObject(const QJsonObject &config);
    void refreshModelTags();
    // True, after showing the refusal, when a connection name holds "::".
    bool separatorRefused(const QString &name);
    // Runs op on the controller, or answers linksControllerUnavailable().
    template <typename Op>
    QVariantMap withController(Op op);
    void ensureDiscoveryManager();
    QStringList localIpv4Subnets() const;

    QString runMode;
    ProtocolManager *protocolManager_ = nullptr;
    std::unique_ptr<UserPrompts> prompts;
    ProtocolModel *protocolModel = nullptr;
    QMenu *trayMenu = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QAction *quitAction = nullptr;
    QAction *maximizeAction = nullptr;
    QAction *restoreAction = nullptr;
    QAction *hideAction = nullptr;
    QAction *startAction = nullptr;
    QAction *stopAction = nullptr;
    // Where and when each message shows; a connection's failure is told once per outage.
    std::unique_ptr<UserMessages> messages;
    StatusClickGate statusClicks;
    std::unique_ptr<TagsLinkServices> tagsLinkServices;
    TagsLinkController *tagsLinkController = nullptr;
    std::unique_ptr<LinkEditSession> linkEditSession;
    std::unique_ptr<ProtocolTagOperations> tagOperations;
    std::unique_ptr<DiscoveryScanController> discoveryScan_;
    std::unique_ptr<DiscoverySelectionSaver> discoverySelections_;
    std::unique_ptr<MqttDashboardSave> dashboardSave_;
    std::unique_ptr<ReportConfigStore> reportConfigs;
    // The window's text fields select their text when Tab enters them.
    std::unique_ptr<TabFocusSelection> tabFocusSelection;
    // A key held down answers no box and closes no form by its repeats.
    std::unique_ptr<HeldKeyFilter> heldKeys;
    std::unique_ptr<RestoredWindowFit> restoredWindowFit;
};

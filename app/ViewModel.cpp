/*
 * Connects the screens to the protocol manager. It creates, edits and removes connections, turns
 * their status changes into log entries and user messages, reads and writes the configuration
 * file, and passes tag-link, discovery, dashboard and report requests on to helper objects. The
 * constructor builds the manager first, then the tray icon that the message router needs, then the
 * helpers, which share the manager and two callbacks: one shows a message, the other sets a
 * connection's tags in the model. Status changes reach ProtocolConnectionStatus, which updates the
 * model, logs the change and tells each failure once per outage. User actions that start, change,
 * remove or import connections end the outage first. The destructor releases the helpers before
 * the prompts and deletes the manager last.
 */
#include "ViewModel.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFuture>
#include <QIcon>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "AppLogging.h"
#include "ConfigFileIo.h"
#include "DiscoveryScanController.h"
#include "DiscoverySelectionSaver.h"
#include "HeldKeyFilter.h"
#include "LogManager.h"
#include "LinkEditSession.h"
#include "LogQueryService.h"
#include "MqttDashboardSave.h"
#include "ProtocolCatalogue.h"
#include "ProtocolFormSchema.h"
#include "ProtocolFormValues.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "ProtocolTagOperations.h"
#include "ProtocolDataFetch.h"
#include "ReportConfigStore.h"
#include "ReportDialogTexts.h"
#include "RestoredWindowFit.h"
#include "RtuPortUsers.h"
#include "ServerAddressClash.h"
#include "TabFocusSelection.h"
#include "TagsLinkController.h"
#include "TagsLinkServices.h"
#include "UserMessages.h"
#include "WidgetUserPrompts.h"

namespace {

// Every application-level error is logged under this source and this code, through
// logApplicationError.
const QString kApplication = QStringLiteral("Application");
const QString kApp = QStringLiteral("APP");
// Status texts as the manager reports them. ProtocolConnectionStatus compares them exactly when it
// decides what to tell, and compares kError case-insensitively only when it logs.
const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kError = QStringLiteral("Error");
// Key in a connection's customData under which a reason for its last failure can be stored; a
// non-empty, trimmed value there wins over lastFailure.
const QString kLastConnectionError = QStringLiteral("LastConnectionError");
// The ProtocolType code that warnAboutRtuClientsLeftBehind checks for; no other type gets the
// left-behind warning.
constexpr ProtocolType kModbusRtuServer = 4;
// The question asked before the workspace is replaced or the program quits.
const char *const kSaveChangesTitle = QT_TRANSLATE_NOOP("ViewModel", "Do you want to save your changes?");
// QT_TRANSLATE_NOOP only marks these texts for extraction under the ViewModel context. They are
// translated where they are used, by tr() in askToSaveChanges and confirmQuit, which shares that
// context.
const char *const kSaveChangesText =
    QT_TRANSLATE_NOOP("ViewModel", "This action will cause all changes to be lost if not saved now.");

// The code and the details are empty unless the caller gives them, as reportFileFailure does from
// a ConfigFileIo result.
void logApplicationError(const QString &message, const QString &code = QString(), const QString &details = QString())
{
    LogManager::instance().logError(kApplication, kApp, message, code, details);
}

// Logged as an application event, and written to the warning output as well so that a
// person starting the headless run sees why nothing happens.
void reportFileFailure(const QString &path, const ConfigFileIo::Result &result)
{
    logApplicationError(result.message, result.code, result.details);
    qCWarning(lcApp).noquote() << result.message << path << result.details;
}

// Looks a text up as a source text of the view model's translation context.
QString translated(const QString &text)
{
    // QCoreApplication::translate takes a char pointer, so the text goes through UTF-8. When the
    // exact text is not a source text in the ViewModel context, it comes back unchanged.
    return QCoreApplication::translate("ViewModel", text.toUtf8().constData());
}

} // namespace

// When no prompts are passed in, WidgetUserPrompts is used. statusClicks is built on the same
// model the view model writes statuses into.
ViewModel::ViewModel(ProtocolModel *protocol_model, QObject *parent, const QString &run_mode,
                     std::unique_ptr<UserPrompts> user_prompts)
    : QObject(parent)
    , runMode(run_mode)
    , protocolManager_(new ProtocolManager)
    , prompts(user_prompts ? std::move(user_prompts) : std::make_unique<WidgetUserPrompts>())
    , protocolModel(protocol_model)
    , statusClicks(protocol_model)
{
    // Every status change of every connection goes to ProtocolConnectionStatus, and every message
    // the manager raises goes through the same message router as the view model's own messages.
    connect(protocolManager_, &ProtocolManager::ProtocolStatusChanged, this, &ViewModel::ProtocolConnectionStatus);
    connect(protocolManager_, &ProtocolManager::ShowMessageToUser, this, &ViewModel::ShowCustomMessageNoBtns);
    // The order matters here. buildTray asks prompts whether a tray exists, so prompts must
    // already be set, which the initializer does. UserMessages takes the tray icon by reference,
    // so buildTray must run before messages is made.
    buildTray();
    messages = std::make_unique<UserMessages>(*prompts, *trayIcon, headless());
    // Focus, held-key and window-fit helpers exist only when there is a window; restoringWindow
    // checks restoredWindowFit for null because of this.
    if (!headless()) {
        tabFocusSelection = std::make_unique<TabFocusSelection>();
        heldKeys = std::make_unique<HeldKeyFilter>();
        restoredWindowFit = std::make_unique<RestoredWindowFit>();
    }

    // Every helper below gets these same two callbacks. Their messages therefore wait their turn,
    // or turn into notifications, like any other message, and their tag changes reach the model.
    const auto show_message = [this](const QString &title, const QString &text) {
        ShowCustomMessage(title, text, QMessageBox::Ok, QMessageBox::Ok);
    };
    const auto set_tags = [this](const QString &protocol, const QStringList &tags) {
        protocolModel->setTags(protocol, tags);
    };
    tagsLinkServices = std::make_unique<TagsLinkServices>(protocolManager_, show_message, set_tags);
    delete tagsLinkController;
    tagsLinkController = new TagsLinkController;
    tagsLinkController->setViewModel(tagsLinkServices.get());
    linkEditSession = std::make_unique<LinkEditSession>(protocolManager_, show_message, set_tags);
    // tagOperations holds linkEditSession by reference, so the destructor resets tagOperations
    // first.
    tagOperations = std::make_unique<ProtocolTagOperations>(protocolManager_, *linkEditSession, show_message, set_tags);

    dashboardSave_ = std::make_unique<MqttDashboardSave>(protocolManager_);
    connect(dashboardSave_.get(), &MqttDashboardSave::finished, this, &ViewModel::mqttDashboardSaveFinished);
    // Selections from a discovery scan go through addNewProtocol. They meet the same checks as a
    // connection made by hand, and each one emits protocolSaveFinished.
    discoverySelections_ = std::make_unique<DiscoverySelectionSaver>(
        protocolManager_, [this](const QString &type, const QVariantMap &config) { addNewProtocol(type, config); });
    discoveryScan_ = std::make_unique<DiscoveryScanController>();
    connect(discoveryScan_.get(), &DiscoveryScanController::runningChanged, this,
            &ViewModel::protocolDiscoveryRunningChanged);
    connect(discoveryScan_.get(), &DiscoveryScanController::progressChanged, this,
            &ViewModel::protocolDiscoveryProgressChanged);
    connect(discoveryScan_.get(), &DiscoveryScanController::resultsReady, this,
            &ViewModel::protocolDiscoveryResultsReady);
    connect(discoveryScan_.get(), &DiscoveryScanController::discoveryError, this, &ViewModel::protocolDiscoveryError);
    // The links editor's dashboard save is this view model's.
    tagsLinkServices->setDashboardFunctions([this] { return isMqttDashboardSaving(); },
                                            [this](const QString &protocol) { return saveMqttDashboard(protocol); });
    ensureDiscoveryManager();
    // reportConfigs is made last and is reset early in the destructor.
    reportConfigs = std::make_unique<ReportConfigStore>(protocolManager_);
}

ViewModel::~ViewModel()
{
    // The menu was made without a parent, so the tray icon does not own it. The icon is hidden and
    // let go of the menu before the menu is deleted.
    trayIcon->hide();
    trayIcon->setContextMenu(nullptr);
    delete trayMenu;
    trayMenu = nullptr;
    // The discovery manager waits for a running job.
    discoveryScan_.reset();
    discoverySelections_.reset();
    reportConfigs.reset();
    // Reset before linkEditSession, because it holds a reference to that session.
    tagOperations.reset();
    linkEditSession.reset();
    delete tagsLinkController;
    tagsLinkController = nullptr;
    // The controller, which was handed these services, is deleted before them.
    tagsLinkServices.reset();
    // The message router holds references to prompts and to the tray icon, so it goes before
    // prompts. The icon is a child of this object and outlives the destructor body.
    messages.reset();
    prompts.reset();
    // A running dashboard task works on its own copies; its result has no receiver now.
    dashboardSave_.reset();
    // Removes every connection, waiting for each disconnect, and stops the worker threads.
    delete protocolManager_;
    protocolManager_ = nullptr;
}

// Every action is a child of trayMenu, so deleting the menu in the destructor deletes them too.
// Start and Stop call the manager directly. Quit emits quitApp only once confirmQuit agrees.
void ViewModel::buildTray()
{
    // Parented to the view model, so Qt deletes the icon after the destructor body has run.
    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/images/images/logo.png")), this);
    trayMenu = new QMenu;
    quitAction = new QAction(tr("Quit"), trayMenu);
    maximizeAction = new QAction(tr("Maximize"), trayMenu);
    restoreAction = new QAction(tr("Restore"), trayMenu);
    hideAction = new QAction(tr("Hide"), trayMenu);
    startAction = new QAction(tr("Start"), trayMenu);
    stopAction = new QAction(tr("Stop"), trayMenu);

    connect(quitAction, &QAction::triggered, this, [this] {
        if (confirmQuit())
            Q_EMIT quitApp();
    });
    connect(maximizeAction, &QAction::triggered, this, &ViewModel::maximizeWindow);
    connect(restoreAction, &QAction::triggered, this, &ViewModel::restoreWindow);
    connect(hideAction, &QAction::triggered, this, &ViewModel::minimizeWindow);
    connect(startAction, &QAction::triggered, protocolManager_, &ProtocolManager::ConnectAllProtocols);
    connect(stopAction, &QAction::triggered, protocolManager_, &ProtocolManager::DisconnectAllProtocols);

    trayMenu->addAction(startAction);
    trayMenu->addAction(stopAction);
    trayMenu->addSeparator();
    trayMenu->addAction(maximizeAction);
    trayMenu->addAction(restoreAction);
    trayMenu->addAction(hideAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);

    trayIcon->setToolTip(tr("Protocol bridge"));
    trayIcon->setContextMenu(trayMenu);
    // Without a system tray (a server, the offscreen platform) there is nothing to show the
    // icon in; the menu's operations stay reachable through the view model. The headless run
    // has no window to hide to the tray: nothing is missing there to tell of.
    if (prompts->systemTrayAvailable())
        trayIcon->show();
    else if (!headless())
        qCInfo(lcApp) << "No system tray available; the tray icon is not shown";
}

// The "cli" run mode is the headless run, in which messages become warning lines and no window
// exists.
bool ViewModel::headless() const
{
    return runMode == QLatin1String("cli");
}

QVariant ViewModel::emptyStringVariant()
{
    return QVariant(QString(QLatin1String("")));
}

// The reply shape, ok set to false plus an error text, that every tagsLink* call returns when no
// controller exists.
QVariantMap ViewModel::linksControllerUnavailable()
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QObject::tr("Links controller is unavailable.")}};
}

// ---- connections ---------------------------------------------------------------------

void ViewModel::connectAllProtocols()
{
    // Starting every connection ends every outage, so the first failure after this is told again,
    // even for a connection whose failure was told before.
    messages->allOutagesEnded();
    protocolManager_->ConnectAllProtocols();
}

void ViewModel::disconnectAllProtocols()
{
    protocolManager_->DisconnectAllProtocols();
}

void ViewModel::stopAllProtocols(int timeout_ms)
{
    protocolManager_->StopAllProtocols(timeout_ms);
}

bool ViewModel::canHideToTray() const
{
    // Both must hold. The icon is shown only when a tray existed at start-up, and a tray can
    // disappear later, so availability is asked again.
    return trayIcon->isVisible() && prompts->systemTrayAvailable();
}

QString ViewModel::windowCloseAction()
{
    if (canHideToTray())
        return QStringLiteral("hide");
    // Without a tray, closing the window asks first. The results are: Yes leads to "quit" or to
    // "stay", depending on confirmQuit. No leads to "minimise". Cancel leads to "stay", and so
    // does 0, which the router answers when it does not ask, for example while another message
    // waits.
    const int answer = ShowCustomMessage(tr("Quit"),
                                         tr("No system tray is available to keep the program running in the "
                                            "background. Quit and stop every connection? No minimises the "
                                            "window instead."),
                                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer == QMessageBox::Yes)
        return confirmQuit() ? QStringLiteral("quit") : QStringLiteral("stay");
    return answer == QMessageBox::No ? QStringLiteral("minimise") : QStringLiteral("stay");
}

void ViewModel::visibilityChanged(QWindow::Visibility visibility)
{
    // Only QWindow::Hidden counts as hidden. A minimised window still gets the box and not a
    // notification.
    messages->setWindowHidden(visibility == QWindow::Hidden);
}

void ViewModel::restoringWindow(QWindow *window)
{
    // Null in the headless run, where there is no window to fit.
    if (restoredWindowFit)
        restoredWindowFit->follow(window);
}

void ViewModel::withProtocolData(const QString &name, std::function<void(const ProtocolData &)> callback)
{
    // The manager's ProtocolData, passed by value, is handed to the callback as a const reference.
    // Callers that change it work on a copy, as updateProtocol does.
    protocolManager_->GetProtocolData(name, [callback = std::move(callback)](ProtocolData data) { callback(data); });
}

QString ViewModel::lastConnectionError(const QString &name, bool with_setting) const
{
    // The properties are awaited on the calling thread. An unknown connection, or one that gave no
    // result, yields an empty text.
    const auto protocol = protocolManager_->Protocol(name);
    if (!protocol)
        return QString();
    QFuture<ProtocolData> future = protocol->GetProperties();
    future.waitForFinished();
    if (future.resultCount() == 0)
        return QString();
    const ProtocolData data = future.result();
    const QString stored = with_setting ? data.customData.value(kLastConnectionError).toString().trimmed() : QString();
    // With with_setting, the stored reason wins unless it is empty after trimming. A stored value
    // of "   " therefore falls back to lastFailure. Without with_setting, only lastFailure is
    // used.
    return stored.isEmpty() ? data.lastFailure : stored;
}

// ---- connection forms, create, update, remove ---------------------------------------

QVariantMap ViewModel::getProtocolFormConfig(const QString &protocol_type) const
{
    return ProtocolFormSchema::load(protocol_type);
}

QString ViewModel::getIconForProtocol(const QString &typeStr)
{
    return ProtocolCatalogue::iconForTypeName(typeStr);
}

QStringList ViewModel::getProtocolsForConnectionType(const QString &type) const
{
    return ProtocolCatalogue::typesOfFamily(type);
}

QStringList ViewModel::getProtocolTags(const QString &protocol_name)
{
    return protocolModel->tags(protocol_name.trimmed());
}

QStringList ViewModel::getAvailableProtocols(const QString &type)
{
    return getProtocolsForConnectionType(type);
}

bool ViewModel::validateProtocolConfig(const ProtocolData &data) const
{
    return ProtocolFormValues::isValidConfig(data);
}

void ViewModel::showInvalidConfiguration(const QString &text)
{
    ShowCustomMessage(tr("Invalid protocol configuration"), text, QMessageBox::Ok, QMessageBox::Ok);
}

void ViewModel::refuseConfiguration(const ProtocolData &data)
{
    // The name of the first setting the configuration lacks. If it cannot be found, or if it is
    // the type, the generic name message is shown instead.
    const QString key = ProtocolFormValues::missingSetting(data);
    if (data.name.isEmpty() || key.isEmpty() || key == QLatin1String("Type")) {
        showInvalidConfiguration(tr("Please use a name that is not empty or used by other protocol."));
        return;
    }
    QString label = key;
    const QVariantMap schema = ProtocolFormSchema::load(ProtocolIf::ProtocolTypeToString(data.type));
    // The form schema supplies a readable label. If several fields share the key, the last one
    // with a non-empty label wins. For example, a missing "Port" whose field is labelled "TCP
    // port" is shown as: The field "TCP port" is required.
    for (const QVariant &field : schema.value(QStringLiteral("fields")).toList()) {
        const QVariantMap map = field.toMap();
        if (map.value(QStringLiteral("key")).toString() == key && !map.value(QStringLiteral("label")).toString().isEmpty())
            label = map.value(QStringLiteral("label")).toString();
    }
    showInvalidConfiguration(tr("The field \"%1\" is required.").arg(label));
}

void ViewModel::addNewProtocol(const QString &type, const QVariantMap &config)
{
    const QString sent_name = config.value(QStringLiteral("name")).toString();
    const ProtocolType code = ProtocolIf::ProtocolTypeFromString(type);
    // Code 0 is what the type lookup gives for a type name it does not know. Such a save is
    // refused before any checks run.
    if (code == 0) {
        showInvalidConfiguration(tr("Unknown protocol type."));
        Q_EMIT protocolSaveFinished(sent_name, false);
        return;
    }
    // CreateNewProtocolConnection returns nothing and reports refusals as messages. Success is
    // judged by the number of connections growing.
    const int before = protocolManager_->ProtocolCount();
    CreateNewProtocolConnection(ProtocolFormValues::fromCreateForm(code, config));
    Q_EMIT protocolSaveFinished(sent_name, protocolManager_->ProtocolCount() > before);
}

QList<ProtocolData> ViewModel::otherConnections(const QString &name) const
{
    QList<ProtocolData> others;
    for (const QString &other : protocolManager_->ProtocolNames()) {
        if (other == name)
            continue;
        // Each other connection is fetched in turn, and connections that yield no data are left
        // out. The connection named is skipped, so that a connection never clashes with itself.
        if (const auto data = fetchProtocolData(*protocolManager_, other))
            others.append(*data);
    }
    return others;
}

void ViewModel::warnAboutServerAddressClash(const ProtocolData &server)
{
    // Only types that listen as servers can clash. The first clash found is the only one named.
    if (!ServerAddressClash::listens(server.type))
        return;
    const QList<ProtocolData> others = otherConnections(server.name);
    const ProtocolData *other = ServerAddressClash::firstClash(server, others);
    if (!other)
        return;
    // Saved all the same: the user may be about to change the other one. The port and
    // address named are where the other one listens.
    ShowCustomMessage(tr("Port already used"),
                      tr("The server connection \"%1\" already listens on port %2 of %3. Only the one started "
                         "first can run: give one of them another port or address.")
                          .arg(other->name, other->customData.value(QStringLiteral("Port")).toString().trimmed(),
                               ServerAddressClash::listenAddress(*other)),
                      QMessageBox::Ok, QMessageBox::Ok);
}

void ViewModel::warnAboutRtuClientsLeftBehind(const ProtocolData &before, const QString &new_name)
{
    // Only a renamed RTU server can leave clients behind. They are looked for on the port the
    // server used before the edit.
    if (before.type != kModbusRtuServer)
        return;
    const QString old_port = before.customData.value(QStringLiteral("Port")).toString().trimmed();
    // The renamed connection, under its new name, is excluded. What remains are other connections
    // still set to the old port.
    const QStringList clients = RtuPortUsers::clientsOn(old_port, otherConnections(new_name));
    if (clients.isEmpty())
        return;
    // The server names its new port once it has applied the rename.
    withProtocolData(new_name, [this, new_name, old_port, clients](const ProtocolData &renamed) {
        const QString new_port = renamed.customData.value(QStringLiteral("Port")).toString().trimmed();
        const RtuPortUsers::LeftBehindMessage message =
            RtuPortUsers::leftBehindMessage(new_name, new_port, clients, old_port);
        ShowCustomMessage(message.title, message.text, QMessageBox::Ok, QMessageBox::Ok);
    });
}

bool ViewModel::separatorRefused(const QString &name)
{
    // A name holding the "::" separator is refused before any other check. Each caller returns at
    // once when this returns true.
    if (!LinkData::containsSeparator(name))
        return false;
    showInvalidConfiguration(tr("Protocol names cannot contain \"::\"."));
    return true;
}

void ViewModel::CreateNewProtocolConnection(const ProtocolData &data)
{
    // Checks run in this order: the separator, then an empty or taken name, then the
    // configuration. The first refusal shows one message and stops.
    if (separatorRefused(data.name))
        return;
    if (data.name.isEmpty() || protocolManager_->ProtocolExists(data.name)) {
        showInvalidConfiguration(tr("Please use a name that is not empty or used by other protocol."));
        return;
    }
    if (!validateProtocolConfig(data)) {
        refuseConfiguration(data);
        return;
    }
    // The new connection always starts disconnected and marked as modified, whatever the form
    // sent.
    ProtocolData created = data;
    created.status = ConnectionState::Disconnected;
    created.modified = true;
    protocolManager_->CreateProtocol(created.name, created.type, created);
    warnAboutServerAddressClash(created);

    const QString type_name = ProtocolIf::ProtocolTypeToString(created.type);
    // The model row is added from the data the manager holds after creation, so the icon, status
    // and tags shown are the manager's.
    withProtocolData(created.name, [this, type_name](const ProtocolData &current) {
        protocolModel->addProtocol(current.name, type_name, current.icon,
                                   ProtocolFormValues::statusText(current.status), current.tags.keys());
    });
}

void ViewModel::updateProtocol(const QString &current_name, const QString &type, const QVariantMap &config)
{
    // An empty name cannot be looked up. It is refused at once with protocolSaveFinished false.
    if (current_name.isEmpty()) {
        showInvalidConfiguration(tr("Protocol name to update is empty."));
        Q_EMIT protocolSaveFinished(current_name, false);
        return;
    }
    withProtocolData(current_name, [this, current_name, type, config](const ProtocolData &current) {
        // The form is applied to a copy of the stored data. Settings the form does not show are
        // kept as they are.
        ProtocolData data = current;
        const QString new_name =
            ProtocolFormValues::applyEditForm(data, current_name, ProtocolIf::ProtocolTypeFromString(type), config);
        if (separatorRefused(new_name)) {
            Q_EMIT protocolSaveFinished(current_name, false);
            return;
        }
        // Keeping the same name never counts as taken. Renaming "A" to an existing "B" is refused,
        // and "A" stays unchanged.
        const bool name_taken = new_name != current_name && protocolManager_->ProtocolExists(new_name);
        if (new_name.isEmpty() || name_taken) {
            showInvalidConfiguration(tr("Please use a name that is not empty or used by other protocol."));
            Q_EMIT protocolSaveFinished(current_name, false);
            return;
        }
        if (!validateProtocolConfig(data)) {
            refuseConfiguration(data);
            Q_EMIT protocolSaveFinished(current_name, false);
            return;
        }
        // Each refusal above emits protocolSaveFinished with the old name and false. From here on,
        // the save counts as done whatever the warnings say.
        ProtocolChanged(data, current_name);
        warnAboutServerAddressClash(data);
        if (new_name != current_name)
            warnAboutRtuClientsLeftBehind(current, new_name);
        Q_EMIT protocolSaveFinished(current_name, true);
    });
}

void ViewModel::ProtocolChanged(const ProtocolData &changed, const QString &past_name)
{
    ProtocolData data = changed;
    QString key = data.name;
    bool rename = false;
    // Both the new name and the old name end their outage. A failure waiting under the old name is
    // withdrawn, and the next failure under the new name is news.
    messages->outageEnded(data.name);
    if (!past_name.isEmpty() && past_name != data.name) {
        messages->outageEnded(past_name);
        // Links of every connection follow the new name, else the next value along them
        // would find no destination and drop them.
        tagOperations->renameLinkDestinations(past_name, data);
        protocolModel->renameProtocol(past_name, data.name);
        protocolModel->setStatus(data.name, ProtocolFormValues::statusText(data.status));
        // The manager still knows the connection by its old name, so it is looked up with that
        // name and the rename flag is set.
        key = past_name;
        rename = true;
    }
    // The model row already carries the new name here, so the tags are set on the renamed row.
    protocolModel->setTags(data.name, data.tags.keys());
    protocolManager_->UpdateProtocol(key, data, rename);
}

void ViewModel::removeProtocolConnection(const QString &name)
{
    // The name the manager gives back is used. The outage is ended first, so a failure still
    // waiting for this connection is withdrawn before the connection goes.
    withProtocolData(name, [this](const ProtocolData &data) {
        messages->outageEnded(data.name);
        protocolManager_->RemoveProtocol(data.name);
        protocolModel->removeProtocol(data.name);
    });
}

void ViewModel::changeProtocolStatus(const QString &name)
{
    // A start or stop by the user ends the outage, so a failure after this action is told again.
    messages->outageEnded(name);
    protocolManager_->ChangeProtocolStatus(name);
}

void ViewModel::clickProtocolStatus(const QString &name)
{
    // statusClicks, fed by ProtocolConnectionStatus, decides whether the click acts. A click that
    // comes just after the status changed is logged and dropped, so that it does not toggle a
    // state the user had not seen.
    if (statusClicks.acts(name))
        changeProtocolStatus(name);
    else
        qCInfo(lcApp) << "Click on" << name << "left alone: its status had changed a moment before";
}

void ViewModel::requestProtocolFormData(const QString &protocol_name)
{
    if (protocol_name.isEmpty())
        return;
    withProtocolData(protocol_name, [this](const ProtocolData &data) {
        // A fetch that gave no type or no name sends nothing, and the form keeps waiting.
        if (data.type == 0 || data.name.isEmpty())
            return;
        Q_EMIT protocolFormDataReady(data.name, ProtocolIf::ProtocolTypeToString(data.type),
                                     ProtocolFormValues::editFormValues(data));
    });
}

// ---- status handling -----------------------------------------------------------------

void ViewModel::ProtocolConnectionStatus(const QString &name, const QString &status, bool user_requested)
{
    // The click guard learns of the change before the model shows it, so a click on the new status
    // is weighed against this change.
    statusClicks.statusArriving(name, status);
    protocolModel->setStatus(name, status);

    // The log entry is written once the data arrives. For an error, the reason is added. For
    // example, status "error" with a stored reason "timeout" is logged as "error: timeout".
    // Without any reason, only the status is logged.
    withProtocolData(name, [name, status](const ProtocolData &data) {
        QString logged = status;
        if (status.compare(kError, Qt::CaseInsensitive) == 0) {
            QString error = data.customData.value(kLastConnectionError).toString().trimmed();
            if (error.isEmpty())
                error = data.lastFailure;
            if (!error.isEmpty())
                logged = QStringLiteral("%1: %2").arg(status, error);
        }
        LogManager::instance().logProtocolStatusChanged(name, ProtocolIf::ProtocolTypeToString(data.type), logged);
    });

    // A connection that comes up ends its outage and closes the box that tells of its failure.
    // Nothing else is told.
    if (status == kConnected) {
        messages->connectionUp(name);
        return;
    }

    // A failure is an error, or a disconnect the user did not ask for. This comparison is exact,
    // unlike the one used for logging. A failure already told in this outage stays silent.
    const bool failed = status == kError || (status == kDisconnected && !user_requested);
    if (!failed || !messages->failureIsNews(name))
        return;
    if (status == kError) {
        QString message = tr("Check the protocol connection settings/driver and try again.");
        // Waits for the connection's properties on this thread. The stored reason is preferred,
        // then lastFailure, then the generic advice.
        const QString error = lastConnectionError(name);
        if (!error.isEmpty())
            message = error;
        // The title is composed first and then looked up as a whole. It shows as composed unless
        // that exact text is a source text of the context.
        messages->tellFailure(name, translated(QStringLiteral("Protocol ") + name + QStringLiteral(" failed to connect")),
                              message);
    } else {
        // The cause the connection logged (a port already in use), when it gave one.
        QString cause = lastConnectionError(name, false);
        if (cause.isEmpty())
            cause = tr("The connection to its peer ended or could not be made.");
        messages->tellFailure(name, translated(QStringLiteral("Protocol ") + name + QStringLiteral(" lost connection")),
                              cause);
    }
}

// ---- user messages -------------------------------------------------------------------

int ViewModel::ShowCustomMessage(const QString &title, const QString &msg, QMessageBox::StandardButtons standard_btn,
                                 QMessageBox::StandardButton default_btn)
{
    // Every message of the view model and its helpers goes through the router. The answer is the
    // button that closed the box, or 0 when the box did not run.
    return messages->show(title, msg, standard_btn, default_btn);
}

void ViewModel::ShowCustomMessageNoBtns(const QString &title, const QString &msg)
{
    // Shown with ShowCustomMessage's default buttons, which makes it a message and not a question.
    ShowCustomMessage(title, msg);
}

void ViewModel::showMessage(const QString &title, const QString &message)
{
    ShowCustomMessage(title, message);
}

bool ViewModel::askConfirmation(const QString &title, const QString &message)
{
    // False both for No and for 0, which the router returns when it cannot ask now.
    return ShowCustomMessage(title, message, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool ViewModel::deleteAllLogs()
{
    return LogManager::instance().clearAllLogs();
}

QString ViewModel::consultLogs()
{
    // The headless run has neither a folder browser nor dialogs, so an empty text is returned at
    // once.
    if (runMode == QLatin1String("cli"))
        return QString();
    const int answer = ShowCustomMessage(tr("Do you desire to open the logs folder in the file system?"),
                                         tr("Select 'No' to choose a time interval to consult the logs"),
                                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    // Besides log text, the result can be one of three marker texts, for an opened folder, a
    // cancel or a real-time view. Yes opens the folder, creating it first. No asks for a time
    // range. Cancel, and 0, count as cancelled.
    if (answer == QMessageBox::Yes) {
        const QString folder =
            QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("logs"));
        QDir().mkpath(folder);
        if (prompts->openLocalFolder(folder))
            return QStringLiteral("__OPENED_FOLDER__");
        ShowCustomMessage(tr("Logs"), tr("Could not open logs folder."));
        return QStringLiteral("__CANCELED__");
    }
    if (answer != QMessageBox::No)
        return QStringLiteral("__CANCELED__");
    QDateTime start;
    QDateTime end;
    bool real_time = false;
    // The dialog fills start, end and real_time only when the user accepts it. Real time takes
    // precedence over the range.
    if (!prompts->runLogIntervalDialog(start, end, real_time))
        return QStringLiteral("__CANCELED__");
    if (real_time)
        return QStringLiteral("__REAL_TIME__");
    LogQueryService query;
    return query.loadLogsInRange(start, end);
}

// ---- configuration file --------------------------------------------------------------

bool ViewModel::exportConfig()
{
    return exportConfiguration(false);
}

// failure_in_box is set by confirmQuit. A failed save is then told in the box itself, even while
// the window is hidden, unless the run is headless or the box is already showing. In those cases
// the failure goes through the router like any other message.
bool ViewModel::exportConfiguration(bool failure_in_box)
{
    // A file named without a suffix is written as JSON, which it is.
    const QString path = prompts->saveFileName(QObject::tr("Save File"), QDir::homePath(),
                                               QObject::tr("Text Documents (*.txt)"), QStringLiteral("json"));
    if (path.isEmpty())
        return false;
    const QJsonObject config = protocolManager_->ExportConfig();
    const ConfigFileIo::Result written = ConfigFileIo::write(path, config);
    // Failures are logged and written to the warning output by reportFileFailure, and then told to
    // the user. Both paths return false.
    if (!written.ok) {
        reportFileFailure(path, written);
        // The log alone would leave the user believing the configuration was saved.
        const QString title = tr("Configuration not saved");
        const QString text = tr("The configuration could not be written to %1: %2")
                                 .arg(QDir::toNativeSeparators(path), written.details);
        if (failure_in_box && !headless() && !messages->boxShowing()) {
            messages->runBox(title, text, QMessageBox::Ok, QMessageBox::Ok);
        } else {
            ShowCustomMessage(title, text, QMessageBox::Ok, QMessageBox::Ok);
        }
        return false;
    }
    return true;
}

QVariantMap ViewModel::loadConfigFile(const QString &path)
{
    const ConfigFileIo::Result loaded = ConfigFileIo::read(path);
    // A file that cannot be read returns an empty map and leaves the running configuration as it
    // was.
    if (!loaded.ok) {
        reportFileFailure(path, loaded);
        return QVariantMap();
    }
    return importConfigObject(loaded.object);
}

QVariantMap ViewModel::importConfigObject(const QJsonObject &config)
{
    // Every outage ends before the import, so failures of the imported connections are told
    // afresh.
    messages->allOutagesEnded();
    QVariantMap created = protocolManager_->ImportConfig(config);
    // The manager may list a name it did not create; such an entry is logged as an unregistered
    // type and erased. erase returns the next iterator, so entries are removed while the loop
    // walks the map.
    for (auto it = created.begin(); it != created.end();) {
        if (protocolManager_->ProtocolExists(it.key())) {
            ++it;
            continue;
        }
        const QString type = config.value(it.key()).toObject().value(QStringLiteral("Type")).toString();
        const QString details = QStringLiteral("name=%1 type=%2").arg(it.key(), type);
        logApplicationError(QStringLiteral("Connection not created: unregistered type"), QString(), details);
        qCWarning(lcApp).noquote() << "Connection not created: unregistered type" << details;
        it = created.erase(it);
    }
    return created;
}

void ViewModel::importConfig()
{
    const QString path =
        prompts->openFileName(QObject::tr("Open File"), QDir::homePath(), QObject::tr("All Files (*.*)"));
    if (path.isEmpty())
        return;
    // Read first: a file that does not load must not cost the running configuration.
    const ConfigFileIo::Result loaded = ConfigFileIo::read(path);
    if (!loaded.ok) {
        reportFileFailure(path, loaded);
        return;
    }
    // Only a non-empty workspace asks to be saved. A refusal in askToSaveChanges, meaning a failed
    // save, keeps everything.
    if (protocolManager_->ProtocolCount() > 0 && !askToSaveChanges())
        return;
    // askToSaveChanges has already cleared the manager and the model. The model is then rebuilt
    // from the created connections, and their tags are filled in afterwards.
    protocolModel->setProtocols(importConfigObject(loaded.object));
    refreshModelTags();
}

void ViewModel::refreshModelTags()
{
    const QStringList names = protocolManager_->ProtocolNames();
    for (const QString &name : names) {
        // Each connection's properties are awaited in turn on the calling thread. A connection
        // without a result keeps its current tags.
        const auto protocol = protocolManager_->Protocol(name);
        if (!protocol)
            continue;
        QFuture<ProtocolData> future = protocol->GetProperties();
        future.waitForFinished();
        if (future.resultCount() > 0)
            protocolModel->setTags(name, future.result().tags.keys());
    }
}

bool ViewModel::askToSaveChanges()
{
    const int answer = ShowCustomMessage(tr(kSaveChangesTitle), tr(kSaveChangesText),
                                         QMessageBox::Save | QMessageBox::Discard, QMessageBox::Save);
    // Save followed by a failed export keeps the workspace and returns false. Any other outcome
    // clears the workspace and returns true.
    if (answer == QMessageBox::Save && !exportConfig())
        return false;
    resetWorkspace();
    return true;
}

bool ViewModel::confirmQuit()
{
    // Nothing is lost without a window or without connections, so the quit goes ahead without
    // asking.
    if (headless() || protocolManager_->ProtocolCount() == 0)
        return true;
    // The single box is busy with another question; that one is answered first.
    if (messages->boxShowing()) {
        qCInfo(lcApp) << "Quit postponed: a message box is waiting for an answer";
        return false;
    }
    // Asked in the box even while the window is hidden in the tray: a notification could
    // not be answered.
    const int answer = messages->runBox(tr(kSaveChangesTitle), tr(kSaveChangesText),
                                     QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                     QMessageBox::Save);
    // A failed save is told in the box too: the program stays, and the user must learn why.
    if (answer == QMessageBox::Save)
        return exportConfiguration(true);
    // Discard quits. Cancel stays.
    return answer == QMessageBox::Discard;
}

void ViewModel::resetWorkspace()
{
    // Connections are removed from the manager first and then from the model, so the model never
    // lists a connection the manager lacks.
    protocolManager_->RemoveAllProtocols();
    protocolModel->clear();
}

// ---- tag links editor ----------------------------------------------------------------

QStringList ViewModel::sortedProtocolNames() const
{
    return tagsLinkServices->sortedProtocolNames();
}

QVariantMap ViewModel::protocolLinkSnapshot(const QString &name)
{
    return tagsLinkServices->protocolLinkSnapshot(name);
}

bool ViewModel::applyTagsLinkChanges(const QVariantList &payload)
{
    return tagsLinkServices->applyTagsLinkChanges(payload);
}

template <typename Op>
QVariantMap ViewModel::withController(Op op)
{
    // Each tagsLink* call goes through here. Without a controller, the call answers the
    // unavailable reply and does not reach the controller.
    return tagsLinkController ? op(*tagsLinkController) : linksControllerUnavailable();
}

QVariantMap ViewModel::tagsLinkOpen(const QString &preferred_sender_protocol)
{
    return withController([&](TagsLinkController &c) { return c.open(preferred_sender_protocol); });
}

QVariantMap ViewModel::tagsLinkClose(bool save_changes)
{
    return withController([&](TagsLinkController &c) { return c.close(save_changes); });
}

QVariantMap ViewModel::tagsLinkSelectSenderProtocol(const QString &protocol)
{
    return withController([&](TagsLinkController &c) { return c.selectSenderProtocol(protocol); });
}

QVariantMap ViewModel::tagsLinkSelectSenderTag(const QString &tag)
{
    return withController([&](TagsLinkController &c) { return c.selectSenderTag(tag); });
}

QVariantMap ViewModel::tagsLinkSelectDestinationProtocol(const QString &protocol)
{
    return withController([&](TagsLinkController &c) { return c.selectDestinationProtocol(protocol); });
}

QVariantMap ViewModel::tagsLinkSetDestinationTagFilter(const QString &filter)
{
    return withController([&](TagsLinkController &c) { return c.setDestinationTagFilter(filter); });
}

QVariantMap ViewModel::tagsLinkSelectTagManagementProtocol(const QString &protocol)
{
    return withController([&](TagsLinkController &c) { return c.selectTagManagementProtocol(protocol); });
}

QVariantMap ViewModel::tagsLinkSetLink(const QString &destination_tag, bool linked)
{
    return withController([&](TagsLinkController &c) { return c.setLink(destination_tag, linked); });
}

QVariantMap ViewModel::tagsLinkSetBidirectional(const QString &destination_tag, bool bidirectional)
{
    return withController([&](TagsLinkController &c) { return c.setBidirectional(destination_tag, bidirectional); });
}

QVariantMap ViewModel::tagsLinkAddManagedTag(const QString &tag_name)
{
    return withController([&](TagsLinkController &c) { return c.addManagedTag(tag_name); });
}

QVariantMap ViewModel::tagsLinkRemoveManagedTag(const QString &tag_name)
{
    return withController([&](TagsLinkController &c) { return c.removeManagedTag(tag_name); });
}

QVariantMap ViewModel::tagsLinkOpenTagForm(const QString &protocol, const QString &tag_name)
{
    return withController([&](TagsLinkController &c) { return c.openTagForm(protocol, tag_name); });
}

QVariantMap ViewModel::tagsLinkSubmitTagForm(const QString &protocol, const QString &original_tag,
                                             const QVariantMap &values)
{
    return withController([&](TagsLinkController &c) { return c.submitTagForm(protocol, original_tag, values); });
}

QVariantMap ViewModel::tagsLinkOpenLinkScriptForm(const QString &destination_tag)
{
    return withController([&](TagsLinkController &c) { return c.openLinkScriptForm(destination_tag); });
}

QVariantMap ViewModel::tagsLinkSubmitLinkScriptForm(const QString &destination_tag, const QVariantMap &values)
{
    return withController([&](TagsLinkController &c) { return c.submitLinkScriptForm(destination_tag, values); });
}

QVariantMap ViewModel::tagsLinkSetMqttDashboardEnabled(const QString &protocol, bool enabled)
{
    return withController([&](TagsLinkController &c) { return c.setMqttDashboardEnabled(protocol, enabled); });
}

QVariantMap ViewModel::tagsLinkSaveMqttDashboard()
{
    return withController([](TagsLinkController &c) { return c.saveMqttDashboard(); });
}

QVariantMap ViewModel::tagsLinkState()
{
    return withController([](TagsLinkController &c) { return c.state(); });
}

// ---- link-edit session and tag operations --------------------------------------------

QVariantMap ViewModel::getProtocolLinkEditorData(const QString &sender_protocol, const QString &sender_tag)
{
    return linkEditSession->editorData(sender_protocol, sender_tag);
}

// The sender protocol and tag are ignored; the session starts whatever they are.
bool ViewModel::beginProtocolLinkEditSession(const QString &, const QString &)
{
    return linkEditSession->begin();
}

void ViewModel::cancelProtocolLinkEditSession()
{
    linkEditSession->cancel();
}

bool ViewModel::commitProtocolLinkEditSession()
{
    return linkEditSession->commit();
}

bool ViewModel::stageAddProtocolTag(const QString &protocol_name, const QString &tag_name)
{
    return linkEditSession->stageAddTag(protocol_name, tag_name);
}

bool ViewModel::stageRemoveProtocolTag(const QString &protocol_name, const QString &tag_name)
{
    return linkEditSession->stageRemoveTag(protocol_name, tag_name);
}

bool ViewModel::stageSetProtocolTagLinks(const QString &sender_protocol, const QString &sender_tag,
                                         const QVariantList &links)
{
    return linkEditSession->stageSetTagLinks(sender_protocol, sender_tag, links);
}

void ViewModel::saveProtocolTagLinks(const QString &sender_protocol, const QString &sender_tag,
                                     const QVariantList &links)
{
    // The save goes through the tag operations, which report through the shared message and tag
    // callbacks. The edit session's staged changes take no part in it.
    tagOperations->saveProtocolTagLinks(sender_protocol, sender_tag, links);
}

bool ViewModel::addProtocolTag(const QString &protocol_name, const QString &tag_name)
{
    return tagOperations->addProtocolTag(protocol_name, tag_name);
}

bool ViewModel::removeProtocolTag(const QString &protocol, const QString &tag)
{
    return tagOperations->removeProtocolTag(protocol, tag);
}

QVariantMap ViewModel::getProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name)
{
    return tagOperations->getProtocolTagScriptConfig(protocol_name, tag_name);
}

bool ViewModel::setProtocolTagScriptConfig(const QString &protocol_name, const QString &tag_name,
                                           const QVariantMap &script_config)
{
    return tagOperations->setProtocolTagScriptConfig(protocol_name, tag_name, script_config);
}

// ---- network discovery ---------------------------------------------------------------

void ViewModel::ensureDiscoveryManager()
{
    // Also called once from the constructor, so discovery is ready before the first scan.
    discoveryScan_->ensureDiscoveryManager();
}

QStringList ViewModel::localIpv4Subnets() const
{
    return discoveryScan_->localIpv4Subnets();
}

void ViewModel::startProtocolDiscoveryScan(const QString &scan_mode)
{
    discoveryScan_->startProtocolDiscoveryScan(scan_mode);
}

QStringList ViewModel::getAuthorizedLocalSubnets() const
{
    // Every local IPv4 subnet the scan controller reports counts as authorised.
    return localIpv4Subnets();
}

void ViewModel::cancelProtocolDiscoveryScan()
{
    discoveryScan_->cancelProtocolDiscoveryScan();
}

bool ViewModel::isProtocolDiscoveryRunning() const
{
    return discoveryScan_->isProtocolDiscoveryRunning();
}

QVariantMap ViewModel::getLastProtocolDiscoveryDiagnostics() const
{
    return discoveryScan_->lastDiagnostics();
}

QVariantMap ViewModel::saveProtocolDiscoverySelections(const QVariantList &selections)
{
    // Each selection becomes a connection through addNewProtocol, as set in the constructor.
    return discoverySelections_->saveProtocolDiscoverySelections(selections);
}

// ---- MQTT dashboard ------------------------------------------------------------------

QVariantMap ViewModel::saveMqttDashboard(const QString &protocol_name)
{
    // The same save that the links editor reaches through its dashboard functions; its end is
    // signalled through mqttDashboardSaveFinished.
    return dashboardSave_->saveMqttDashboard(protocol_name);
}

bool ViewModel::isMqttDashboardSaving() const
{
    return dashboardSave_->isMqttDashboardSaving();
}

// ---- AI report configurations --------------------------------------------------------

bool ViewModel::isProtocolAiReportEnabled(const QString &protocol_name) const
{
    // Answered by the report store that was made over the manager in the constructor.
    return reportConfigs->isProtocolAiReportEnabled(protocol_name);
}

QVariantMap ViewModel::getProtocolReportConfig(const QString &protocol_name) const
{
    return reportConfigs->getProtocolReportConfig(protocol_name);
}

QVariantMap ViewModel::saveProtocolReportConfig(const QString &protocol_name, const QVariantMap &config)
{
    return reportConfigs->saveProtocolReportConfig(protocol_name, config);
}

QVariantMap ViewModel::deleteProtocolReportConfig(const QString &protocol_name, const QString &report_name)
{
    return reportConfigs->deleteProtocolReportConfig(protocol_name, report_name);
}

QString ViewModel::unsavedReportsQuestion(const QStringList &report_names) const
{
    // The title and question texts for unsaved reports are composed from the report names by
    // ReportDialogTexts.
    return ReportDialogTexts::unsavedQuestion(report_names);
}

QString ViewModel::unsavedReportsTitle(const QStringList &report_names) const
{
    return ReportDialogTexts::unsavedTitle(report_names);
}

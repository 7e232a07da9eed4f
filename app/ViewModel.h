// The one object behind the Qt Quick interface (context property "manager"). It owns the
// protocol manager, relays its status changes and user messages, carries the tray icon
// and its menu, tracks whether the window is hidden and offers the operations the pages
// call: connecting and disconnecting everything, the user messages, the configuration
// file commands.
// Thread: lives on the GUI thread; every operation is called there. Some operations
// block that thread on connection futures (the failure message, the import's tag refresh,
// the export, the workspace reset); the modal message box nests an event loop.
#pragma once

#include <QJsonObject>
#include <QMessageBox>
#include <QObject>
#include <QVariantMap>
#include <QWindow>
#include <functional>
#include <memory>

#include "ProtocolData.h"
#include "UserPrompts.h"

class ProtocolManager;
class ProtocolModel;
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
    void resetWorkspace();

    // A variant holding an empty text (not a null variant).
    static QVariant emptyStringVariant();

Q_SIGNALS:
    void restoreWindow();
    void maximizeWindow();
    void minimizeWindow();
    void quitApp();

private Q_SLOTS:
    void ProtocolConnectionStatus(const QString &name, const QString &status, bool user_requested);
    int ShowCustomMessage(const QString &title, const QString &msg,
                          QMessageBox::StandardButtons standard_btn = QMessageBox::Ok,
                          QMessageBox::StandardButton default_btn = QMessageBox::Ok);
    void ShowCustomMessageNoBtns(const QString &title, const QString &msg);

public:
    Q_INVOKABLE bool exportConfig();
    Q_INVOKABLE void importConfig();
    Q_INVOKABLE void disconnectAllProtocols();
    Q_INVOKABLE void connectAllProtocols();
    Q_INVOKABLE void visibilityChanged(QWindow::Visibility visibility);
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
    // The connection's "LastConnectionError", trimmed; waits for the connection's data.
    QString lastConnectionError(const QString &name) const;
    // Creates the connections of a configuration object; members that produced no
    // connection are logged and left out of the result.
    QVariantMap importConfigObject(const QJsonObject &config);
    void refreshModelTags();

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
    bool windowHidden = false;
    bool messageBoxOpen = false;
};

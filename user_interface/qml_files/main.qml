import QtQuick
import QtQuick.Controls
import QtQuick.Window

// The application window. Closing it only hides it: the connections keep running and
// the tray icon brings it back or quits.
ApplicationWindow {
    id: window

    property bool isRendered: false

    width: Screen.desktopAvailableWidth
    height: Screen.desktopAvailableHeight
    minimumWidth: 600
    minimumHeight: 600
    color: "black"
    visible: true

    LoggingCategory {
        id: uiLog
        name: "quenderfall.ui"
        defaultLogLevel: LoggingCategory.Info
    }

    MainPage {
        objectName: "mainPage"
        anchors.centerIn: parent
        width: parent.width
        height: parent.height
    }

    onClosing: (close) => {
        close.accepted = false
        window.visibility = Window.Hidden
    }

    onVisibilityChanged: (visibility) => manager.visibilityChanged(visibility)

    onFrameSwapped: {
        if (!isRendered) {
            isRendered = true
            console.info(uiLog, "Main window shown")
        }
    }

    onWindowStateChanged: (windowState) => {
        if (windowState !== Qt.WindowNoState)
            return
        if (isRendered) {
            window.width = window.minimumWidth
            window.height = window.minimumHeight
        } else {
            window.visibility = Window.Maximized
        }
    }

    Connections {
        target: manager
        function onRestoreWindow() { window.visibility = Window.Windowed }
        function onMaximizeWindow() { window.visibility = Window.Maximized }
        function onMinimizeWindow() { window.visibility = Window.Hidden }
        function onQuitApp() { Qt.quit() }
    }
}

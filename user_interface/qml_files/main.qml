import QtQuick
import QtQuick.Controls
import QtQuick.Window

// The application window. Closing it only hides it while a system tray shows the icon:
// the connections keep running and the tray icon brings it back or quits.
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

    // Hidden, the window comes back only through the tray icon's menu. Without a tray it
    // would be out of reach while the program keeps running (and holding its ports), so the
    // view model asks first: the close quits or only minimises the window, or leaves it be.
    onClosing: (close) => {
        close.accepted = false
        const action = manager.windowCloseAction()
        if (action === "hide")
            window.visibility = Window.Hidden
        else if (action === "minimise")
            window.visibility = Window.Minimized
        else if (action === "quit")
            Qt.quit()
    }

    onVisibilityChanged: (visibility) => manager.visibilityChanged(visibility)

    onFrameSwapped: {
        if (!isRendered) {
            isRendered = true
            console.info(uiLog, "Main window shown")
        }
    }

    // The window state last told.
    property int lastWindowState: Qt.WindowNoState

    // Leaving the maximised (or full screen) state for the normal one takes the window down to
    // its smallest size. The same state told again (the window manager does so when the window
    // is shown), the way back from minimised and a change while hidden leave the size alone.
    onWindowStateChanged: (windowState) => {
        const before = lastWindowState
        lastWindowState = windowState
        if (windowState !== Qt.WindowNoState)
            return
        if (isRendered) {
            if (!window.visible || (before !== Qt.WindowMaximized && before !== Qt.WindowFullScreen))
                return
            window.width = window.minimumWidth
            window.height = window.minimumHeight
        } else {
            window.visibility = Window.Maximized
        }
    }

    Connections {
        target: manager
        function onRestoreWindow() {
            manager.restoringWindow(window)
            window.visibility = Window.Windowed
        }
        function onMaximizeWindow() { window.visibility = Window.Maximized }
        function onMinimizeWindow() { window.visibility = Window.Hidden }
        // Emitted once the view model's save question allowed it.
        function onQuitApp() { Qt.quit() }
    }
}

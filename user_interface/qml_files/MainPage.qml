import QtQuick
import QtQuick.Controls
import QtQuick.Window

// The window's page: one round icon per connection with its name and status dot, and the
// buttons for the workspace commands.
Rectangle {
    id: page

    property bool has_protocol_connection: protocolModel.count > 0
    property bool remove_animation_running: false
    property string remove_protocol_name: ""

    // The wizard and the tag links dialog are created on first use.
    property var protocolWizard: null
    property var tagLinksDialog: null

    color: "black"

    component IconButton: Rectangle {
        id: button

        property url source
        // The action's name, shown while the pointer rests on the button.
        property string tip
        signal clicked()

        width: 40
        height: 40
        radius: 20
        color: "white"

        Image {
            anchors.fill: parent
            source: button.source
            sourceSize: Qt.size(80, 80)
            fillMode: Image.PreserveAspectFit
            smooth: true
            asynchronous: true
        }

        MouseArea {
            id: buttonArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }

        ToolTip.visible: buttonArea.containsMouse && button.tip.length > 0
        ToolTip.delay: 500
        ToolTip.text: button.tip
    }

    function endRemovalMode() {
        remove_animation_running = false
    }

    function askRemoval(name) {
        remove_protocol_name = name
        if (manager.askConfirmation(qsTr("Warning"), qsTr("Are you sure you want to delete this protocol?")))
            manager.removeProtocolConnection(remove_protocol_name)
        remove_animation_running = false
        remove_protocol_name = ""
    }

    function showLogs() {
        const result = manager.consultLogs()
        if (result === "__CANCELED__" || result === "__OPENED_FOLDER__")
            return
        if (result === "__REAL_TIME__")
            logsWindow.startRealtime()
        else
            logsWindow.setLogs(result === "" ? qsTr("Nenhum log encontrado no período.") : result)
    }

    function createEmbedded(document, properties) {
        const component = Qt.createComponent(document)
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return null
        }
        return component.createObject(page, properties)
    }

    function wizard() {
        if (!protocolWizard) {
            const width = () => Math.min(page.width * 0.8, 700)
            const height = () => Math.min(page.height * 0.8, 520)
            protocolWizard = createEmbedded("CreateProtocolWizard.qml", {
                width: Qt.binding(width),
                height: Qt.binding(height),
                x: Qt.binding(() => (page.width - width()) / 2),
                y: Qt.binding(() => (page.height - height()) / 2)
            })
        }
        return protocolWizard
    }

    function linksDialog() {
        if (!tagLinksDialog) {
            const width = () => Math.max(560, Math.min(page.width * 0.92, 860))
            const height = () => Math.max(460, Math.min(page.height * 0.9, 560))
            tagLinksDialog = createEmbedded("TagLinksDialog.qml", {
                width: Qt.binding(width),
                height: Qt.binding(height),
                x: Qt.binding(() => (page.width - width()) / 2),
                y: Qt.binding(() => (page.height - height()) / 2)
            })
        }
        return tagLinksDialog
    }

    Connections {
        target: manager
        ignoreUnknownSignals: true
        function onProtocolFormDataReady(protocol_name, protocol_type, values) {
            const dialog = page.wizard()
            if (dialog)
                dialog.openForEdit(protocol_name, protocol_type, values)
        }
    }

    Label {
        objectName: "emptyHint"
        anchors.centerIn: parent
        visible: !page.has_protocol_connection
        text: qsTr("No protocol connection, please create a new one")
        color: "white"
    }

    GridView {
        id: connectionGrid
        objectName: "connectionGrid"
        anchors {
            top: parent.top
            left: parent.left
            // Stops before the button columns, so that no cell lies under a button.
            right: addButton.left
            bottom: addButton.top
            margins: 10
        }
        cellWidth: 100
        // The icon, then two lines of the name: a long name's second line stays in its own
        // cell, clear of the next row's icon.
        cellHeight: 81 + Math.ceil(2 * nameMetrics.lineSpacing) + 4
        clip: true
        model: protocolModel

        FontMetrics {
            id: nameMetrics
            font.pixelSize: 10
        }

        delegate: Rectangle {
            id: cell

            required property string name
            required property string type
            required property string img
            required property string protocolStatus

            width: connectionGrid.cellWidth
            height: connectionGrid.cellHeight
            color: page.color

            SequentialAnimation on rotation {
                running: page.remove_animation_running
                loops: Animation.Infinite
                NumberAnimation { to: 5; duration: 100; easing.type: Easing.InOutQuad }
                NumberAnimation { to: -5; duration: 200; easing.type: Easing.InOutQuad }
                NumberAnimation { to: 0; duration: 100; easing.type: Easing.InOutQuad }
                onStopped: cell.rotation = 0
            }

            Rectangle {
                id: circle
                objectName: "iconCircle"
                width: 80
                height: 80
                radius: 40
                anchors.horizontalCenter: parent.horizontalCenter
                color: "white"

                // Square of the circle's inscribed size: the icon never leaves the circle.
                Image {
                    anchors.centerIn: parent
                    width: parent.width * Math.SQRT1_2
                    height: width
                    source: cell.img
                    sourceSize: Qt.size(128, 128)
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    asynchronous: true
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        if (page.remove_animation_running)
                            page.askRemoval(cell.name)
                        else
                            manager.requestProtocolFormData(cell.name)
                    }
                }
            }

            Rectangle {
                id: statusDot
                objectName: "statusDot"
                width: 10
                height: 10
                radius: 5
                x: 4
                y: circle.height + 4
                color: cell.protocolStatus === "Connected" ? "green"
                     : cell.protocolStatus === "Error" ? "#f5a623" : "red"

                MouseArea {
                    id: dotArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: manager.clickProtocolStatus(cell.name)
                }

                ToolTip.visible: dotArea.containsMouse
                ToolTip.text: cell.protocolStatus
            }

            Text {
                id: nameText
                objectName: "nameText"
                anchors {
                    left: statusDot.right
                    leftMargin: 4
                    right: parent.right
                    top: circle.bottom
                    topMargin: 1
                }
                text: cell.name
                color: "white"
                font: nameMetrics.font
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight

                MouseArea {
                    id: nameArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: manager.clickProtocolStatus(cell.name)
                }

                ToolTip.visible: nameArea.containsMouse && nameText.truncated
                ToolTip.text: cell.name
            }
        }
    }

    // Bottom-right column, stacked upwards.
    IconButton {
        id: addButton
        objectName: "addButton"
        tip: qsTr("Add connection")
        anchors { right: parent.right; rightMargin: 10; bottom: parent.bottom; bottomMargin: 10 }
        source: "qrc:/images/images/add.png"
        onClicked: {
            page.endRemovalMode()
            const dialog = page.wizard()
            if (dialog)
                dialog.open()
        }
    }

    IconButton {
        id: removeButton
        objectName: "removeButton"
        tip: qsTr("Remove connections")
        anchors { right: parent.right; rightMargin: 10; bottom: addButton.top; bottomMargin: 10 }
        visible: page.has_protocol_connection
        source: "qrc:/images/images/delete.png"
        onClicked: page.remove_animation_running = true
    }

    IconButton {
        id: importButton
        objectName: "importButton"
        tip: qsTr("Import configuration from a file")
        anchors {
            right: parent.right
            rightMargin: 10
            bottom: removeButton.visible ? removeButton.top : addButton.top
            bottomMargin: 10
        }
        source: "qrc:/images/images/import.png"
        onClicked: {
            page.endRemovalMode()
            manager.importConfig()
        }
    }

    IconButton {
        id: exportButton
        objectName: "exportButton"
        tip: qsTr("Export configuration to a file")
        anchors { right: parent.right; rightMargin: 10; bottom: importButton.top; bottomMargin: 10 }
        visible: page.has_protocol_connection
        source: "qrc:/images/images/export.png"
        onClicked: {
            page.endRemovalMode()
            manager.exportConfig()
        }
    }

    IconButton {
        id: linksButton
        objectName: "linksButton"
        tip: qsTr("Manage tag links")
        anchors { right: parent.right; rightMargin: 10; bottom: exportButton.top; bottomMargin: 10 }
        visible: page.has_protocol_connection
        source: "qrc:/images/images/link.png"
        onClicked: {
            page.endRemovalMode()
            const dialog = page.linksDialog()
            if (dialog)
                dialog.openForProtocol()
        }
    }

    // Top-right column, stacked downwards; these leave the removal mode as it is.
    IconButton {
        id: startButton
        objectName: "startButton"
        tip: qsTr("Start all connections")
        anchors { right: parent.right; rightMargin: 10; top: parent.top; topMargin: 10 }
        visible: page.has_protocol_connection
        source: "qrc:/images/images/play-button.png"
        onClicked: manager.connectAllProtocols()
    }

    IconButton {
        id: stopButton
        objectName: "stopButton"
        tip: qsTr("Stop all connections")
        anchors { right: parent.right; rightMargin: 10; top: startButton.bottom; topMargin: 10 }
        visible: page.has_protocol_connection
        source: "qrc:/images/images/stop-button.png"
        onClicked: manager.disconnectAllProtocols()
    }

    IconButton {
        id: logsButton
        objectName: "logsButton"
        tip: qsTr("Consult logs")
        anchors { right: parent.right; rightMargin: 10; top: stopButton.bottom; topMargin: 10 }
        visible: page.has_protocol_connection
        source: "qrc:/images/images/logs.png"
        onClicked: page.showLogs()
    }

    LogsWindow {
        id: logsWindow
        objectName: "logsWindow"
        hostWindow: page.Window.window
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Creates a connection in three steps (family, type, settings form) or edits one directly
// on its form.
Popup {
    id: wizard

    property string step: "type"
    property string selected_connection_type: ""
    property string selected_protocol_type: ""
    property bool editMode: false
    property string editProtocolName: ""
    property var editInitialValues: ({})
    property var tagLinksDialog: null
    // The name a save was sent for; the wizard closes when the view model accepts it and
    // stays open with the entered values after a refusal.
    property string pendingSaveName: ""
    property bool savePending: false

    // Network scan of the type step and its results.
    property bool discoveryRunning: false
    property int discoveryPercent: 0
    property string discoveryPhrase: qsTr("Warming up scanners...")
    property string discoveryMode: "standard"
    property var discoveryResults: []
    property var discoverySelected: ({})
    property var discoveryNames: ({})
    property var discoveryDiagnostics: ({})

    readonly property var connectionFamilies: [
        { name: "Industrial", image: "qrc:/images/images/industrial_protocols.png",
          caption: qsTr("Industrial protocols") },
        { name: "Iot", image: "qrc:/images/images/iot_protocols.png",
          caption: qsTr("Internet of Things protocols") }
    ]

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    background: Item {}

    function open() {
        editMode = false
        editProtocolName = ""
        editInitialValues = ({})
        step = "type"
        selected_connection_type = ""
        selected_protocol_type = ""
        resetDiscovery()
        visible = true
    }

    function openForEdit(protocolName, protocolType, values) {
        editMode = true
        editProtocolName = protocolName || ""
        editInitialValues = values || ({})
        selected_connection_type = ""
        selected_protocol_type = protocolType || ""
        step = "form"
        visible = true
    }

    function close() {
        savePending = false
        visible = false
    }

    // Closing the wizard in any way (Escape included) stops a running scan.
    onClosed: {
        if (discoveryRunning)
            manager.cancelProtocolDiscoveryScan()
    }

    function resetDiscovery() {
        discoveryRunning = manager.isProtocolDiscoveryRunning()
        discoveryPercent = 0
        discoveryPhrase = qsTr("Warming up scanners...")
        discoveryMode = "standard"
        discoveryResults = []
        discoverySelected = ({})
        discoveryNames = ({})
        discoveryDiagnostics = ({})
    }

    function startDiscovery() {
        discoveryResults = []
        discoverySelected = ({})
        discoveryNames = ({})
        discoveryPercent = 0
        discoveryPhrase = qsTr("Packing the explorer backpack...")
        manager.startProtocolDiscoveryScan(discoveryMode)
    }

    function supportedRows() {
        return discoveryResults.filter(row => row.supported === true)
    }

    function selectedRows() {
        return supportedRows().filter(row => discoverySelected[row.id] === true)
    }

    function nameOf(row) {
        return (discoveryNames[row.id] || "").trim()
    }

    function allSupportedSelected() {
        const rows = supportedRows()
        return rows.length > 0 && rows.every(row => discoverySelected[row.id] === true)
    }

    function setSelected(id, selected) {
        const copy = Object.assign({}, discoverySelected)
        copy[id] = selected
        discoverySelected = copy
    }

    function setName(id, name) {
        const copy = Object.assign({}, discoveryNames)
        copy[id] = name
        discoveryNames = copy
    }

    function toggleSelectAll() {
        const select = !allSupportedSelected()
        const copy = {}
        for (const row of supportedRows())
            copy[row.id] = select
        discoverySelected = copy
    }

    function saveDiscoverySelections() {
        const rows = selectedRows()
        if (rows.length === 0) {
            manager.showMessage(qsTr("Discovery"), qsTr("Select at least one supported entry."))
            return
        }
        if (rows.some(row => nameOf(row).length === 0)) {
            manager.showMessage(qsTr("Discovery"), qsTr("All selected entries need a protocol name."))
            return
        }
        const selections = rows.map(row => Object.assign({}, row, { suggestedName: nameOf(row) }))
        const answer = manager.saveProtocolDiscoverySelections(selections)
        manager.showMessage(qsTr("Discovery"),
                            qsTr("Created %1 protocol(s). Skipped %2.").arg(answer.created).arg(answer.skipped))
        discoveryResultsPopup.close()
        wizard.close()
    }

    Connections {
        target: manager

        function onProtocolSaveFinished(name, accepted) {
            if (!wizard.savePending || name !== wizard.pendingSaveName)
                return
            wizard.savePending = false
            if (accepted)
                wizard.close()
        }
        function onProtocolDiscoveryRunningChanged(running) {
            wizard.discoveryRunning = running
            if (!running && wizard.discoveryPercent < 100)
                wizard.discoveryPercent = 100
        }
        function onProtocolDiscoveryProgressChanged(percent, phrase) {
            wizard.discoveryPercent = percent
            wizard.discoveryPhrase = phrase
        }
        function onProtocolDiscoveryResultsReady(results) {
            wizard.discoveryResults = results
            wizard.discoverySelected = ({})
            wizard.discoveryNames = ({})
            wizard.discoveryDiagnostics = manager.getLastProtocolDiscoveryDiagnostics()
            discoveryResultsPopup.open()
        }
        function onProtocolDiscoveryError(message) {
            if (message !== "Discovery cancelled")
                manager.showMessage(qsTr("Discovery"), message)
        }
    }

    function openLinks() {
        if (!editMode || editProtocolName.length === 0)
            return
        if (!tagLinksDialog) {
            const component = Qt.createComponent("TagLinksDialog.qml")
            if (component.status !== Component.Ready) {
                console.warn(component.errorString())
                return
            }
            const host = wizard.parent
            const width = () => Math.max(560, Math.min(host.width * 0.92, 860))
            const height = () => Math.max(460, Math.min(host.height * 0.9, 560))
            tagLinksDialog = component.createObject(host, {
                width: Qt.binding(width),
                height: Qt.binding(height),
                x: Qt.binding(() => (host.width - width()) / 2),
                y: Qt.binding(() => (host.height - height()) / 2)
            })
        }
        if (tagLinksDialog)
            tagLinksDialog.openForProtocol(editProtocolName)
    }

    contentItem: Rectangle {
        color: "#1b1b1b"
        border.color: "#3a3a3a"
        radius: 10

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10

            Label {
                objectName: "wizardTitle"
                Layout.fillWidth: true
                text: wizard.step === "type" ? qsTr("Select Connection Type")
                    : wizard.step === "protocol" ? qsTr("Select Protocol")
                    : wizard.editMode ? qsTr("Edit Protocol Configuration: %1").arg(wizard.selected_protocol_type)
                                      : qsTr("Protocol Configuration: %1").arg(wizard.selected_protocol_type)
                // A long type name makes the title smaller rather than cut.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
                color: "white"
                font.pixelSize: 18
                font.bold: true
            }

            Loader {
                objectName: "stepLoader"
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: wizard.step === "type" ? typeStep
                               : wizard.step === "protocol" ? protocolStep : formStep
            }

            RowLayout {
                visible: wizard.step !== "form" && !wizard.editMode
                Layout.alignment: Qt.AlignRight
                spacing: 8

                Button {
                    objectName: "wizardBackButton"
                    text: qsTr("Back")
                    enabled: wizard.step === "protocol" && !wizard.discoveryRunning
                    onClicked: wizard.step = "type"
                }

                Button {
                    objectName: "wizardCancelButton"
                    text: qsTr("Cancel")
                    enabled: !wizard.discoveryRunning
                    onClicked: wizard.close()
                }
            }
        }
    }

    Component {
        id: typeStep

        ColumnLayout {
            spacing: 16

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: familyCards.implicitHeight

                RowLayout {
                    id: familyCards
                    anchors.centerIn: parent
                    spacing: 20
                    enabled: !wizard.discoveryRunning
                    opacity: wizard.discoveryRunning ? 0.35 : 1

                    Repeater {
                        model: wizard.connectionFamilies

                        delegate: Rectangle {
                            required property var modelData

                            objectName: "family_" + modelData.name
                            implicitWidth: 200
                            implicitHeight: 200
                            radius: 10
                            color: wizard.selected_connection_type === modelData.name ? "#3d3d3d" : "#262626"
                            border.color: "#3a3a3a"

                            Rectangle {
                                id: familyPicture
                                anchors.horizontalCenter: parent.horizontalCenter
                                y: 20
                                width: 120
                                height: 120
                                radius: 16
                                color: "white"

                                Image {
                                    anchors.fill: parent
                                    anchors.margins: 6
                                    source: modelData.image
                                    sourceSize: Qt.size(240, 240)
                                    fillMode: Image.PreserveAspectFit
                                    smooth: true
                                }
                            }

                            Label {
                                anchors.top: familyPicture.bottom
                                anchors.topMargin: 14
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: parent.width - 16
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                text: modelData.caption
                                color: "white"
                            }

                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: {
                                    wizard.selected_connection_type = modelData.name
                                    wizard.step = "protocol"
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "discoveryOverlay"
                    anchors.fill: parent
                    visible: wizard.discoveryRunning
                    color: "#cc000000"
                    radius: 10

                    ColumnLayout {
                        anchors.centerIn: parent
                        width: Math.min(parent.width - 24, 360)
                        spacing: 8

                        BusyIndicator {
                            objectName: "discoveryBusy"
                            Layout.alignment: Qt.AlignHCenter
                            running: wizard.discoveryRunning
                            // Drawn in the overlay's text colour, so that it shows on the dark overlay.
                            palette.text: "white"
                        }
                        Label {
                            objectName: "discoveryPhrase"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: wizard.discoveryPhrase
                            color: "white"
                        }
                        Label {
                            objectName: "discoveryPercent"
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("%1% complete").arg(wizard.discoveryPercent)
                            color: "#c8c8c8"
                        }
                        Button {
                            objectName: "discoveryCancelButton"
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("Cancel Scan")
                            onClicked: manager.cancelProtocolDiscoveryScan()
                        }
                    }
                }
            }

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8

                Button {
                    objectName: "discoveryScanButton"
                    text: qsTr("Scan Local Network for Protocols")
                    enabled: !wizard.discoveryRunning
                    onClicked: wizard.startDiscovery()
                }
                Label {
                    text: qsTr("Mode")
                    color: "white"
                }
                NameComboBox {
                    objectName: "discoveryModeBox"
                    model: ["safe", "standard", "deep"]
                    enabled: !wizard.discoveryRunning
                    currentIndex: Math.max(0, model.indexOf(wizard.discoveryMode))
                    onActivated: index => wizard.discoveryMode = model[index]
                }
            }
        }
    }

    Popup {
        id: discoveryResultsPopup
        objectName: "discoveryResultsPopup"

        parent: Overlay.overlay
        width: parent ? Math.min(parent.width - 40, 760) : 600
        height: parent ? Math.min(parent.height - 40, 580) : 500
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        padding: 0
        background: Rectangle {
            color: "#1b1b1b"
            border.color: "#3a3a3a"
            radius: 10
        }

        readonly property var diagnostics: wizard.discoveryDiagnostics || ({})
        readonly property bool canSave: wizard.discoveryResults.length > 0
            && !wizard.selectedRows().some(row => wizard.nameOf(row).length === 0)

        contentItem: ColumnLayout {
            spacing: 10

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.leftMargin: 12
                text: qsTr("Discovery Results")
                color: "white"
                font.pixelSize: 18
                font.bold: true
            }

            Label {
                objectName: "discoveryNoResults"
                visible: wizard.discoveryResults.length === 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 12
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                text: qsTr("No compatible protocol endpoints were found.")
                color: "#c8c8c8"
            }

            ListView {
                objectName: "discoveryResultList"
                visible: wizard.discoveryResults.length > 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                clip: true
                spacing: 8
                model: wizard.discoveryResults
                ScrollBar.vertical: ScrollBar {}

                delegate: Rectangle {
                    required property var modelData

                    objectName: "discoveryRow_" + modelData.id
                    width: ListView.view.width
                    implicitHeight: rowColumn.implicitHeight + 16
                    radius: 8
                    color: "#262626"
                    border.color: "#3a3a3a"

                    ColumnLayout {
                        id: rowColumn
                        anchors.fill: parent
                        anchors.margins: 8
                        spacing: 4

                        RowLayout {
                            Layout.fillWidth: true
                            CheckBox {
                                id: discoveryRowCheck
                                objectName: "discoveryRowCheck"
                                background: FocusRing { control: discoveryRowCheck }
                                enabled: modelData.supported === true
                                checked: wizard.discoverySelected[modelData.id] === true
                                onToggled: wizard.setSelected(modelData.id, checked)
                            }
                            Label {
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                text: modelData.ipAddress + ":" + modelData.port + " \u2022 " + modelData.protocolName
                                color: "white"
                                font.bold: true
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: modelData.supported === true
                                  ? qsTr("Will create %1").arg(modelData.protocolType)
                                  : qsTr("Detected %1, but there is no connection type to create for this service.")
                                        .arg(modelData.protocolName)
                            color: modelData.supported === true ? "#9fd69f" : "#f0b35a"
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: text.length > 0
                            wrapMode: Text.Wrap
                            text: modelData.details || ""
                            color: "#a0a0a0"
                            font.pixelSize: 11
                        }
                        TextField {
                            objectName: "discoveryRowName"
                            Layout.fillWidth: true
                            enabled: modelData.supported === true
                            placeholderText: qsTr("Protocol name (required when selected)")
                            text: wizard.discoveryNames[modelData.id] || ""
                            onTextEdited: wizard.setName(modelData.id, text)
                        }
                    }
                }
            }

            Label {
                objectName: "discoverySummary"
                visible: Number(discoveryResultsPopup.diagnostics.subnetsCount || 0) !== 0
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                wrapMode: Text.Wrap
                color: "#a0a0a0"
                font.pixelSize: 11
                text: {
                    const d = discoveryResultsPopup.diagnostics
                    return qsTr("Scanned %1 subnet(s) (%2 mode, timeout %3 ms). Found %4 device(s), %5 service(s), in %6 ms.")
                               .arg(d.subnetsCount).arg(d.scanMode).arg(d.timeoutMs)
                               .arg(d.devicesFound).arg(d.servicesFound).arg(d.durationMs)
                           + qsTr(" Candidate hosts: %1. Target ports: %2.").arg(d.candidateHosts).arg(d.targetPorts)
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 8

                Button {
                    objectName: "discoverySelectAllButton"
                    visible: wizard.supportedRows().length > 0
                    text: wizard.allSupportedSelected() ? qsTr("Clear Selection") : qsTr("Select All")
                    onClicked: wizard.toggleSelectAll()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "discoverySaveButton"
                    text: qsTr("Save Selected")
                    enabled: discoveryResultsPopup.canSave
                    onClicked: wizard.saveDiscoverySelections()
                }
                Button {
                    objectName: "discoveryCloseButton"
                    text: qsTr("Close")
                    onClicked: discoveryResultsPopup.close()
                }
            }
        }
    }

    Component {
        id: protocolStep

        GridView {
            clip: true
            cellWidth: 110
            cellHeight: 120
            model: manager.getProtocolsForConnectionType(wizard.selected_connection_type)

            delegate: Rectangle {
                required property string modelData

                objectName: "protocol_" + modelData
                width: 100
                height: 110
                radius: 8
                color: wizard.selected_protocol_type === modelData ? "#3d3d3d" : "transparent"

                Rectangle {
                    id: typeCircle
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 6
                    width: 72
                    height: 72
                    radius: 36
                    color: "white"

                    Image {
                        anchors.centerIn: parent
                        width: parent.width * Math.SQRT1_2
                        height: width
                        source: manager.getIconForProtocol(modelData)
                        sourceSize: Qt.size(128, 128)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                    }
                }

                Label {
                    objectName: "protocolLabel"
                    anchors.top: typeCircle.bottom
                    anchors.topMargin: 4
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 4
                    horizontalAlignment: Text.AlignHCenter
                    // Type names are one long word: broken after an underscore where needed.
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    maximumLineCount: 2
                    font.pixelSize: 10
                    text: modelData.replace(/_/g, "_\u200b")
                    color: "white"
                }

                MouseArea {
                    id: typeArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        wizard.selected_protocol_type = modelData
                        wizard.step = "form"
                    }
                }
                ToolTip.visible: typeArea.containsMouse
                ToolTip.delay: 500
                ToolTip.text: modelData
            }
        }
    }

    Component {
        id: formStep

        ProtocolConfigForm {
            objectName: "protocolConfigForm"
            protocolType: wizard.selected_protocol_type
            goBackEnabled: !wizard.editMode
            linksEnabled: wizard.editMode
            existingProtocolName: wizard.editMode ? wizard.editProtocolName : ""
            initialValues: wizard.editInitialValues

            onSaveRequested: (protocolType, values) => {
                wizard.pendingSaveName = wizard.editMode ? wizard.editProtocolName
                                                         : (values.name === undefined ? "" : String(values.name))
                wizard.savePending = true
                if (wizard.editMode)
                    manager.updateProtocol(wizard.editProtocolName, protocolType, values)
                else
                    manager.addNewProtocol(protocolType, values)
            }
            onCancelRequested: wizard.close()
            onBackRequested: {
                if (!wizard.editMode)
                    wizard.step = "protocol"
            }
            onLinksRequested: wizard.openLinks()
        }
    }
}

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
        visible = false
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
                text: wizard.step === "type" ? qsTr("Select Connection Type")
                    : wizard.step === "protocol" ? qsTr("Select Protocol")
                    : wizard.editMode ? qsTr("Edit Protocol Configuration") : qsTr("Protocol Configuration")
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
                    enabled: wizard.step === "protocol"
                    onClicked: wizard.step = "type"
                }

                Button {
                    objectName: "wizardCancelButton"
                    text: qsTr("Cancel")
                    onClicked: wizard.close()
                }
            }
        }
    }

    Component {
        id: typeStep

        Item {
            RowLayout {
                anchors.centerIn: parent
                spacing: 20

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
                    anchors.top: typeCircle.bottom
                    anchors.topMargin: 6
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 4
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    font.pixelSize: 10
                    text: modelData
                    color: "white"
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        wizard.selected_protocol_type = modelData
                        wizard.step = "form"
                    }
                }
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
                if (wizard.editMode)
                    manager.updateProtocol(wizard.editProtocolName, protocolType, values)
                else
                    manager.addNewProtocol(protocolType, values)
                wizard.close()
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

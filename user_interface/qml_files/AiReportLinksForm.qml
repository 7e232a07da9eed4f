import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The detail form of one AI report. Shows the fields it is given and reports every user
// change through its signals; the report dialog holds the state.
// The body is a Flickable, as in the connection form: the mouse wheel scrolls it wherever
// the pointer is, and a field reached with the keyboard scrolls into view.
Item {
    id: form
    objectName: "aiReportLinksForm"

    property string reportName: ""
    property string frequency: "Daily"
    property string customDays: "1"
    property int pastDataDays: 30
    property string recipientEmails: ""
    property bool isolationForestEnabled: false
    property string promptExtra: ""
    property string emailMessageExtra: ""
    property string reportLanguage: "English"
    property var tagRows: []
    property var frequencyOptions: ["Daily", "Weekly", "Monthly", "Custom"]
    property var languageOptions: ["English", "Portuguese", "Spanish"]

    signal reportNameEdited(string value)
    signal tagEnabledEdited(int index, bool enabled)
    signal tagObservationEdited(int index, string value)
    signal frequencyEdited(string value)
    signal customDaysEdited(string value)
    signal pastDataDaysEdited(int value)
    signal isolationForestEnabledEdited(bool enabled)
    signal promptExtraEdited(string value)
    signal emailMessageExtraEdited(string value)
    signal reportLanguageEdited(string value)
    signal recipientEmailsEdited(string value)

    clip: true
    // Each report's form opens at its top.
    onVisibleChanged: if (visible) body.contentY = 0

    // Scrolls the body so that the whole block holding item shows.
    function reveal(item) {
        let block = item
        while (block && block.parent !== fieldColumn)
            block = block.parent
        if (!block)
            return
        const top = block.y
        const bottom = block.y + block.height
        if (top < body.contentY)
            body.contentY = top
        else if (bottom > body.contentY + body.height)
            body.contentY = Math.min(bottom - body.height, Math.max(0, body.contentHeight - body.height))
    }

    Connections {
        target: form.Window.window
        function onActiveFocusItemChanged() {
            if (form.visible && form.Window.activeFocusItem)
                form.reveal(form.Window.activeFocusItem)
        }
    }

    component Box: Rectangle {
        default property alias content: column.data
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 16
        color: "#2b2b2b"
        border.color: "#444"
        radius: 4
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 8
            spacing: 6
        }
    }
    component Caption: Label { color: "#cccccc" }
    component Area: TextArea {
        Layout.fillWidth: true
        wrapMode: TextEdit.Wrap
        background: Rectangle { color: "white"; border.color: "#888888"; radius: 2 }
    }

    Flickable {
        id: body
        objectName: "reportFormBody"
        readonly property bool scrolls: contentHeight > height
        anchors.fill: parent
        contentWidth: width
        contentHeight: fieldColumn.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            objectName: "reportFormScrollBar"
            policy: body.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: fieldColumn
            // Leaves room for the scroll bar so that no field runs under it.
            width: body.width - (body.scrolls ? body.ScrollBar.vertical.width + 4 : 0)
            spacing: 8

            Box {
                Caption { text: qsTr("Report name") }
                TextField {
                    objectName: "reportNameField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Report name")
                    text: form.reportName
                    onTextEdited: form.reportNameEdited(text)
                }
            }

            Box {
                Caption { text: qsTr("Report language") }
                NameComboBox {
                    objectName: "reportLanguageCombo"
                    Layout.fillWidth: true
                    model: form.languageOptions
                    currentIndex: Math.max(0, form.languageOptions.indexOf(form.reportLanguage))
                    onActivated: index => form.reportLanguageEdited(form.languageOptions[index])
                }
            }

            Box {
                Caption { text: qsTr("Tags included in report") }
                Repeater {
                    model: form.tagRows
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 6
                        CheckBox {
                            objectName: "tagEnabledCheck"
                            checked: modelData.enabled === true
                            onToggled: form.tagEnabledEdited(index, checked)
                        }
                        Label {
                            Layout.preferredWidth: 140
                            Layout.maximumWidth: 140
                            text: String(modelData.tag)
                            color: "white"
                            elide: Text.ElideRight
                        }
                        TextField {
                            Layout.fillWidth: true
                            placeholderText: qsTr("Observations for this tag")
                            text: modelData.observation === undefined ? "" : String(modelData.observation)
                            onEditingFinished: form.tagObservationEdited(index, text)
                        }
                    }
                }
            }

            Box {
                Caption { text: qsTr("Recipients") }
                Label {
                    text: qsTr("Separate recipient emails with semicolon (;)")
                    color: "#999999"
                    font.pixelSize: 11
                }
                Area {
                    objectName: "recipientsArea"
                    placeholderText: "ops@example.com; maintenance@example.com"
                    text: form.recipientEmails
                    onTextChanged: if (text !== form.recipientEmails) form.recipientEmailsEdited(text)
                }
            }

            Box {
                Caption { text: qsTr("Run frequency") }
                NameComboBox {
                    objectName: "frequencyCombo"
                    Layout.fillWidth: true
                    model: form.frequencyOptions
                    currentIndex: Math.max(0, form.frequencyOptions.indexOf(form.frequency))
                    onActivated: index => form.frequencyEdited(form.frequencyOptions[index])
                }
                TextField {
                    objectName: "customDaysField"
                    visible: form.frequency === "Custom"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Custom days")
                    validator: IntValidator { bottom: 1; top: 3650 }
                    inputMethodHints: Qt.ImhDigitsOnly
                    text: form.customDays
                    onTextEdited: form.customDaysEdited(text)
                }
                Label {
                    visible: form.frequency === "Custom"
                    text: qsTr("Custom value is in days")
                    color: "#999999"
                    font.pixelSize: 11
                }
            }

            Box {
                Caption { text: qsTr("Include past data (days)") }
                SpinBox {
                    objectName: "pastDataDaysSpin"
                    from: 1
                    to: 365
                    editable: true
                    value: form.pastDataDays
                    textFromValue: (value, locale) => String(value)
                    valueFromText: (text, locale) => parseInt(text, 10)
                    onValueModified: form.pastDataDaysEdited(value)
                }
            }

            Box {
                RowLayout {
                    Layout.fillWidth: true
                    Caption {
                        Layout.fillWidth: true
                        text: qsTr("Enable anamoly detection algorithm")
                        wrapMode: Text.Wrap
                    }
                    Switch {
                        id: isolationForestSwitch
                        objectName: "isolationForestSwitch"
                        background: FocusRing { control: isolationForestSwitch }
                        checked: form.isolationForestEnabled
                        onToggled: form.isolationForestEnabledEdited(checked)
                    }
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: "#999999"
                    font.pixelSize: 11
                    text: qsTr("Benefits:\n- Detects unusual behavior and outliers before LLM summarization\n- Improves report quality with anomaly-focused context\n- Runs locally, keeping your model and data private")
                }
            }

            Box {
                Caption { text: qsTr("Extra prompt text") }
                Area {
                    objectName: "promptExtraArea"
                    text: form.promptExtra
                    onTextChanged: if (text !== form.promptExtra) form.promptExtraEdited(text)
                }
                Caption { text: qsTr("Extra email message text") }
                Area {
                    objectName: "emailExtraArea"
                    text: form.emailMessageExtra
                    onTextChanged: if (text !== form.emailMessageExtra) form.emailMessageExtraEdited(text)
                }
            }
        }
    }
}

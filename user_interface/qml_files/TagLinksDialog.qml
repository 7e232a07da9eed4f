import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// "Manage Links": links tags across connections, edits the tags of any connection and
// their scripts, and switches the MQTT dashboard. Holds no model of its own: every action
// calls one of manager's tagsLink operations and shows the whole state map it answers.
Popup {
    id: dialog
    objectName: "tagLinksDialog"

    property string senderProtocol: ""
    property string senderTag: ""
    property string destinationProtocol: ""
    property string destinationTagFilter: ""
    property string tagManagementProtocol: ""
    property string managedTag: ""
    property var protocols: []
    property var senderTags: []
    property var destinationTagRows: []
    property var tagManagementTags: []
    property int selectedDestinationTagIndex: -1
    property string loadError: ""
    property string tagManagementError: ""
    property string dashboardMessage: ""
    // A failed dashboard save; unlike loadError it leaves every action available.
    property string dashboardError: ""
    property bool aiReportEnabled: false
    property string mqttDashboardEnabledProtocol: ""
    property bool senderProtocolIsMqtt: false
    property bool tagManagementProtocolIsMqtt: false
    property bool tagManagementMqttDashboardEnabled: false
    property bool dashboardSaving: false
    property bool sessionFinished: true

    property bool tagFormVisible: false
    property string tagFormTitle: ""
    property string tagFormProtocol: ""
    property string tagFormOriginalTag: ""
    property string tagFormHint: ""
    property var tagFormFields: []
    property var tagFormValues: ({})
    property string tagFormError: ""
    property bool tagFormHasScript: false

    property bool scriptFormVisible: false
    property string scriptFormTitle: ""
    property string scriptFormContext: "tag"
    property string scriptFormDestinationTag: ""
    property var scriptFormValues: ({})
    property string scriptFormError: ""

    readonly property var scriptReturnTypeOptions: [
        { label: "JSON", value: 0 }, { label: "String", value: 1 },
        { label: "Number", value: 2 }, { label: "Raw", value: 3 }
    ]
    readonly property var emptyScriptValues: ({
        scriptPath: "", scriptCommand: "", scriptInputs: "",
        scriptTimeout: 3000, scriptReturnType: 1, scriptEnabled: true
    })
    readonly property int destinationColLinkWidth: 56
    readonly property int destinationColBackWidth: 86
    readonly property int destinationColScriptWidth: 90
    readonly property bool compact: width < 620
    readonly property bool canSave: protocols.length > 0 && loadError.length === 0 && !dashboardSaving

    // A column heading of the destination table, centred over its column.
    component Header: Label {
        height: parent ? parent.height : 0
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        color: "#aaaaaa"
    }

    signal saved(string senderProtocol, string senderTag)
    // "Configure report" for the sender connection with its tag list; opens the report
    // configuration dialog.
    signal reportConfigurationRequested(string protocol, var tags)
    readonly property alias reportDialog: reportDialog
    readonly property alias scriptFileDialog: scriptFileDialog

    // While the report dialog (itself modal) is open, this one must not be: the overlay
    // gives the mouse wheel to no popup above a modal one of its own level, and the report
    // form would not scroll.
    modal: !reportDialog.visible
    focus: true
    closePolicy: dashboardSaving ? Popup.NoAutoClose : Popup.CloseOnEscape
    padding: 0
    background: Item {}

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function list(value) {
        return value ? Array.from(value) : []
    }

    function comboIndex(entries, value) {
        if (entries.length === 0)
            return -1
        return Math.max(0, entries.indexOf(value))
    }

    function applyControllerState(data) {
        if (!data) {
            loadError = qsTr("Could not load links data.")
            return
        }
        loadError = text(data.error)
        tagManagementError = text(data.tagManagementError)
        dashboardMessage = text(data.dashboardMessage)
        dashboardSaving = data.dashboardSaving === true
        protocols = list(data.protocols)
        senderProtocol = text(data.senderProtocol)
        senderTags = list(data.senderTags)
        senderTag = text(data.senderTag)
        destinationProtocol = text(data.destinationProtocol)
        destinationTagFilter = text(data.destinationFilter)
        destinationTagRows = list(data.destinationRows)
        tagManagementProtocol = text(data.tagManagementProtocol)
        tagManagementTags = list(data.tagManagementTags)
        mqttDashboardEnabledProtocol = text(data.mqttDashboardEnabledProtocol)
        senderProtocolIsMqtt = data.senderProtocolIsMqtt === true
        tagManagementProtocolIsMqtt = data.tagManagementProtocolIsMqtt === true
        tagManagementMqttDashboardEnabled = data.tagManagementMqttDashboardEnabled === true
        // The chosen tag is the controller's, else the one still listed, else the first
        // listed (the one the drop-down shows), else none.
        if (text(data.managedTag).length > 0 && tagManagementTags.indexOf(text(data.managedTag)) >= 0)
            managedTag = text(data.managedTag)
        else if (tagManagementTags.indexOf(managedTag) < 0)
            managedTag = tagManagementTags.length > 0 ? tagManagementTags[0] : ""
        if (selectedDestinationTagIndex >= destinationTagRows.length)
            selectedDestinationTagIndex = destinationTagRows.length - 1
        aiReportEnabled = senderProtocol.length > 0 && typeof manager.isProtocolAiReportEnabled === "function"
                && manager.isProtocolAiReportEnabled(senderProtocol)
    }

    function openForProtocol(name) {
        senderProtocol = name || ""
        senderTag = ""
        destinationProtocol = ""
        destinationTagFilter = ""
        tagManagementProtocol = ""
        managedTag = ""
        selectedDestinationTagIndex = -1
        loadError = ""
        tagManagementError = ""
        dashboardMessage = ""
        dashboardError = ""
        dashboardSaving = false
        aiReportEnabled = false
        scriptFormVisible = false
        scriptFormError = ""
        tagFormVisible = false
        sessionFinished = false
        applyControllerState(manager.tagsLinkOpen(name || ""))
        destinationList.positionViewAtBeginning()
        visible = true
    }

    function closeDialog(saveChanges) {
        if (dashboardSaving)
            return
        if (!sessionFinished) {
            const answer = manager.tagsLinkClose(saveChanges)
            if (saveChanges && (!answer || answer.ok !== true)) {
                applyControllerState(answer)
                return
            }
        }
        sessionFinished = true
        scriptFormVisible = false
        scriptFormError = ""
        tagFormVisible = false
        visible = false
        if (saveChanges)
            saved(senderProtocol, senderTag)
    }

    onVisibleChanged: {
        if (!visible && !sessionFinished) {
            manager.tagsLinkClose(false)
            sessionFinished = true
            scriptFormVisible = false
            tagFormVisible = false
        }
    }

    // ---- tag form ----------------------------------------------------------------------

    function openTagForm(editing) {
        if (tagManagementProtocol.length === 0 || (editing && managedTag.length === 0))
            return
        const answer = manager.tagsLinkOpenTagForm(tagManagementProtocol, editing ? managedTag : "")
        if (!answer || answer.ok !== true) {
            // The tag form is not shown: the reason goes under the tag management row.
            tagManagementError = answer && answer.error ? text(answer.error) : qsTr("Could not open tag form.")
            return
        }
        tagFormTitle = answer.title ? text(answer.title) : (editing ? qsTr("Edit Tag") : qsTr("Create Tag"))
        tagFormProtocol = answer.protocol ? text(answer.protocol) : tagManagementProtocol
        tagFormOriginalTag = answer.originalTag !== undefined ? text(answer.originalTag) : (editing ? managedTag : "")
        tagFormHint = text(answer.hint)
        tagFormFields = list(answer.fields)
        tagFormValues = answer.values ? answer.values : ({})
        tagFormHasScript = answer.hasScript === true
        tagFormError = ""
        tagFormVisible = true
    }

    function closeTagForm() {
        tagFormVisible = false
        tagFormHasScript = false
        tagFormHint = ""
        tagFormError = ""
    }

    function setTagFormValue(key, value) {
        const copy = Object.assign({}, tagFormValues)
        copy[key] = value
        tagFormValues = copy
    }

    function isNumeric(value) {
        return value !== undefined && value !== null && String(value).trim().length > 0
                && !isNaN(Number(value))
    }

    function fieldReady(field, value) {
        if (field.required !== true)
            return field.type !== "decimal" || value === undefined || value === null
                    || String(value).trim().length === 0 || isNumeric(value)
        switch (field.type) {
        case "number":
            return isNumeric(value)
        case "decimal":
            return value === undefined || value === null || String(value).trim().length === 0 || isNumeric(value)
        case "combo":
            return value !== undefined && value !== null && String(value).length > 0
        default:
            return value !== undefined && value !== null && String(value).trim().length > 0
        }
    }

    readonly property bool tagFormReady: {
        for (const field of tagFormFields) {
            if (!fieldReady(field, tagFormValues[field.key]))
                return false
        }
        return true
    }

    function submitTagForm() {
        const answer = manager.tagsLinkSubmitTagForm(tagFormProtocol, tagFormOriginalTag, tagFormValues)
        if (!answer) {
            tagFormError = qsTr("Could not save tag.")
            return
        }
        if (answer.ok !== true) {
            if (text(answer.formError).length > 0)
                tagFormError = text(answer.formError)
            else
                applyControllerState(answer)
            return
        }
        closeTagForm()
        applyControllerState(answer)
    }

    // ---- script forms ------------------------------------------------------------------

    function scriptValuesOf(values) {
        const source = values || ({})
        return {
            scriptPath: text(source.scriptPath),
            scriptCommand: text(source.scriptCommand),
            scriptInputs: text(source.scriptInputs),
            scriptTimeout: source.scriptTimeout !== undefined ? source.scriptTimeout : 3000,
            scriptReturnType: source.scriptReturnType !== undefined ? source.scriptReturnType : 1,
            scriptEnabled: source.scriptEnabled !== false
        }
    }

    function openTagScriptForm() {
        scriptFormContext = "tag"
        scriptFormTitle = qsTr("Configure Tag Script")
        scriptFormValues = scriptValuesOf(tagFormValues)
        scriptFormError = ""
        scriptFormVisible = true
    }

    function openLinkScriptForm(row, index) {
        selectedDestinationTagIndex = index
        const answer = manager.tagsLinkOpenLinkScriptForm(row.tag)
        if (!answer || answer.ok !== true) {
            loadError = answer && answer.formError ? text(answer.formError) : qsTr("Could not open link script form.")
            return
        }
        scriptFormContext = "link"
        scriptFormTitle = answer.title ? text(answer.title) : qsTr("Configure Link Script")
        scriptFormDestinationTag = answer.destinationTag ? text(answer.destinationTag) : row.tag
        scriptFormValues = scriptValuesOf(answer.values)
        scriptFormError = ""
        scriptFormVisible = true
    }

    function setScriptFormValue(key, value) {
        const copy = Object.assign({}, scriptFormValues)
        copy[key] = value
        scriptFormValues = copy
    }

    function timeoutValid(value) {
        return isNumeric(value) && Number(value) > 0
    }

    function submitScriptForm() {
        if (!timeoutValid(scriptFormValues.scriptTimeout)) {
            scriptFormError = qsTr("Timeout must be a positive number.")
            return
        }
        if (scriptFormContext === "tag") {
            const values = Object.assign({}, tagFormValues)
            for (const key of Object.keys(emptyScriptValues))
                values[key] = scriptFormValues[key]
            tagFormValues = values
            tagFormHasScript = ["scriptPath", "scriptCommand", "scriptInputs"].some(
                        key => text(scriptFormValues[key]).trim().length > 0)
            scriptFormVisible = false
            scriptFormError = ""
            return
        }
        const answer = manager.tagsLinkSubmitLinkScriptForm(scriptFormDestinationTag, scriptFormValues)
        if (!answer) {
            scriptFormError = qsTr("Could not save link script.")
            return
        }
        if (answer.ok !== true) {
            if (text(answer.formError).length > 0)
                scriptFormError = text(answer.formError)
            else
                applyControllerState(answer)
            return
        }
        scriptFormVisible = false
        scriptFormError = ""
        applyControllerState(answer)
    }

    function removeScript() {
        scriptFormValues = Object.assign({}, emptyScriptValues)
        submitScriptForm()
    }

    function localPath(url) {
        const value = String(url)
        return value.startsWith("file://") ? decodeURIComponent(value.substring(7)) : value
    }

    // ---- dashboard and report ----------------------------------------------------------

    // A refused or failed dashboard save is reported as dashboardError; the dialog's other
    // actions stay available.
    function saveDashboard() {
        if (dashboardSaving)
            return
        const before = loadError
        const answer = manager.tagsLinkSaveMqttDashboard()
        applyControllerState(answer)
        if (!answer || answer.ok !== true) {
            dashboardError = loadError.length > 0 ? loadError : qsTr("Could not save dashboard.")
            dashboardMessage = ""
            loadError = before
        } else {
            dashboardError = ""
        }
    }

    function configureReport() {
        if (senderProtocol.length === 0)
            return
        const answer = manager.tagsLinkSelectTagManagementProtocol(senderProtocol)
        if (answer && answer.ok === true)
            applyControllerState(answer)
        reportConfigurationRequested(senderProtocol, answer && answer.ok === true
                                     ? list(answer.tagManagementTags) : senderTags)
    }

    Connections {
        target: manager
        ignoreUnknownSignals: true
        function onMqttDashboardSaveFinished(result) {
            if (!dialog.visible)
                return
            dialog.dashboardSaving = false
            if (result && result.ok === true) {
                dialog.dashboardError = ""
                dialog.dashboardMessage = qsTr("Dashboard saved.")
            } else {
                dialog.dashboardMessage = ""
                dialog.dashboardError = result && result.error ? dialog.text(result.error)
                                                               : qsTr("Could not save dashboard.")
            }
        }
    }

    contentItem: Rectangle {
        color: "#222"
        radius: 8

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8

            Label {
                objectName: "linksTitle"
                text: qsTr("Manage Links")
                color: "white"
                font.pixelSize: 18
            }

            Label {
                objectName: "linksError"
                Layout.fillWidth: true
                visible: dialog.loadError.length > 0
                text: dialog.loadError
                color: "#ff8080"
                wrapMode: Text.Wrap
            }

            Label {
                objectName: "dashboardError"
                Layout.fillWidth: true
                visible: dialog.dashboardError.length > 0
                text: dialog.dashboardError
                color: "#ff8080"
                wrapMode: Text.Wrap
            }

            Label {
                objectName: "linksMessage"
                Layout.fillWidth: true
                visible: dialog.dashboardMessage.length > 0
                text: dialog.dashboardMessage
                color: "#9ddc8f"
                wrapMode: Text.Wrap
            }

            // Sender
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 74
                color: "#2b2b2b"
                radius: 6

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 12

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: qsTr("Sender Protocol"); color: "#cccccc" }
                        NameComboBox {
                            objectName: "senderProtocolCombo"
                            Layout.fillWidth: true
                            model: dialog.protocols
                            currentIndex: dialog.comboIndex(dialog.protocols, dialog.senderProtocol)
                            onActivated: (index) => dialog.applyControllerState(
                                             manager.tagsLinkSelectSenderProtocol(dialog.protocols[index]))
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: qsTr("Sender Tag"); color: "#cccccc" }
                        NameComboBox {
                            objectName: "senderTagCombo"
                            Layout.fillWidth: true
                            enabled: dialog.senderTags.length > 0
                            model: dialog.senderTags
                            currentIndex: dialog.comboIndex(dialog.senderTags, dialog.senderTag)
                            onActivated: (index) => dialog.applyControllerState(
                                             manager.tagsLinkSelectSenderTag(dialog.senderTags[index]))
                        }
                    }
                }
            }

            // Destination
            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 120
                color: "#2b2b2b"
                radius: 6

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: qsTr("Destination Protocol"); color: "#cccccc" }
                            NameComboBox {
                                objectName: "destinationProtocolCombo"
                                Layout.fillWidth: true
                                model: dialog.protocols
                                currentIndex: dialog.comboIndex(dialog.protocols, dialog.destinationProtocol)
                                onActivated: (index) => {
                                    dialog.selectedDestinationTagIndex = -1
                                    dialog.applyControllerState(
                                                manager.tagsLinkSelectDestinationProtocol(dialog.protocols[index]))
                                }
                            }
                        }

                        TextField {
                            objectName: "destinationSearch"
                            Layout.preferredWidth: 180
                            Layout.minimumWidth: 140
                            Layout.alignment: Qt.AlignBottom
                            placeholderText: qsTr("Search tag")
                            text: dialog.destinationTagFilter
                            onTextEdited: {
                                dialog.selectedDestinationTagIndex = -1
                                dialog.applyControllerState(manager.tagsLinkSetDestinationTagFilter(text))
                            }
                        }
                    }

                    Label { text: qsTr("Destination Tags"); color: "#cccccc" }

                    Row {
                        Layout.fillWidth: true
                        Layout.rightMargin: 12
                        Layout.preferredHeight: 22
                        readonly property int tagWidth: width - dialog.destinationColLinkWidth
                                                        - dialog.destinationColBackWidth - dialog.destinationColScriptWidth
                        spacing: 0
                        Header { objectName: "linkHeader"; width: dialog.destinationColLinkWidth; text: qsTr("Link") }
                        Header {
                            objectName: "tagHeader"
                            width: parent.tagWidth
                            horizontalAlignment: Text.AlignLeft
                            text: qsTr("Tag")
                        }
                        Header { objectName: "sendBackHeader"; width: dialog.destinationColBackWidth; text: qsTr("Send Back") }
                        Header { objectName: "scriptHeader"; width: dialog.destinationColScriptWidth; text: qsTr("Script") }
                    }

                    ListView {
                        id: destinationList
                        objectName: "destinationRows"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        model: dialog.destinationTagRows
                        // Shown only while the rows scroll; each row leaves room for it.
                        ScrollBar.vertical: ScrollBar {
                            policy: destinationList.contentHeight > destinationList.height ? ScrollBar.AlwaysOn
                                                                                           : ScrollBar.AlwaysOff
                        }

                        delegate: Rectangle {
                            id: row
                            required property var modelData
                            required property int index
                            objectName: "destinationRow_" + modelData.tag
                            width: destinationList.width - 12
                            height: 32
                            color: index === dialog.selectedDestinationTagIndex ? "#3d4f66" : "transparent"

                            MouseArea {
                                anchors.fill: parent
                                onClicked: dialog.selectedDestinationTagIndex = row.index
                            }

                            Row {
                                anchors.fill: parent
                                CheckBox {
                                    id: linkCheck
                                    objectName: "linkCheck"
                                    background: FocusRing { control: linkCheck }
                                    width: dialog.destinationColLinkWidth
                                    height: parent.height
                                    enabled: dialog.senderTag.length > 0
                                    checked: row.modelData.linked === true
                                    onToggled: {
                                        dialog.selectedDestinationTagIndex = row.index
                                        dialog.applyControllerState(manager.tagsLinkSetLink(row.modelData.tag, checked))
                                    }
                                }
                                Label {
                                    objectName: "rowLabel"
                                    width: row.width - dialog.destinationColLinkWidth - dialog.destinationColBackWidth
                                           - dialog.destinationColScriptWidth
                                    height: parent.height
                                    verticalAlignment: Text.AlignVCenter
                                    text: row.modelData.label
                                    color: "white"
                                    elide: Text.ElideRight
                                }
                                CheckBox {
                                    id: sendBackCheck
                                    objectName: "sendBackCheck"
                                    background: FocusRing { control: sendBackCheck }
                                    width: dialog.destinationColBackWidth
                                    height: parent.height
                                    enabled: dialog.senderTag.length > 0
                                    checked: row.modelData.bidirectional === true
                                    onToggled: {
                                        dialog.selectedDestinationTagIndex = row.index
                                        dialog.applyControllerState(
                                                    manager.tagsLinkSetBidirectional(row.modelData.tag, checked))
                                    }
                                }
                                Button {
                                    objectName: "scriptButton"
                                    width: dialog.destinationColScriptWidth - 6
                                    height: parent.height - 4
                                    anchors.verticalCenter: parent.verticalCenter
                                    enabled: row.modelData.linked === true && dialog.senderTag.length > 0
                                    text: row.modelData.hasScript === true ? qsTr("Script*") : qsTr("Script")
                                    onClicked: dialog.openLinkScriptForm(row.modelData, row.index)
                                }
                            }
                        }

                        Label {
                            objectName: "noDestinationTags"
                            anchors.centerIn: parent
                            visible: dialog.destinationTagRows.length === 0
                            width: parent.width - 24
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: dialog.destinationTagFilter.length > 0
                                  ? qsTr("No tags match \"%1\".").arg(dialog.destinationTagFilter)
                                  : qsTr("No tags in selected destination protocol.")
                            color: "#aaaaaa"
                        }
                    }
                }
            }

            // Tag management
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: (dialog.tagManagementProtocolIsMqtt ? 112 : 76)
                                        + (dialog.tagManagementError.length > 0 ? 18 : 0)
                color: "#2b2b2b"
                radius: 6

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4

                    Label { text: qsTr("Tag Management"); color: "#cccccc" }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: dialog.compact ? 4 : 8

                        Label { visible: !dialog.compact; text: qsTr("Protocol"); color: "#cccccc" }
                        NameComboBox {
                            objectName: "managementProtocolCombo"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 80
                            model: dialog.protocols
                            currentIndex: dialog.comboIndex(dialog.protocols, dialog.tagManagementProtocol)
                            onActivated: (index) => dialog.applyControllerState(
                                             manager.tagsLinkSelectTagManagementProtocol(dialog.protocols[index]))
                        }
                        Label { visible: !dialog.compact; text: qsTr("Tag"); color: "#cccccc" }
                        NameComboBox {
                            objectName: "managedTagCombo"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 80
                            enabled: dialog.tagManagementProtocol.length > 0
                            model: dialog.tagManagementTags
                            currentIndex: dialog.comboIndex(dialog.tagManagementTags, dialog.managedTag)
                            onActivated: (index) => dialog.managedTag = dialog.tagManagementTags[index]
                        }
                        Button {
                            objectName: "addTagButton"
                            text: qsTr("Add")
                            enabled: dialog.tagManagementProtocol.length > 0
                            onClicked: dialog.openTagForm(false)
                        }
                        Button {
                            objectName: "editTagButton"
                            text: qsTr("Edit")
                            enabled: dialog.tagManagementProtocol.length > 0 && dialog.managedTag.length > 0
                            onClicked: dialog.openTagForm(true)
                        }
                        Button {
                            objectName: "removeTagButton"
                            text: qsTr("Remove")
                            enabled: dialog.tagManagementProtocol.length > 0 && dialog.managedTag.length > 0
                            onClicked: dialog.applyControllerState(manager.tagsLinkRemoveManagedTag(dialog.managedTag))
                        }
                    }

                    RowLayout {
                        visible: dialog.tagManagementProtocolIsMqtt
                        spacing: 8
                        CheckBox {
                            id: dashboardCheck
                            objectName: "dashboardCheck"
                            background: FocusRing { control: dashboardCheck }
                            text: qsTr("Generate dashboard")
                            palette.windowText: "white"
                            // The white text would hide Fusion's disabled look.
                            opacity: enabled ? 1 : 0.45
                            checked: dialog.tagManagementMqttDashboardEnabled
                            enabled: (dialog.mqttDashboardEnabledProtocol.length === 0
                                      || dialog.mqttDashboardEnabledProtocol === dialog.tagManagementProtocol)
                                     && !dialog.dashboardSaving
                            onToggled: dialog.applyControllerState(manager.tagsLinkSetMqttDashboardEnabled(
                                                                       dialog.tagManagementProtocol, checked))
                        }
                        Label {
                            visible: dialog.mqttDashboardEnabledProtocol.length > 0
                                     && dialog.mqttDashboardEnabledProtocol !== dialog.tagManagementProtocol
                            text: qsTr("Enabled on ") + dialog.mqttDashboardEnabledProtocol
                            color: "#cccccc"
                        }
                    }

                    Label {
                        objectName: "tagManagementError"
                        Layout.fillWidth: true
                        visible: dialog.tagManagementError.length > 0
                        text: dialog.tagManagementError
                        color: "#ff8080"
                        elide: Text.ElideRight
                    }
                }
            }

            // Buttons
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                spacing: 8

                Item { Layout.fillWidth: true }
                Button {
                    objectName: "configureReportButton"
                    visible: dialog.aiReportEnabled
                    enabled: dialog.protocols.length > 0 && dialog.loadError.length === 0
                    text: qsTr("Configure report")
                    onClicked: dialog.configureReport()
                }
                Button {
                    objectName: "saveDashboardButton"
                    visible: dialog.mqttDashboardEnabledProtocol.length > 0
                    enabled: dialog.canSave
                    text: qsTr("Save Dashboard")
                    onClicked: dialog.saveDashboard()
                }
                Button {
                    objectName: "linksSaveButton"
                    enabled: dialog.canSave
                    text: qsTr("Save")
                    onClicked: dialog.closeDialog(true)
                }
                Button {
                    objectName: "linksCancelButton"
                    enabled: !dialog.dashboardSaving
                    text: qsTr("Cancel")
                    onClicked: dialog.closeDialog(false)
                }
            }
        }
    }

    // ---- tag form popup ----------------------------------------------------------------

    Popup {
        id: tagForm
        objectName: "tagFormPopup"
        padding: 12
        parent: dialog.contentItem
        anchors.centerIn: parent
        width: Math.min(460, dialog.width - 24)
        height: Math.min(420, dialog.height - 24)
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        visible: dialog.tagFormVisible
        onClosed: {
            if (dialog.tagFormVisible)
                dialog.closeTagForm()
        }
        background: Rectangle { color: "#2b2b2b"; radius: 8; border.color: "#444" }

        contentItem: ColumnLayout {
            spacing: 6

            Label {
                objectName: "tagFormTitle"
                text: dialog.tagFormTitle
                color: "white"
                font.pixelSize: 16
            }
            Label {
                Layout.fillWidth: true
                visible: dialog.tagFormHint.length > 0
                text: dialog.tagFormHint
                color: "#cccccc"
                wrapMode: Text.Wrap
            }

            ScrollView {
                id: tagFieldsScroll
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: availableWidth

                ColumnLayout {
                    width: tagFieldsScroll.availableWidth
                    spacing: 4

                    Repeater {
                        model: dialog.tagFormFields

                        delegate: ColumnLayout {
                            id: fieldBlock
                            required property var modelData
                            readonly property var field: modelData
                            readonly property var value: dialog.tagFormValues[field.key]
                            objectName: "tagField_" + field.key
                            Layout.fillWidth: true
                            spacing: 2

                            Label {
                                text: fieldBlock.field.label + (fieldBlock.field.required === true ? " *" : "")
                                color: "#cccccc"
                            }
                            TextField {
                                objectName: "textInput"
                                visible: fieldBlock.field.type === "text" || fieldBlock.field.type === "decimal"
                                Layout.fillWidth: true
                                placeholderText: dialog.text(fieldBlock.field.placeholder)
                                text: dialog.text(fieldBlock.value)
                                validator: fieldBlock.field.type === "decimal" ? decimalValidator : null
                                onTextEdited: dialog.setTagFormValue(fieldBlock.field.key, text)
                            }
                            SpinBox {
                                objectName: "spinBox"
                                visible: fieldBlock.field.type === "number"
                                Layout.fillWidth: true
                                editable: true
                                from: fieldBlock.field.min !== undefined ? fieldBlock.field.min : -2147483648
                                to: fieldBlock.field.max !== undefined ? fieldBlock.field.max : 2147483647
                                value: Number(fieldBlock.value) || 0
                                textFromValue: function(value, locale) { return String(value) }
                                valueFromText: function(text, locale) { return Number.parseInt(text, 10) || 0 }
                                onValueModified: dialog.setTagFormValue(fieldBlock.field.key, value)
                            }
                            NameComboBox {
                                objectName: "comboBox"
                                visible: fieldBlock.field.type === "combo"
                                Layout.fillWidth: true
                                readonly property var options: fieldBlock.field.options ? Array.from(fieldBlock.field.options) : []
                                model: options.map(option => option.label)
                                currentIndex: {
                                    if (options.length === 0)
                                        return -1
                                    let index = options.findIndex(option => option.value === fieldBlock.value)
                                    if (index < 0)
                                        index = options.findIndex(option => String(option.value) === dialog.text(fieldBlock.value))
                                    return Math.max(0, index)
                                }
                                onActivated: (index) => dialog.setTagFormValue(fieldBlock.field.key, options[index].value)
                            }
                        }
                    }
                }
            }

            Label {
                objectName: "tagFormError"
                Layout.fillWidth: true
                visible: dialog.tagFormError.length > 0
                text: dialog.tagFormError
                color: "#ff8080"
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "tagFormSaveButton"
                    text: qsTr("Save")
                    enabled: dialog.tagFormReady
                    onClicked: dialog.submitTagForm()
                }
                Button {
                    objectName: "tagFormScriptButton"
                    text: dialog.tagFormHasScript ? qsTr("Configure Script*") : qsTr("Configure Script")
                    onClicked: dialog.openTagScriptForm()
                }
                Button {
                    objectName: "tagFormCancelButton"
                    text: qsTr("Cancel")
                    onClicked: dialog.closeTagForm()
                }
            }
        }
    }

    DoubleValidator {
        id: decimalValidator
        notation: DoubleValidator.StandardNotation
        locale: "C"
    }

    // ---- script form popup -------------------------------------------------------------

    Popup {
        id: scriptForm
        objectName: "scriptFormPopup"
        padding: 12
        parent: dialog.contentItem
        anchors.centerIn: parent
        width: Math.min(480, dialog.width - 24)
        height: Math.min(420, dialog.height - 24)
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        visible: dialog.scriptFormVisible
        onClosed: {
            dialog.scriptFormVisible = false
            dialog.scriptFormError = ""
        }
        background: Rectangle { color: "#2b2b2b"; radius: 8; border.color: "#444" }

        contentItem: ColumnLayout {
            spacing: 4

            Label {
                objectName: "scriptFormTitle"
                text: dialog.scriptFormTitle
                color: "white"
                font.pixelSize: 16
            }

            Label { text: qsTr("Script folder/path"); color: "#cccccc" }
            RowLayout {
                Layout.fillWidth: true
                TextField {
                    objectName: "scriptPathField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Script path")
                    text: dialog.text(dialog.scriptFormValues.scriptPath)
                    onTextEdited: dialog.setScriptFormValue("scriptPath", text)
                }
                Button {
                    objectName: "scriptBrowseButton"
                    text: qsTr("Browse")
                    onClicked: scriptFileDialog.open()
                }
            }

            Label { text: qsTr("Command"); color: "#cccccc" }
            TextField {
                objectName: "scriptCommandField"
                Layout.fillWidth: true
                placeholderText: qsTr("python / ./script.sh / node")
                text: dialog.text(dialog.scriptFormValues.scriptCommand)
                onTextEdited: dialog.setScriptFormValue("scriptCommand", text)
            }

            Label { text: qsTr("Extra inputs"); color: "#cccccc" }
            TextField {
                objectName: "scriptInputsField"
                Layout.fillWidth: true
                placeholderText: qsTr("--flag value")
                text: dialog.text(dialog.scriptFormValues.scriptInputs)
                onTextEdited: dialog.setScriptFormValue("scriptInputs", text)
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                ColumnLayout {
                    spacing: 2
                    Label { text: qsTr("Timeout (ms)"); color: "#cccccc" }
                    SpinBox {
                        objectName: "scriptTimeoutSpin"
                        editable: true
                        from: 1
                        to: 2147483647
                        value: Math.max(1, Number(dialog.scriptFormValues.scriptTimeout) || 3000)
                        textFromValue: function(value, locale) { return String(value) }
                        valueFromText: function(text, locale) {
                            const number = Number.parseFloat(text)
                            return isNaN(number) || number < 1 ? 1 : Math.floor(number)
                        }
                        onValueModified: dialog.setScriptFormValue("scriptTimeout", value)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: qsTr("Output type"); color: "#cccccc" }
                    NameComboBox {
                        objectName: "scriptReturnTypeCombo"
                        Layout.fillWidth: true
                        model: dialog.scriptReturnTypeOptions.map(option => option.label)
                        currentIndex: {
                            const index = dialog.scriptReturnTypeOptions.findIndex(
                                            option => option.value === Number(dialog.scriptFormValues.scriptReturnType))
                            return index < 0 ? 1 : index
                        }
                        onActivated: (index) => dialog.setScriptFormValue("scriptReturnType",
                                                                         dialog.scriptReturnTypeOptions[index].value)
                    }
                }
            }

            CheckBox {
                id: scriptEnabledCheck
                objectName: "scriptEnabledCheck"
                background: FocusRing { control: scriptEnabledCheck }
                text: qsTr("Enable script")
                palette.windowText: "white"
                checked: dialog.scriptFormValues.scriptEnabled !== false
                onToggled: dialog.setScriptFormValue("scriptEnabled", checked)
            }

            Label {
                objectName: "scriptFormError"
                Layout.fillWidth: true
                visible: dialog.scriptFormError.length > 0
                text: dialog.scriptFormError
                color: "#ff8080"
                wrapMode: Text.Wrap
            }

            Item { Layout.fillHeight: true }

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "scriptFormSaveButton"
                    text: qsTr("Save")
                    enabled: dialog.timeoutValid(dialog.scriptFormValues.scriptTimeout)
                    onClicked: dialog.submitScriptForm()
                }
                Button {
                    objectName: "scriptFormRemoveButton"
                    text: qsTr("Remove Script")
                    onClicked: dialog.removeScript()
                }
                Button {
                    objectName: "scriptFormCancelButton"
                    text: qsTr("Cancel")
                    onClicked: {
                        dialog.scriptFormVisible = false
                        dialog.scriptFormError = ""
                    }
                }
            }
        }
    }

    onReportConfigurationRequested: (protocol, tags) => reportDialog.openForProtocol(protocol, tags)

    // Placed on this dialog's parent, centred and sized like this dialog.
    AiReportConfigWizardDialog {
        id: reportDialog
        parent: dialog.parent
        width: parent ? Math.min(860, Math.max(560, parent.width * 0.92)) : 640
        height: parent ? Math.min(560, Math.max(460, parent.height * 0.9)) : 520
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
    }

    FileDialog {
        id: scriptFileDialog
        objectName: "scriptFileDialog"
        title: qsTr("Select Script File")
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Script files (*)")]
        onAccepted: dialog.setScriptFormValue("scriptPath", dialog.localPath(selectedFile))
    }
}

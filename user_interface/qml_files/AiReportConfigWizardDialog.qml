import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// "Configure AI Report": the named AI reports of one SQL connection and the e-mail settings
// they share. Edits a local copy of the report list; only "Save" (every report added or
// staged in this visit, the selected one last so that it becomes the active report) and
// "Delete selected" reach manager. Closing with reports not stored asks first.
Popup {
    id: dialog
    objectName: "aiReportConfigWizardDialog"

    property string protocolName: ""
    property var reportConfigs: []
    property string activeReportName: ""
    property string selectedReportName: ""
    property string newReportName: ""
    property bool showPreForm: true
    property var availableTags: []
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
    property string senderEmail: ""
    property string senderPassword: ""
    property string smtpHost: ""
    property string smtpPort: "587"
    property string draftSenderEmail: ""
    property string draftSenderPassword: ""
    property string draftSmtpHost: ""
    property string draftSmtpPort: "587"
    property bool preFormDirty: false
    property bool senderPasswordVisible: false
    property string loadError: ""
    property string saveError: ""
    // Names of the reports the connection holds, and of those added or staged in this visit
    // and not stored yet.
    property var storedReportNames: []
    property var unsavedReportNames: []
    // Stored reports renamed in this visit: new name -> the name they are stored under. The
    // save replaces the stored report, so that it is not kept under both names.
    property var renamedReports: ({})

    readonly property var frequencyOptions: ["Daily", "Weekly", "Monthly", "Custom"]
    readonly property var languageOptions: ["English", "Portuguese", "Spanish"]
    readonly property var reportNames: reportConfigs.map(config => text(config.reportName))

    signal saved(string protocolName)

    modal: true
    focus: true
    // Escape goes through cancel(), which asks before reports are dropped.
    closePolicy: Popup.NoAutoClose
    padding: 0
    background: Item {}

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function list(value) {
        return value ? Array.from(value) : []
    }

    // The leading decimal digits of value as a number, NaN when there are none.
    function leadingNumber(value) {
        return parseInt(text(value).trim(), 10)
    }

    function validPort(value) {
        const port = leadingNumber(value)
        return isNaN(port) || port < 1 || port > 65535 ? 587 : port
    }

    function findConfig(name) {
        for (const config of reportConfigs) {
            if (text(config.reportName) === name)
                return config
        }
        return null
    }

    // The name a report is stored under: its own, or the one it had before a rename in this
    // visit; empty for a report not stored.
    function storedNameOf(name) {
        const before = renamedReports[name]
        if (before !== undefined)
            return before
        return storedReportNames.indexOf(name) >= 0 ? name : ""
    }

    // A name a renamed report still holds in the stored list until "Save".
    function heldByRename(name) {
        return Object.keys(renamedReports).some(key => renamedReports[key] === name && key !== name)
    }

    function resetDetail() {
        reportName = ""
        tagRows = []
        frequency = "Daily"
        customDays = "1"
        pastDataDays = 30
        recipientEmails = ""
        isolationForestEnabled = false
        promptExtra = ""
        emailMessageExtra = ""
        reportLanguage = "English"
    }

    function openForProtocol(name, availableTagsOverride) {
        listScroll.contentItem.contentY = 0
        reportConfigs = []
        activeReportName = ""
        selectedReportName = ""
        newReportName = ""
        availableTags = []
        resetDetail()
        senderEmail = ""; senderPassword = ""; smtpHost = ""; smtpPort = "587"
        draftSenderEmail = ""; draftSenderPassword = ""; draftSmtpHost = ""; draftSmtpPort = "587"
        preFormDirty = false
        senderPasswordVisible = false
        loadError = ""
        saveError = ""
        storedReportNames = []
        unsavedReportNames = []
        renamedReports = ({})
        showPreForm = true
        protocolName = text(name)
        if (protocolName.length === 0) {
            loadError = qsTr("Protocol name is required.")
            open()
            return
        }
        const result = manager.getProtocolReportConfig(protocolName)
        if (!result || result.ok !== true) {
            loadError = result && text(result.error).length > 0 ? text(result.error)
                                                                : qsTr("Could not load report configuration.")
            open()
            return
        }
        const override = list(availableTagsOverride)
        availableTags = override.length > 0 ? override.map(tag => text(tag))
                                            : list(result.tagRows).filter(row => row && row.tag !== undefined)
                                                  .map(row => text(row.tag))
        reportConfigs = list(result.reportConfigs)
        storedReportNames = reportNames.slice()
        activeReportName = text(result.activeReportName)
        senderEmail = text(result.email)
        senderPassword = text(result.password)
        smtpHost = text(result.smtpHost)
        smtpPort = result.smtpPort === undefined ? "587" : text(result.smtpPort)
        draftSenderEmail = senderEmail
        draftSenderPassword = senderPassword
        draftSmtpHost = smtpHost
        draftSmtpPort = smtpPort
        if (findConfig(activeReportName))
            selectedReportName = activeReportName
        else
            selectedReportName = reportNames.length > 0 ? reportNames[0] : ""
        loadEmailFields()
        open()
    }

    function loadEmailFields() {
        const config = findConfig(selectedReportName)
        if (config) {
            if (senderEmail.length === 0 && config.email !== undefined) senderEmail = text(config.email)
            if (senderPassword.length === 0 && config.password !== undefined) senderPassword = text(config.password)
            if (smtpHost.length === 0 && config.smtpHost !== undefined) smtpHost = text(config.smtpHost)
            if (smtpPort.length === 0 && config.smtpPort !== undefined) smtpPort = text(config.smtpPort)
        }
        draftSenderEmail = senderEmail
        draftSenderPassword = senderPassword
        draftSmtpHost = smtpHost
        draftSmtpPort = smtpPort
        preFormDirty = false
    }

    function acceptEmailSettings() {
        if (selectedReportName.length === 0) {
            saveError = qsTr("Select a report before saving the selection form.")
            return false
        }
        const portText = draftSmtpPort.trim()
        const port = portText.length === 0 ? 587 : leadingNumber(portText)
        if (isNaN(port) || port < 1 || port > 65535) {
            saveError = qsTr("SMTP port must be between 1 and 65535.")
            return false
        }
        const sender = draftSenderEmail.trim()
        const host = draftSmtpHost.trim()
        const password = draftSenderPassword
        reportConfigs = reportConfigs.filter(config => text(config.reportName).length > 0).map(config =>
            Object.assign({}, config, { email: sender, password: password, smtpHost: host, smtpPort: port }))
        senderEmail = sender
        senderPassword = password
        smtpHost = host
        smtpPort = String(port)
        draftSmtpPort = smtpPort
        preFormDirty = false
        saveError = ""
        return true
    }

    function chooseReport(name) {
        if (preFormDirty && !acceptEmailSettings())
            return
        selectedReportName = name
        loadEmailFields()
    }

    function loadDetail(config) {
        reportName = text(config.reportName)
        frequency = config.frequency === undefined ? "Daily" : text(config.frequency)
        customDays = config.customDays === undefined ? "1" : text(config.customDays)
        const past = parseInt(text(config.pastDataDays), 10)
        pastDataDays = Math.min(365, Math.max(1, isNaN(past) ? 30 : past))
        recipientEmails = text(config.recipientEmails)
        promptExtra = text(config.promptExtra)
        emailMessageExtra = text(config.emailMessageExtra)
        isolationForestEnabled = config.isolationForestEnabled === true
        reportLanguage = config.reportLanguage === undefined ? "English" : text(config.reportLanguage)
        const collected = {}
        const order = []
        for (const item of list(config.reportItems)) {
            if (!item || item.tag === undefined)
                continue
            const tag = text(item.tag)
            if (!(tag in collected))
                order.push(tag)
            collected[tag] = { tag: tag, enabled: item.enabled === true, observation: text(item.observation) }
        }
        if (availableTags.length === 0)
            tagRows = order.map(tag => collected[tag])
        else
            tagRows = availableTags.map(tag => tag in collected ? collected[tag]
                                                                : { tag: tag, enabled: false, observation: "" })
    }

    function configureSelected() {
        if (selectedReportName.length === 0) {
            saveError = qsTr("Select a report to configure.")
            return
        }
        if (preFormDirty && !acceptEmailSettings())
            return
        const config = findConfig(selectedReportName)
        if (!config) {
            saveError = qsTr("Could not find selected report configuration.")
            return
        }
        loadDetail(config)
        showPreForm = false
        saveError = ""
    }

    function addReport() {
        // The e-mail settings typed on this page go with the new report.
        if (preFormDirty && !acceptEmailSettings())
            return
        const name = newReportName.trim()
        if (name.length === 0) {
            saveError = qsTr("Enter a name for the new report.")
            return
        }
        if (findConfig(name) || heldByRename(name)) {
            saveError = qsTr("A report with this name already exists.")
            return
        }
        const config = {
            reportName: name, reportItems: [], frequency: "Daily", customDays: 1, pastDataDays: 30,
            availableTags: availableTags, email: senderEmail, password: senderPassword, smtpHost: smtpHost,
            smtpPort: validPort(smtpPort), recipientEmails: "", promptExtra: "", emailMessageExtra: "",
            isolationForestEnabled: false, reportLanguage: "English"
        }
        reportConfigs = reportConfigs.concat([config])
        markUnsaved(name)
        selectedReportName = name
        newReportName = ""
        loadEmailFields()
        loadDetail(config)
        showPreForm = false
        saveError = ""
    }

    function deleteSelected() {
        if (selectedReportName.length === 0) {
            saveError = qsTr("Select a report to delete.")
            return
        }
        // Deleting removes the stored report at once: nothing brings it back.
        if (!manager.askConfirmation(qsTr("Delete report"),
                                     qsTr("Delete the report \"%1\"? This cannot be undone.").arg(selectedReportName)))
            return
        const deleted = selectedReportName
        // A report made in this visit is only in the local list: it leaves the list alone. A
        // stored report renamed in this visit goes under the name it is stored under.
        const storedName = storedNameOf(deleted)
        let active = ""
        if (storedName.length > 0) {
            const result = manager.deleteProtocolReportConfig(protocolName, storedName)
            if (!result || result.ok !== true) {
                saveError = result && text(result.error).length > 0 ? text(result.error)
                                                                    : qsTr("Could not delete report configuration.")
                return
            }
            storedReportNames = storedReportNames.filter(name => name !== storedName)
            active = text(result.activeReportName)
        }
        forgetRename(deleted)
        unsavedReportNames = unsavedReportNames.filter(name => name !== deleted)
        reportConfigs = reportConfigs.filter(config => text(config.reportName) !== deleted)
        saveError = ""
        selectedReportName = active
        if (selectedReportName.length === 0)
            selectedReportName = reportNames.length > 0 ? reportNames[0] : ""
        const config = findConfig(selectedReportName)
        if (selectedReportName.length > 0 && config)
            loadDetail(config)
        else if (selectedReportName.length === 0)
            resetDetail()
        loadEmailFields()
        showPreForm = true
    }

    function stageReport() {
        saveError = ""
        const name = reportName.trim()
        if (name.length === 0) {
            saveError = qsTr("Report name is required.")
            return
        }
        const days = leadingNumber(customDays)
        if (frequency === "Custom" && (isNaN(days) || days <= 0)) {
            saveError = qsTr("Custom frequency must be a positive number of days.")
            return
        }
        const past = Number(pastDataDays)
        if (!isFinite(past) || past < 1 || past > 365) {
            saveError = qsTr("Past data days must be between 1 and 365.")
            return
        }
        const staged = {
            reportName: name, reportItems: tagRows, availableTags: availableTags, frequency: frequency,
            customDays: isNaN(days) ? 0 : days, pastDataDays: past, email: senderEmail,
            recipientEmails: recipientEmails, password: senderPassword,
            isolationForestEnabled: isolationForestEnabled, smtpHost: smtpHost, smtpPort: validPort(smtpPort),
            promptExtra: promptExtra, emailMessageExtra: emailMessageExtra, reportLanguage: reportLanguage
        }
        const previous = selectedReportName.length > 0 ? selectedReportName : name
        // A rename onto another report's name would replace that report.
        if (previous !== name && ((findConfig(previous) && findConfig(name))
                                  || (heldByRename(name) && renamedReports[previous] !== name))) {
            saveError = qsTr("A report with this name already exists.")
            return
        }
        const rebuilt = []
        let replaced = false
        for (const config of reportConfigs) {
            const configName = text(config.reportName)
            if (configName.length === 0)
                continue
            if (!replaced && (configName === previous || configName === name)) {
                rebuilt.push(staged)
                replaced = true
            } else if (configName !== name) {
                rebuilt.push(config)
            }
        }
        if (!replaced)
            rebuilt.push(staged)
        reportConfigs = rebuilt
        // A renamed report that was never stored leaves nothing behind under its old name; a
        // stored one is replaced by the save.
        if (previous !== name && !findConfig(previous)) {
            unsavedReportNames = unsavedReportNames.filter(other => other !== previous)
            const storedName = storedNameOf(previous)
            forgetRename(previous)
            if (storedName.length > 0 && storedName !== name) {
                const renamed = Object.assign({}, renamedReports)
                renamed[name] = storedName
                renamedReports = renamed
            }
        }
        markUnsaved(name)
        selectedReportName = name
        loadEmailFields()
        showPreForm = true
        saveError = ""
    }

    function saveSelected() {
        saveError = ""
        if (selectedReportName.length === 0) {
            if (reportName.trim().length > 0) {
                selectedReportName = reportName.trim()
            } else {
                saveError = qsTr("Select a report before saving.")
                return
            }
        }
        if (!acceptEmailSettings())
            return
        const config = findConfig(selectedReportName)
        if (config) {
            senderEmail = text(config.email)
            senderPassword = text(config.password)
            smtpHost = text(config.smtpHost)
            smtpPort = config.smtpPort === undefined ? "587" : text(config.smtpPort)
        } else {
            saveError = qsTr("Could not find selected report configuration.")
            return
        }
        if (text(config.reportName).trim().length === 0) {
            saveError = qsTr("Report name is required.")
            return
        }
        // Every report made in this visit is stored; the selected one last, so that it is the
        // active report.
        const pending = unsavedReportNames.filter(name => name !== selectedReportName && findConfig(name))
                                          .map(name => findConfig(name))
        const reports = pending.concat([config])
        for (const report of reports) {
            const name = text(report.reportName).trim()
            const result = manager.saveProtocolReportConfig(protocolName, saveRequest(report))
            if (!result || result.ok !== true) {
                const reason = result && text(result.error).length > 0 ? text(result.error)
                                                                       : qsTr("Could not save report configuration.")
                saveError = reports.length === 1 ? reason : qsTr("Report \"%1\" not saved: %2").arg(name).arg(reason)
                return
            }
            unsavedReportNames = unsavedReportNames.filter(other => other !== text(report.reportName))
            const before = renamedReports[name]
            forgetRename(name)
            storedReportNames = storedReportNames.filter(other => other !== before && other !== name).concat([name])
        }
        close()
        saved(protocolName)
    }

    // What saveProtocolReportConfig is given for a local report, with the shared e-mail
    // settings as last accepted.
    function saveRequest(config) {
        const name = text(config.reportName).trim()
        return {
            reportName: name,
            previousReportName: renamedReports[name] === undefined ? "" : renamedReports[name],
            reportItems: config.reportItems === undefined ? [] : list(config.reportItems),
            availableTags: availableTags,
            frequency: config.frequency === undefined ? "Daily" : text(config.frequency),
            customDays: config.customDays === undefined ? 1 : config.customDays,
            pastDataDays: config.pastDataDays === undefined ? 30 : config.pastDataDays,
            email: senderEmail.trim(),
            recipientEmails: text(config.recipientEmails).trim(),
            password: senderPassword,
            isolationForestEnabled: config.isolationForestEnabled === true,
            smtpHost: smtpHost.trim(),
            smtpPort: validPort(smtpPort),
            promptExtra: text(config.promptExtra),
            emailMessageExtra: text(config.emailMessageExtra),
            reportLanguage: config.reportLanguage === undefined ? "English" : text(config.reportLanguage)
        }
    }

    function forgetRename(name) {
        if (renamedReports[name] === undefined)
            return
        const renamed = Object.assign({}, renamedReports)
        delete renamed[name]
        renamedReports = renamed
    }

    function markUnsaved(name) {
        if (unsavedReportNames.indexOf(name) < 0)
            unsavedReportNames = unsavedReportNames.concat([name])
    }

    // "Cancel" and Escape: reports made in this visit are dropped only when the user agrees.
    function cancel() {
        const unsaved = unsavedReportNames.filter(name => findConfig(name))
        if (unsaved.length > 0
                && !manager.askConfirmation(manager.unsavedReportsTitle(unsaved),
                                          manager.unsavedReportsQuestion(unsaved)))
            return
        saveError = ""
        close()
    }

    function goBack() {
        saveError = ""
        if (findConfig(reportName.trim()))
            selectedReportName = reportName.trim()
        loadEmailFields()
        showPreForm = true
    }

    function replaceRow(index, key, value) {
        if (index < 0 || index >= tagRows.length)
            return
        const rows = tagRows.slice()
        const row = Object.assign({}, rows[index])
        row[key] = value
        rows[index] = row
        tagRows = rows
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: dialog.opened
        onActivated: dialog.cancel()
    }

    component Caption: Label { color: "#cccccc" }

    contentItem: Rectangle {
        color: "#222"
        radius: 8
        implicitWidth: 640
        implicitHeight: 520

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            Label {
                objectName: "aiReportTitle"
                text: qsTr("Configure AI Report")
                color: "white"
                font.pixelSize: 18
            }
            Label {
                objectName: "aiReportLoadError"
                visible: dialog.loadError.length > 0
                Layout.fillWidth: true
                text: dialog.loadError
                color: "#ff8080"
                wrapMode: Text.Wrap
            }

            Rectangle {
                visible: dialog.showPreForm
                Layout.fillWidth: true
                Layout.fillHeight: true
                color: "#2b2b2b"
                border.color: "#444"
                radius: 4

                ScrollView {
                    id: listScroll
                    objectName: "reportListScroll"
                    anchors.fill: parent
                    anchors.margins: 8
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

                    ColumnLayout {
                        width: listScroll.availableWidth - 12
                        spacing: 6

                        Label {
                            text: qsTr("Select a configured report or create a new one")
                            color: "white"
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Caption { text: qsTr("Configured reports") }
                        NameComboBox {
                            objectName: "reportCombo"
                            Layout.fillWidth: true
                            model: dialog.reportNames
                            currentIndex: dialog.reportNames.length === 0 ? -1
                                          : Math.max(0, dialog.reportNames.indexOf(dialog.selectedReportName))
                            onActivated: index => dialog.chooseReport(dialog.reportNames[index])
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Button {
                                objectName: "configureSelectedButton"
                                text: qsTr("Configure selected")
                                enabled: dialog.reportConfigs.length > 0
                                onClicked: dialog.configureSelected()
                            }
                            Button {
                                objectName: "deleteSelectedButton"
                                text: qsTr("Delete selected")
                                enabled: dialog.reportConfigs.length > 0
                                onClicked: dialog.deleteSelected()
                            }
                        }
                        Caption { text: qsTr("Add new report") }
                        RowLayout {
                            Layout.fillWidth: true
                            TextField {
                                objectName: "newReportNameField"
                                Layout.fillWidth: true
                                placeholderText: qsTr("Report name")
                                text: dialog.newReportName
                                onTextEdited: dialog.newReportName = text
                            }
                            Button {
                                objectName: "addReportButton"
                                text: qsTr("Add")
                                onClicked: dialog.addReport()
                            }
                        }

                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: emailColumn.implicitHeight + 16
                            color: "transparent"
                            border.color: "#555"
                            radius: 4
                            ColumnLayout {
                                id: emailColumn
                                anchors.fill: parent
                                anchors.margins: 8
                                spacing: 4
                                enabled: dialog.selectedReportName.length > 0
                                // White captions would hide the disabled look.
                                opacity: enabled ? 1 : 0.45
                                Label { text: qsTr("Email configuration"); color: "white"; font.bold: true }
                                Caption { text: qsTr("Sender email") }
                                TextField {
                                    objectName: "senderEmailField"
                                    Layout.fillWidth: true
                                    placeholderText: "reports@example.com"
                                    text: dialog.draftSenderEmail
                                    onTextEdited: { dialog.draftSenderEmail = text; dialog.preFormDirty = true }
                                }
                                Caption { text: qsTr("Sender password") }
                                TextField {
                                    id: senderPasswordField
                                    objectName: "senderPasswordField"
                                    Layout.fillWidth: true
                                    rightPadding: showButton.width + 8
                                    placeholderText: qsTr("Email password")
                                    echoMode: dialog.senderPasswordVisible ? TextInput.Normal : TextInput.Password
                                    text: dialog.draftSenderPassword
                                    onTextEdited: { dialog.draftSenderPassword = text; dialog.preFormDirty = true }
                                    RevealButton {
                                        id: showButton
                                        objectName: "passwordToggleButton"
                                        field: senderPasswordField
                                        revealed: dialog.senderPasswordVisible
                                        height: parent.height - 6
                                        onClicked: dialog.senderPasswordVisible = !dialog.senderPasswordVisible
                                    }
                                }
                                Caption { text: qsTr("SMTP host") }
                                TextField {
                                    objectName: "smtpHostField"
                                    Layout.fillWidth: true
                                    placeholderText: "smtp.example.com"
                                    text: dialog.draftSmtpHost
                                    onTextEdited: { dialog.draftSmtpHost = text; dialog.preFormDirty = true }
                                }
                                Caption { text: qsTr("SMTP port") }
                                TextField {
                                    objectName: "smtpPortField"
                                    Layout.fillWidth: true
                                    placeholderText: "587"
                                    validator: IntValidator { bottom: 1; top: 65535 }
                                    inputMethodHints: Qt.ImhDigitsOnly
                                    text: dialog.draftSmtpPort
                                    onTextEdited: { dialog.draftSmtpPort = text; dialog.preFormDirty = true }
                                }
                            }
                        }
                    }
                }
            }

            AiReportLinksForm {
                objectName: "aiReportDetailForm"
                visible: !dialog.showPreForm
                Layout.fillWidth: true
                Layout.fillHeight: true
                reportName: dialog.reportName
                frequency: dialog.frequency
                customDays: dialog.customDays
                pastDataDays: dialog.pastDataDays
                recipientEmails: dialog.recipientEmails
                isolationForestEnabled: dialog.isolationForestEnabled
                promptExtra: dialog.promptExtra
                emailMessageExtra: dialog.emailMessageExtra
                reportLanguage: dialog.reportLanguage
                tagRows: dialog.tagRows
                frequencyOptions: dialog.frequencyOptions
                languageOptions: dialog.languageOptions
                onReportNameEdited: value => dialog.reportName = value
                onTagEnabledEdited: (index, enabled) => dialog.replaceRow(index, "enabled", enabled)
                onTagObservationEdited: (index, value) => dialog.replaceRow(index, "observation", value)
                onFrequencyEdited: value => dialog.frequency = value
                onCustomDaysEdited: value => dialog.customDays = value
                onPastDataDaysEdited: value => dialog.pastDataDays = value
                onIsolationForestEnabledEdited: enabled => dialog.isolationForestEnabled = enabled
                onPromptExtraEdited: value => dialog.promptExtra = value
                onEmailMessageExtraEdited: value => dialog.emailMessageExtra = value
                onReportLanguageEdited: value => dialog.reportLanguage = value
                onRecipientEmailsEdited: value => dialog.recipientEmails = value
            }

            Label {
                objectName: "aiReportSaveError"
                visible: dialog.saveError.length > 0
                Layout.fillWidth: true
                text: dialog.saveError
                color: "#ff8080"
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "aiReportSaveButton"
                    visible: dialog.showPreForm
                    text: qsTr("Save")
                    enabled: dialog.loadError.length === 0 && dialog.selectedReportName.length > 0
                    onClicked: dialog.saveSelected()
                }
                Button {
                    objectName: "aiReportStageButton"
                    visible: !dialog.showPreForm
                    text: qsTr("Save report")
                    enabled: dialog.loadError.length === 0
                    onClicked: dialog.stageReport()
                }
                Button {
                    objectName: "aiReportBackButton"
                    visible: !dialog.showPreForm
                    text: qsTr("Back")
                    onClicked: dialog.goBack()
                }
                Button {
                    objectName: "aiReportCancelButton"
                    text: qsTr("Cancel")
                    onClicked: dialog.cancel()
                }
            }
        }
    }
}

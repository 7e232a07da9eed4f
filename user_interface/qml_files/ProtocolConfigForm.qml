import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings form of one connection type, built from the type's form schema: one control
// per field, the required fields enforced, the values handed back on Save.
Item {
    id: form

    property string protocolType: ""
    property bool goBackEnabled: false
    property bool linksEnabled: false
    property string existingProtocolName: ""
    property var initialValues: ({})

    property var formFields: []
    property var formValues: ({})
    property string loadError: ""
    property bool pruningSelections: false

    readonly property bool canSave: {
        const values = formValues
        return loadError.length === 0 && formFields.length > 0
            && formFields.every(field => !!field.key)
            && !formFields.some(field => isShown(field, values) && isRequired(field, values)
                                         && isEmpty(field, values[field.key]))
    }

    signal saveRequested(string protocolType, var values)
    signal cancelRequested()
    signal backRequested()
    signal linksRequested()

    // Value conversions.

    function truthValue(value) {
        if (typeof value === "boolean")
            return value
        if (value === undefined || value === null)
            return false
        return ["1", "true", "yes", "on"].includes(String(value).toLowerCase())
    }

    function listValue(value) {
        if (value === undefined || value === null)
            return []
        const items = Array.isArray(value) ? Array.from(value, item => String(item).trim())
                                           : String(value).trim().split(",").map(item => item.trim())
        const list = []
        for (const item of items) {
            if (item.length > 0 && !list.includes(item))
                list.push(item)
        }
        return list
    }

    function hasMember(field, name) {
        return field[name] !== undefined && field[name] !== null
    }

    function parsedInteger(value) {
        const text = String(value).trim()
        return /^[+-]?\d+$/.test(text) ? Number(text) : NaN
    }

    function numberValue(field, value) {
        const min = hasMember(field, "min") ? Number(field.min) : -2147483648
        const max = hasMember(field, "max") ? Number(field.max) : 2147483647
        let number = value === undefined || value === null ? NaN : parsedInteger(value)
        if (isNaN(number))
            number = hasMember(field, "min") ? Number(field.min) : 0
        return Math.min(Math.max(number, min), max)
    }

    function isEmpty(field, value) {
        if (field.type === "switch")
            return false
        if (field.type === "multiselect")
            return listValue(value).length === 0
        return value === undefined || value === null || String(value).trim().length === 0
    }

    function defaultValue(field) {
        const hasDefault = hasMember(field, "default")
        switch (field.type) {
        case "combobox":
            if (hasDefault)
                return field["default"]
            return fieldOptions(field).length > 0 ? fieldOptions(field)[0].value : ""
        case "switch":
            return hasDefault ? truthValue(field["default"]) : false
        case "multiselect":
            return hasDefault ? listValue(field["default"]) : []
        case "number":
            if (hasDefault) {
                const number = parsedInteger(field["default"])
                return isNaN(number) ? field["default"] : number
            }
            return hasMember(field, "min") ? field.min : 0
        default:
            return hasDefault ? field["default"] : ""
        }
    }

    function convertedValue(field, value) {
        switch (field.type) {
        case "number": return numberValue(field, value)
        case "multiselect": return listValue(value)
        case "switch": return truthValue(value)
        default: return value
        }
    }

    // Conditions, visibility and requirement, on the given values.

    function matches(value, expected) {
        if (typeof expected === "boolean")
            return truthValue(value) === expected
        return String(value) === String(expected)
    }

    function conditionHolds(condition, values) {
        if (!condition.key)
            return true
        const value = values[condition.key]
        if (hasMember(condition, "notEquals"))
            return !matches(value, condition.notEquals)
        if (hasMember(condition, "equals"))
            return matches(value, condition.equals)
        return truthValue(value)
    }

    function isShown(field, values) {
        return field.visible !== false && (!hasMember(field, "visibleWhen") || conditionHolds(field.visibleWhen, values))
    }

    function isRequired(field, values) {
        return hasMember(field, "requiredWhen") ? conditionHolds(field.requiredWhen, values) : field.required === true
    }

    // Choices of a drop-down list or check-box list.

    function tagSourceName(field) {
        const candidates = [
            field.protocolFieldKey ? formValues[field.protocolFieldKey] : "",
            existingProtocolName,
            formValues["name"],
            (initialValues || {})["name"]
        ]
        for (const candidate of candidates) {
            const name = candidate === undefined || candidate === null ? "" : String(candidate).trim()
            if (name.length > 0)
                return name
        }
        return ""
    }

    function fieldOptions(field) {
        if (field.optionsSource === "protocol_tags") {
            const name = tagSourceName(field)
            return name ? Array.from(manager.getProtocolTags(name), tag => ({ label: tag, value: tag })) : []
        }
        return Array.from(field.options || [], option => {
            if (option === null || typeof option !== "object")
                return { label: String(option), value: option }
            const value = hasMember(option, "value") ? option.value : option.label
            return { label: String(hasMember(option, "label") ? option.label : value), value: value }
        })
    }

    // Loading, editing and saving.

    function setValue(key, value) {
        const values = Object.assign({}, formValues)
        values[key] = value
        formValues = values
    }

    function loadForm() {
        // Every form opens at its top, whatever the previous one showed.
        body.contentY = 0
        loadError = ""
        formFields = []
        formValues = ({})
        if (!protocolType) {
            loadError = qsTr("No protocol type provided.")
            return
        }
        const result = manager.getProtocolFormConfig(protocolType)
        if (!result || result.ok !== true) {
            loadError = result && result.error ? result.error : qsTr("Could not load form configuration.")
            return
        }
        const fields = Array.from(result.fields || [])
        const values = {}
        for (const field of fields) {
            if (field.key)
                values[field.key] = defaultValue(field)
        }
        if (fields.some(field => !field.key)) {
            loadError = qsTr("Invalid form configuration: each field must define a non-empty 'key'.")
            return
        }
        const initial = initialValues || {}
        for (const field of fields) {
            const value = initial[field.key]
            if (value !== undefined && value !== null)
                values[field.key] = convertedValue(field, value)
        }
        formFields = fields
        formValues = values
        pruneTagSelections()
    }

    // Drops selected tags that are no longer among the choices of their check-box list.
    function pruneTagSelections() {
        if (pruningSelections)
            return
        pruningSelections = true
        for (const field of formFields) {
            if (field.type !== "multiselect" || field.optionsSource !== "protocol_tags")
                continue
            const choices = fieldOptions(field).map(option => String(option.value))
            const selected = listValue(formValues[field.key])
            const kept = selected.filter(tag => choices.includes(tag))
            if (kept.length !== selected.length)
                setValue(field.key, kept)
        }
        pruningSelections = false
    }

    // Scrolls the body so that the whole block of a field shows, with the body's margin.
    function scrollIntoView(block) {
        const y = block.mapToItem(body.contentItem, 0, 0).y
        const top = Math.max(0, y - fieldColumn.y)
        const bottom = y + block.height + fieldColumn.y
        if (top < body.contentY)
            body.contentY = top
        else if (bottom > body.contentY + body.height)
            body.contentY = Math.min(bottom - body.height, Math.max(0, body.contentHeight - body.height))
    }

    // A field reached with the keyboard scrolls into view.
    function revealFocusedField() {
        for (let item = form.Window.activeFocusItem; item; item = item.parent) {
            if (item.parent === fieldColumn) {
                scrollIntoView(item)
                return
            }
        }
    }

    function save() {
        const values = {}
        for (const field of formFields) {
            if (field.key)
                values[field.key] = convertedValue(field, formValues[field.key])
        }
        saveRequested(protocolType, values)
    }

    onProtocolTypeChanged: loadForm()
    onInitialValuesChanged: loadForm()
    onExistingProtocolNameChanged: pruneTagSelections()
    onFormValuesChanged: pruneTagSelections()
    Component.onCompleted: loadForm()

    Connections {
        target: form.Window.window
        function onActiveFocusItemChanged() { form.revealFocusedField() }
    }

    Flickable {
        id: body
        objectName: "formBody"

        readonly property bool scrolls: contentHeight > height

        anchors.horizontalCenter: parent.horizontalCenter
        y: 0
        width: Math.min(parent.width, 980)
        height: Math.max(0, Math.min(contentHeight, parent.height - footer.height))
        contentWidth: width
        contentHeight: fieldColumn.implicitHeight + 2 * fieldColumn.y
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // Always drawn while the body scrolls, so that a field below the fold can be guessed.
        ScrollBar.vertical: ScrollBar {
            objectName: "formScrollBar"
            policy: body.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: fieldColumn
            x: 12
            y: 12
            width: body.width - 2 * x - (body.scrolls ? body.ScrollBar.vertical.width : 0)
            spacing: 12
            // Fields that appear, captions that wrap anew: the focused field stays in view.
            onImplicitHeightChanged: Qt.callLater(form.revealFocusedField)

            Label {
                objectName: "loadError"
                Layout.fillWidth: true
                visible: form.loadError.length > 0
                text: form.loadError
                color: "#ff4d4f"
                wrapMode: Text.Wrap
            }

            Repeater {
                model: form.formFields

                delegate: ColumnLayout {
                    id: fieldBlock

                    required property var modelData
                    readonly property var field: modelData
                    readonly property var value: form.formValues[field.key]
                    readonly property bool required: form.isRequired(field, form.formValues)
                    readonly property bool readOnly: field.readonly === true
                    readonly property var options: field.type === "combobox" || field.type === "multiselect"
                                                   ? form.fieldOptions(field) : []
                    readonly property string caption: (field.label || field.key)
                                                      + (required ? " *" : "")
                                                      + (field.scope ? " (" + field.scope + ")" : "")

                    objectName: "field_" + field.key
                    Layout.fillWidth: true
                    visible: form.isShown(field, form.formValues)
                    spacing: 4

                    Label {
                        visible: fieldBlock.field.type !== "switch"
                        Layout.fillWidth: true
                        text: fieldBlock.caption
                        color: "white"
                        wrapMode: Text.Wrap
                    }

                    RowLayout {
                        visible: fieldBlock.field.type === "switch"
                        Layout.fillWidth: true
                        spacing: 8

                        Label {
                            objectName: "switchCaption"
                            Layout.fillWidth: true
                            text: fieldBlock.caption
                            color: "white"
                            wrapMode: Text.Wrap
                        }

                        Switch {
                            id: fieldSwitch
                            objectName: "switch"
                            background: FocusRing { control: fieldSwitch }
                            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                            enabled: !fieldBlock.readOnly
                            checked: form.truthValue(fieldBlock.value)
                            onToggled: form.setValue(fieldBlock.field.key, checked)
                        }
                    }

                    SpinBox {
                        objectName: "spinBox"
                        visible: fieldBlock.field.type === "number"
                        Layout.fillWidth: true
                        editable: !fieldBlock.readOnly
                        enabled: !fieldBlock.readOnly
                        from: form.hasMember(fieldBlock.field, "min") ? fieldBlock.field.min : -2147483648
                        to: form.hasMember(fieldBlock.field, "max") ? fieldBlock.field.max : 2147483647
                        value: form.numberValue(fieldBlock.field, fieldBlock.value)
                        textFromValue: (number) => String(number)
                        valueFromText: (text) => form.numberValue(fieldBlock.field, text)
                        validator: RegularExpressionValidator { regularExpression: /[+-]?\d*/ }
                        onValueModified: form.setValue(fieldBlock.field.key, value)
                    }

                    NameComboBox {
                        objectName: "comboBox"
                        visible: fieldBlock.field.type === "combobox"
                        Layout.fillWidth: true
                        enabled: !fieldBlock.readOnly
                        model: fieldBlock.options.map(option => option.label)
                        currentIndex: {
                            const options = fieldBlock.options
                            if (options.length === 0)
                                return -1
                            // A stored value may be the text of a numeric option ("9600" for
                            // 9600): it is matched by its text when nothing matches exactly.
                            const value = fieldBlock.value
                            let index = options.findIndex(option => option.value === value)
                            if (index < 0 && value !== undefined && value !== null)
                                index = options.findIndex(option => String(option.value) === String(value))
                            return index < 0 ? 0 : index
                        }
                        onActivated: (index) => form.setValue(fieldBlock.field.key, fieldBlock.options[index].value)
                    }

                    Rectangle {
                        visible: fieldBlock.field.type === "multiselect"
                        Layout.fillWidth: true
                        Layout.preferredHeight: fieldBlock.options.length > 0
                                                ? Math.min(checkList.implicitHeight + 12, 180) : 40
                        color: "transparent"
                        border.color: "#3a3a3a"
                        radius: 4

                        Label {
                            anchors.centerIn: parent
                            visible: fieldBlock.options.length === 0
                            text: qsTr("No tags available yet for this protocol.")
                            color: "#8c8c8c"
                        }

                        Flickable {
                            anchors.fill: parent
                            anchors.margins: 6
                            clip: true
                            contentHeight: checkList.implicitHeight

                            Column {
                                id: checkList
                                width: parent.width

                                Repeater {
                                    model: fieldBlock.options

                                    delegate: CheckBox {
                                        id: optionCheck
                                        required property var modelData
                                        background: FocusRing { control: optionCheck }
                                        enabled: !fieldBlock.readOnly
                                        text: modelData.label
                                        checked: form.listValue(fieldBlock.value).includes(String(modelData.value))
                                        onToggled: {
                                            const tag = String(modelData.value)
                                            const list = form.listValue(fieldBlock.value).filter(item => item !== tag)
                                            if (checked)
                                                list.push(tag)
                                            form.setValue(fieldBlock.field.key, list)
                                        }
                                    }
                                }
                            }
                        }
                    }

                    TextField {
                        id: textInput
                        objectName: "textInput"

                        property bool revealed: false
                        readonly property bool masked: fieldBlock.field.echo === "password"

                        visible: !["number", "combobox", "switch", "multiselect"].includes(fieldBlock.field.type)
                        Layout.fillWidth: true
                        readOnly: fieldBlock.readOnly
                        // A field the program fills looks different from one to type into;
                        // its text can still be selected and copied.
                        palette.base: fieldBlock.readOnly ? "#d4d4d4" : "#ffffff"
                        selectByMouse: true
                        text: fieldBlock.value === undefined || fieldBlock.value === null ? "" : String(fieldBlock.value)
                        placeholderText: fieldBlock.field.placeholder || ""
                        echoMode: masked && !revealed ? TextInput.Password : TextInput.Normal
                        rightPadding: masked ? revealButton.width + 8 : leftPadding
                        onTextEdited: form.setValue(fieldBlock.field.key, text)

                        RevealButton {
                            id: revealButton
                            objectName: "revealButton"
                            visible: textInput.masked
                            field: textInput
                            revealed: textInput.revealed
                            height: parent.height - 4
                            onClicked: textInput.revealed = !textInput.revealed
                        }
                    }

                    Label {
                        visible: !!fieldBlock.field.hint
                        Layout.fillWidth: true
                        text: fieldBlock.field.hint || ""
                        color: "#8c8c8c"
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                    }

                    Label {
                        objectName: "requiredMessage"
                        visible: fieldBlock.required && form.isEmpty(fieldBlock.field, fieldBlock.value)
                        text: qsTr("This field is required.")
                        color: "#ff4d4f"
                        font.pixelSize: 11
                    }
                }
            }
        }
    }

    Rectangle {
        id: footer
        objectName: "formFooter"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 56
        color: "#141414"

        RowLayout {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Button {
                objectName: "formLinksButton"
                visible: form.linksEnabled
                text: qsTr("Links")
                onClicked: form.linksRequested()
            }

            Button {
                objectName: "saveButton"
                enabled: form.canSave
                text: qsTr("Save")
                onClicked: form.save()
            }

            Button {
                objectName: "formBackButton"
                visible: form.goBackEnabled
                text: qsTr("Back")
                onClicked: form.backRequested()
            }

            Button {
                objectName: "formCancelButton"
                text: qsTr("Cancel")
                onClicked: form.cancelRequested()
            }
        }
    }
}

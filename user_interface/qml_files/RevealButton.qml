import QtQuick
import QtQuick.Controls

// The small flat "Show"/"Hide" button inside a masked field's right end. It never takes the
// focus: a child of the field, it would pass the keys it does not use on to the field. From
// the keyboard, Ctrl+Shift+H presses it while its field has the focus.
Button {
    id: control

    // The field it sits in, and whether that field shows its text.
    required property Item field
    property bool revealed: false

    flat: true
    focusPolicy: Qt.NoFocus
    anchors.right: parent.right
    anchors.rightMargin: 2
    anchors.verticalCenter: parent.verticalCenter
    font.pixelSize: 11
    text: revealed ? qsTr("Hide") : qsTr("Show")
    ToolTip.visible: hovered
    ToolTip.text: qsTr("Show or hide the text (%1)").arg(revealKey.nativeText)

    Shortcut {
        id: revealKey
        sequence: "Ctrl+Shift+H"
        enabled: control.visible && control.field.activeFocus
        onActivated: control.clicked()
    }
}

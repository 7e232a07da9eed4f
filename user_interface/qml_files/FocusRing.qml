import QtQuick
import QtQuick.Controls

// The keyboard focus mark of a control whose style marks it too faintly to see on the
// window's dark background (a switch, a check box): a ring in the highlight colour while the
// control has the focus from the keyboard. Given as the control's background.
Rectangle {
    required property Item control

    color: "transparent"
    radius: 4
    border.width: 2
    border.color: control.visualFocus ? control.palette.highlight : "transparent"
}

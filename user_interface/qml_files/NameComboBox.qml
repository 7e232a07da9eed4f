import QtQuick
import QtQuick.Controls

// A drop-down list that shows its current text as it is. The style's own shows it in a
// text field whose box ends at the font's descent, which cuts away an underscore at the
// program's font size ("temp_log" read "temp log"); a plain text item draws every glyph.
ComboBox {
    id: control

    contentItem: Text {
        leftPadding: 4
        rightPadding: 4
        text: control.displayText
        font: control.font
        color: control.palette.buttonText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}

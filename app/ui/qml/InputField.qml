import QtQuick
import QtQuick.Controls
import Korvid

// The theme's input: filled with the raised colour, no border line until focused (then a thin
// accent one), 14-unit corners; the label sits inside and moves up once there is text.
TextField {
    id: field
    property string label

    implicitHeight: 56
    leftPadding: 16
    rightPadding: 16
    topPadding: text !== "" || activeFocus ? 24 : 16
    bottomPadding: text !== "" || activeFocus ? 8 : 16
    color: Brand.text
    selectionColor: Brand.alpha(Brand.accent, 0.4)
    selectedTextColor: Brand.text
    placeholderText: ""
    font.pointSize: 15 * 0.75
    verticalAlignment: TextInput.AlignVCenter
    Accessible.name: label

    background: Rectangle {
        radius: 14
        color: Brand.raised
        border.width: field.activeFocus ? 1.5 : 0
        border.color: Brand.accent
    }
    Text {
        objectName: "fieldLabel"
        text: field.label
        color: field.activeFocus ? Brand.accent : Brand.textFaint
        x: field.leftPadding
        readonly property bool raised: field.text !== "" || field.activeFocus
        y: raised ? 7 : (field.height - height) / 2
        font.pointSize: (raised ? 11.5 : 15) * 0.75
    }
}

import QtQuick
import Korvid

// A small icon and a short text, one of a row of facts about the subscription.
Row {
    property string icon
    property alias text: label.text
    spacing: 6
    Icon {
        name: parent.icon
        size: 16
        color: Brand.textMuted
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        id: label
        objectName: "factText"
        textFormat: Text.PlainText
        color: Brand.textMuted
        font.pointSize: 13.5 * 0.75
        font.weight: Font.Medium
        anchors.verticalCenter: parent.verticalCenter
    }
}

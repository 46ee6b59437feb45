import QtQuick
import Korvid

// A pill: a coloured dot and a label.
Rectangle {
    id: badge
    property string label
    property color dot

    implicitWidth: row.implicitWidth + 28
    implicitHeight: 34
    radius: height / 2
    color: Brand.card

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: badge.dot
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "badgeLabel"
            text: badge.label
            color: Brand.textMuted
            font.pointSize: 13.5 * 0.75
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}

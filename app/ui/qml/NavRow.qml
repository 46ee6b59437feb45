import QtQuick
import Korvid

// A settings row: icon, text, optional subtitle, then a chevron, a ring or nothing.
Item {
    id: row
    property string icon
    property string text
    property string subtitle: ""
    property bool chevron: false
    property bool busy: false
    property color tint: Brand.text
    property var onTap: null

    // Anchors rather than layouts: a wrapped text's height follows the width a layout gives it, and
    // a row layout around it asked for another pass on every change ("polish loop detected").
    implicitHeight: Math.max(texts.implicitHeight, lead.height) + 24
    Accessible.role: Accessible.Button
    Accessible.name: text

    MouseArea {
        anchors.fill: parent
        enabled: row.onTap !== null && !row.busy
        onClicked: row.onTap()
    }
    Icon {
        id: lead
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        name: row.icon
        size: 22
        color: row.tint === Brand.text ? Brand.textMuted : row.tint
    }
    Column {
        id: texts
        anchors.left: lead.right
        anchors.leftMargin: 14
        anchors.right: tail.left
        anchors.rightMargin: tail.width > 0 ? 14 : 0
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            objectName: "rowText"
            width: parent.width
            text: row.text
            color: row.tint
            font.pointSize: 14.5 * 0.75
            font.weight: Font.Medium
            wrapMode: Text.Wrap
        }
        Caption {
            objectName: "rowSubtitle"
            visible: row.subtitle !== ""
            width: parent.width
            text: row.subtitle
            wrapMode: Text.Wrap
        }
    }
    Row {
        id: tail
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        Spinner {
            visible: row.busy
            width: 18
            height: 18
        }
        Icon {
            visible: row.chevron
            name: "chevron"
            size: 20
            color: Brand.textFaint
        }
    }
}

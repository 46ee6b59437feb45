import QtQuick
import QtQuick.Layouts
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

    implicitHeight: line.implicitHeight + 24
    Accessible.role: Accessible.Button
    Accessible.name: text

    MouseArea {
        anchors.fill: parent
        enabled: row.onTap !== null && !row.busy
        onClicked: row.onTap()
    }
    RowLayout {
        id: line
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        spacing: 14
        Icon {
            name: row.icon
            size: 22
            color: row.tint === Brand.text ? Brand.textMuted : row.tint
        }
        ColumnLayout {
            Layout.fillWidth: true
            // Wrapped texts must not size their column, or the row lays itself out twice per frame.
            Layout.preferredWidth: 1
            spacing: 2
            Text {
                objectName: "rowText"
                Layout.fillWidth: true
                text: row.text
                color: row.tint
                font.pointSize: 14.5 * 0.75
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
            Caption {
                objectName: "rowSubtitle"
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                wrapMode: Text.Wrap
            }
        }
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

import QtQuick
import QtQuick.Layouts
import Korvid

// One entry of a server list: icon, title and subtitle, then the row's own controls.
BrandCard {
    id: row
    property string flag: ""
    property bool auto: false
    property string title
    property string subtitle: ""
    property bool selected: false
    default property alias trailing: controls.data

    highlighted: selected
    padding: 12
    implicitHeight: line.implicitHeight + 2 * padding

    RowLayout {
        id: line
        width: parent.width
        spacing: 0
        ServerIcon {
            auto: row.auto
            flag: row.flag
        }
        Item { implicitWidth: 14 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                color: Brand.text
                font.pointSize: 14.5 * 0.75
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
            }
            Caption {
                objectName: "rowSubtitle"
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                elide: Text.ElideRight
            }
        }
        // A positioner, not a layout: rows are made and dropped as the list scrolls, and a layout
        // holding children given from outside can be polished after one of them is gone.
        Row {
            id: controls
            spacing: 4
            Layout.leftMargin: children.length > 0 ? 8 : 0
            Layout.fillHeight: true
        }
        Item { implicitWidth: controls.children.length > 0 ? 0 : 8 }
    }
}

import QtQuick
import QtQuick.Layouts
import Korvid

// A notice on the home tab: icon, optional title, text and optional actions.
BrandCard {
    id: banner
    property string icon
    property string title: ""
    property string text
    property color tint: Brand.accent
    // [{label, action}]
    property var actions: []

    RowLayout {
        width: parent.width
        spacing: 14
        Icon {
            Layout.alignment: Qt.AlignTop
            name: banner.icon
            size: 24
            color: banner.tint
        }
        ColumnLayout {
            Layout.fillWidth: true
            // Wrapped texts must not size the row, or it lays itself out again and again.
            Layout.preferredWidth: 1
            spacing: 6
            Text {
                visible: banner.title !== ""
                Layout.fillWidth: true
                text: banner.title
                color: Brand.text
                font.pixelSize: 15
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: banner.text
                color: Brand.textMuted
                font.pointSize: 13.5 * 0.75
                wrapMode: Text.Wrap
            }
            Flow {
                visible: banner.actions.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 8
                Repeater {
                    model: banner.actions
                    delegate: RaisedButton {
                        required property var modelData
                        required property int index
                        text: modelData.label
                        tonal: index === 0
                        plain: index > 0
                        onClicked: modelData.action()
                    }
                }
            }
        }
    }
}

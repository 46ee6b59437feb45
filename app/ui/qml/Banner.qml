import QtQuick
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

    // Plain rows and columns with set widths: wrapped text inside layouts keeps re-laying itself out.
    Row {
        width: parent.width
        spacing: 14
        Icon {
            id: glyph
            name: banner.icon
            size: 24
            color: banner.tint
        }
        Column {
            width: parent.width - glyph.width - parent.spacing
            spacing: 6
            Text {
                visible: banner.title !== ""
                width: parent.width
                text: banner.title
                color: Brand.text
                font.pixelSize: 15
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                visible: banner.text !== ""
                width: parent.width
                text: banner.text
                color: Brand.textMuted
                font.pointSize: 13.5 * 0.75
                wrapMode: Text.Wrap
            }
            Flow {
                visible: banner.actions.length > 0
                width: parent.width
                topPadding: 4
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

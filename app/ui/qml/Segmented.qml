import QtQuick
import Korvid

// A row of equal segments, one of them chosen; no check marks. `options` is [{label, value}].
Rectangle {
    id: bar
    property var options: []
    property string value
    signal chose(string value)

    implicitHeight: 40
    radius: 12
    // The segments not chosen sit on the raised face; the chosen one is tinted with the accent.
    color: Brand.raised

    // A positioner: the segments are made again whenever the texts change language, and a layout
    // over a repeater's items can be polished while the old ones are being destroyed.
    Row {
        id: segments
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0
        Repeater {
            model: bar.options
            delegate: Rectangle {
                required property var modelData
                required property int index
                readonly property bool chosen: bar.value === modelData.value
                objectName: "segment:" + modelData.value
                width: segments.width / Math.max(bar.options.length, 1)
                height: segments.height
                radius: 11
                color: chosen ? Brand.alpha(Brand.accent, 0.2) : Brand.raised
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.label
                Accessible.checked: chosen
                Text {
                    anchors.centerIn: parent
                    width: parent.width - 8
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: modelData.label
                    color: parent.chosen ? Brand.text : Brand.textMuted
                    font.pointSize: 13 * 0.75
                    font.weight: parent.chosen ? Font.DemiBold : Font.Medium
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: bar.chose(modelData.value)
                }
            }
        }
    }
}

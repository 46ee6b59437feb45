import QtQuick
import QtQuick.Controls
import Korvid

// A filled tonal icon button with a tooltip; `selected` shows its icon in the accent colour.
Rectangle {
    id: button
    property string icon
    property string tip
    property bool selected: false
    property var onPress: null

    implicitWidth: 52
    implicitHeight: 52
    radius: 14
    color: area.pressed ? Brand.alpha(Brand.accent, 0.22) : Brand.raised
    Accessible.role: Accessible.Button
    Accessible.name: tip

    Icon {
        anchors.centerIn: parent
        name: button.icon
        size: 22
        color: button.selected ? Brand.accent : Brand.textMuted
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: if (button.onPress) button.onPress()
    }
    ToolTip.visible: area.containsMouse && tip !== ""
    ToolTip.text: tip
    ToolTip.delay: 500
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Korvid

// A rounded card; with a tap action the whole card is a button with a ripple inside its shape.
Rectangle {
    id: card

    property real padding: 16
    property var onTap: null
    property bool highlighted: false
    default property alias content: inner.data

    implicitWidth: inner.implicitWidth + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding
    radius: 22
    color: Brand.card
    border.width: highlighted ? 1.2 : 0
    border.color: Brand.alpha(Brand.accent, 0.55)

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: card.onTap !== null
        onClicked: card.onTap()
    }
    Ripple {
        anchors.fill: parent
        clip: true
        clipRadius: card.radius
        pressed: area.pressed
        anchor: area
        active: area.pressed
        color: Brand.alpha(Brand.text, 0.08)
        visible: card.onTap !== null
    }
    Item {
        id: inner
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
}

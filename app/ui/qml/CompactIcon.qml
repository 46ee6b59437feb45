import QtQuick
import Korvid

// A small icon button inside a row: the star, the cross.
Item {
    id: button
    property string icon
    property color color: Brand.textFaint
    property string tip
    signal clicked()

    implicitWidth: 32
    implicitHeight: 32
    Accessible.role: Accessible.Button
    Accessible.name: tip

    Icon {
        anchors.centerIn: parent
        name: button.icon
        size: 20
        color: button.color
    }
    MouseArea {
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

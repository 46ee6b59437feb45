import QtQuick
import Korvid

// Two ways in, one above the other: a rule, "or", a rule.
Item {
    implicitHeight: or.implicitHeight + 8
    Rectangle {
        anchors.left: parent.left
        anchors.right: or.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        height: 1
        color: Brand.divider
    }
    Caption {
        id: or
        objectName: "orText"
        anchors.centerIn: parent
        text: qsTr("or")
    }
    Rectangle {
        anchors.left: or.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: 1
        color: Brand.divider
    }
}

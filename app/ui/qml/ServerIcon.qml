import QtQuick
import Korvid

// A server's flag in a circle, or the bolt of the automatic choice.
Rectangle {
    property string flag: ""
    property bool auto: false

    width: 42
    height: 42
    radius: 21
    color: auto ? Brand.alpha(Brand.accent, 0.16) : Brand.raised

    Icon {
        visible: parent.auto
        anchors.centerIn: parent
        name: "bolt"
        size: 22
        color: Brand.accent
    }
    Text {
        visible: !parent.auto
        anchors.centerIn: parent
        // Not laid out at all for the bolt: looking up the emoji font is costly.
        text: parent.auto ? "" : parent.flag !== "" ? parent.flag : "🌐"
        font.pixelSize: 21
        color: Brand.text
    }
}

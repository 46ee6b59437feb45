import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvid

ApplicationWindow {
    id: window
    // The root places and sizes the window (the saved place, or a default that fits the screen);
    // below this size a screen's fixed parts would crowd out what scrolls.
    width: 420
    height: 720
    minimumWidth: 360
    minimumHeight: 520
    // Shown by the root once placed.
    visible: false
    title: "KorvidVPN"
    color: Brand.background

    Material.theme: Brand.dark ? Material.Dark : Material.Light
    Material.primary: Brand.accent
    Material.accent: Brand.accent
    Material.background: Brand.background
    Material.foreground: Brand.text

    Root {
        anchors.fill: parent
    }
}

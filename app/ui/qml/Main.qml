import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvid

ApplicationWindow {
    id: window
    width: 420
    height: 860
    visible: true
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

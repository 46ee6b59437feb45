import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvid

// Networks kept out of the tunnel: typed ones, checked before they are saved, and the games preset.
SubPage {
    id: page
    objectName: "netsPage"
    title: qsTr("Networks without VPN")

    property bool refused: false

    function add() {
        const net = ConnectionScope.normalizeNet(field.text)
        if (net === "") {
            refused = true
            return
        }
        refused = false
        const set = ConnectionScope.excludedNets.slice()
        if (set.indexOf(net) < 0)
            set.push(net)
        // Saved even when already listed: the user asked for it, and a live tunnel picks it up again.
        ConnectionScope.setExcludedNets(set)
        field.text = ""
    }

    Connections {
        target: ConnectionScope
        function onGamesAdded(nets, programs) {
            Links.say(qsTr("Added networks: %1, programs: %2").arg(nets).arg(programs))
        }
    }

    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Brand.textMuted
        font.pointSize: 13 * 0.75
        text: qsTr("IPs and subnets reached directly, bypassing the VPN — game servers, for example, for a lower ping. On Linux the system routing sends them past the VPN core entirely.")
    }
    RaisedButton {
        objectName: "gamesButton"
        Layout.fillWidth: true
        iconName: "gamepad"
        tonal: true
        text: qsTr("Games without VPN: Steam, Dota 2, Roblox")
        onClicked: ConnectionScope.addGames()
    }
    Caption {
        Layout.topMargin: 4
        text: qsTr("IP or subnet")
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        TextField {
            id: field
            objectName: "netField"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            placeholderText: "155.133.224.0/21"
            font.family: "monospace"
            // Filled like the sign-in fields, as tall as the button beside it.
            implicitHeight: 48
            leftPadding: 16
            rightPadding: 16
            topPadding: 0
            bottomPadding: 0
            verticalAlignment: TextInput.AlignVCenter
            color: Brand.text
            placeholderTextColor: Brand.textFaint
            selectionColor: Brand.alpha(Brand.accent, 0.4)
            selectedTextColor: Brand.text
            background: Rectangle {
                radius: 14
                color: Brand.raised
                border.width: field.activeFocus ? 1.5 : 0
                border.color: Brand.accent
            }
            onAccepted: page.add()
        }
        Rectangle {
            objectName: "addNet"
            Layout.alignment: Qt.AlignTop
            implicitWidth: 48
            implicitHeight: 48
            radius: 14
            color: Brand.accent
            Accessible.role: Accessible.Button
            Accessible.name: "+"
            Icon { anchors.centerIn: parent; name: "plus"; size: 22; color: "white" }
            MouseArea { anchors.fill: parent; onClicked: page.add() }
        }
    }
    Text {
        objectName: "netError"
        visible: page.refused
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Brand.bad
        font.pointSize: 12.5 * 0.75
        text: qsTr("Use an address like 1.2.3.4 or 1.2.3.0/24")
    }
    Caption {
        objectName: "netsCount"
        text: qsTr("Outside VPN: ") + ConnectionScope.excludedNets.length
    }
    BrandCard {
        Layout.fillWidth: true
        padding: 6
        visible: ConnectionScope.excludedNets.length > 0
        Column {
            width: parent.width
            Repeater {
                model: ConnectionScope.excludedNets
                delegate: RowLayout {
                    required property string modelData
                    objectName: "net:" + modelData
                    width: parent.width
                    Text {
                        Layout.fillWidth: true
                        leftPadding: 10
                        text: modelData
                        color: Brand.text
                        font.pointSize: 13.5 * 0.75
                        font.family: "monospace"
                    }
                    CompactIcon {
                        objectName: "removeNet"
                        icon: "close"
                        tip: "×"
                        onClicked: ConnectionScope.setExcludedNets(ConnectionScope.excludedNets.filter(n => n !== modelData))
                    }
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import Korvid

// The status area: badge, connected time, the connect button and what goes on under it.
Column {
    id: hero
    spacing: 14
    // Read on every tick of the home tab's timer.
    property int tick: 0
    signal diagnostics()

    readonly property int status: ConnectionScope.status
    readonly property string hint: {
        if (status === ConnStatus.Failed) {
            if (ConnectionScope.lastError === "no_servers")
                return qsTr("No server responds right now. Try later or contact support.")
            if (ConnectionScope.lastError === "busy")
                return qsTr("VPN on this computer is already on for another user. Two tunnels on one machine can't work together — ask them to disconnect.")
            return ConnectionScope.lastError
        }
        if (status === ConnStatus.Off && ServersScope.hasServers)
            return qsTr("Tap to connect")
        if (status === ConnStatus.On && ConnectionScope.pickedByPing)
            return qsTr("Picked by ping: the speed check isn't answering")
        return ""
    }
    // While connected the hint, when there is one, goes under the speeds.
    readonly property bool hintUnder: status === ConnStatus.On && hint !== ""

    StatusBadge {
        objectName: "statusBadge"
        anchors.horizontalCenter: parent.horizontalCenter
        label: [qsTr("Not connected"), qsTr("Finding the best server…"), qsTr("Connecting…"), qsTr("Connected"),
                qsTr("Couldn't connect")][hero.status]
        dot: [Brand.textFaint, Brand.warn, Brand.warn, Brand.good, Brand.bad][hero.status]
    }
    Item {
        width: parent.width
        height: 30
        Text {
            objectName: "connectedTime"
            anchors.centerIn: parent
            visible: hero.status === ConnStatus.On
            text: hero.tick >= 0 ? ConnectionScope.connectedFor : ""
            color: Brand.text
            font.pixelSize: 24
            font.weight: Font.Bold
        }
    }
    ConnectButton {
        anchors.horizontalCenter: parent.horizontalCenter
    }
    // The speeds and the hint share one slot that keeps the height of a line while either is
    // empty, so the cards below stay put as the status moves from off through connecting to on.
    Item {
        objectName: "statusLine"
        width: parent.width
        height: hero.hintUnder ? speeds.implicitHeight + 6 + hintText.implicitHeight
                               : Math.max(speeds.implicitHeight, hintText.visible ? hintText.implicitHeight : 0)
        Text {
            id: speeds
            objectName: "speeds"
            visible: hero.status === ConnStatus.On
            anchors.horizontalCenter: parent.horizontalCenter
            y: hero.hintUnder ? 0 : (parent.height - height) / 2
            text: "↓ " + AppScope.speed(ConnectionScope.downSpeed) + "     ↑ " + AppScope.speed(ConnectionScope.upSpeed)
            color: Brand.textMuted
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Text {
            id: hintText
            objectName: "hint"
            visible: hero.hint !== ""
            width: parent.width
            y: hero.hintUnder ? speeds.implicitHeight + 6 : (parent.height - height) / 2
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: hero.hint
            color: hero.status === ConnStatus.Failed ? Brand.bad : Brand.textFaint
            font.pixelSize: 14
        }
    }
    Button {
        objectName: "notWorking"
        visible: hero.status === ConnStatus.Failed
        anchors.horizontalCenter: parent.horizontalCenter
        flat: true
        text: qsTr("Not working?")
        font.pointSize: 14.5 * 0.75
        font.weight: Font.DemiBold
        font.capitalization: Font.MixedCase
        contentItem: Text {
            text: parent.text
            font: parent.font
            color: Brand.accent
        }
        onClicked: hero.diagnostics()
    }
}

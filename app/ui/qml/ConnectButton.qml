import QtQuick
import Korvid

// The large round button: connects, or disconnects while connected; ignores taps while busy or
// without servers.
Item {
    id: control
    objectName: "connectButton"

    readonly property bool connected: ConnectionScope.status === ConnStatus.On
    readonly property bool busy: ConnectionScope.status === ConnStatus.Probing || ConnectionScope.status === ConnStatus.Connecting
    readonly property bool canConnect: ServersScope.hasServers && !busy

    width: 224
    height: 224
    Accessible.role: Accessible.Button
    Accessible.name: connected ? qsTr("Disconnect") : qsTr("Connect")

    function tap() {
        if (connected)
            ConnectionScope.disconnect()
        else if (canConnect)
            ConnectionScope.connect()
    }

    Rectangle {
        width: 216
        height: 216
        radius: 108
        anchors.centerIn: parent
        color: control.connected ? Brand.alpha(Brand.accent, 0.12) : Brand.card
    }
    SpinRing {
        objectName: "spinRing"
        anchors.centerIn: parent
        visible: control.busy
    }

    // The face: the idle one under the connected one, which fades in and out over 300 ms.
    Rectangle {
        id: idleFace
        width: 168
        height: 168
        radius: 84
        anchors.centerIn: parent
        color: Brand.raised
    }
    Canvas {
        id: onFace
        objectName: "connectedFace"
        // Room for the glow around the face.
        width: 168 + 2 * 40
        height: width
        anchors.centerIn: parent
        opacity: control.connected ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const c = width / 2
            // The glow: the accent at 30 % fading out over 36 units around the face. A radial gradient
            // looks the same as a blurred shadow here and costs a fraction of it to paint.
            const glow = ctx.createRadialGradient(c, c, 84 - 8, c, c, 84 + 36)
            glow.addColorStop(0, Brand.alpha(Brand.accent, 0.3))
            glow.addColorStop(0.35, Brand.alpha(Brand.accent, 0.14))
            glow.addColorStop(1, Brand.alpha(Brand.accent, 0))
            ctx.fillStyle = glow
            ctx.fillRect(0, 0, width, height)
            const g = ctx.createLinearGradient(c - 84, c - 84, c + 84, c + 84)
            g.addColorStop(0, Brand.accent)
            g.addColorStop(1, Brand.accent2)
            ctx.beginPath()
            ctx.arc(c, c, 84, 0, 2 * Math.PI)
            ctx.fillStyle = g
            ctx.fill()
        }
        Connections {
            target: Brand
            function onAccentChanged() { onFace.requestPaint() }
        }
    }
    Icon {
        anchors.centerIn: parent
        name: "power"
        size: 72
        color: control.connected ? "white" : Brand.textMuted
    }
    MouseArea {
        anchors.centerIn: parent
        width: 168
        height: 168
        onClicked: control.tap()
    }
}

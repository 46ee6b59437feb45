import QtQuick
import Korvid

// The app's main call to action: a horizontal gradient face with a soft shadow in its first colour.
Item {
    id: button

    property string label
    property var onPress: null
    property string icon: ""
    property bool busy: false
    property var colors: null
    readonly property bool active: onPress !== null && !busy
    readonly property color first: colors ? colors[0] : Brand.accent
    readonly property color last: colors ? colors[colors.length - 1] : Brand.accent2

    implicitHeight: 52
    implicitWidth: content.implicitWidth + 40
    opacity: active || busy ? 1 : 0.5
    Accessible.role: Accessible.Button
    Accessible.name: label

    Canvas {
        id: face
        // Room for the shadow around the face.
        x: -32
        y: -32
        width: button.width + 64
        height: button.height + 64
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const w = button.width, h = button.height, r = 14
            function shape(inset) {
                ctx.beginPath()
                ctx.roundedRect(32 + inset, 32 + inset, w - 2 * inset, h - 2 * inset, r, r)
            }
            // A soft shadow from a face 10 units smaller, lowered 8 units: layers that widen as they fade
            // stand in for a blur of 24, which would cost far more to paint.
            const layers = 8
            for (let i = 0; i < layers; ++i) {
                const spread = -10 + 24 * (i + 1) / layers
                ctx.fillStyle = Brand.alpha(button.first, 0.25 / layers * 1.6 * (1 - i / layers))
                ctx.beginPath()
                ctx.roundedRect(32 - spread, 32 - spread + 8, w + 2 * spread, h + 2 * spread, r + spread / 2, r + spread / 2)
                ctx.fill()
            }
            const g = ctx.createLinearGradient(32, 0, 32 + w, 0)
            const cs = button.colors ? button.colors : [Brand.accent, Brand.accent2]
            for (let i = 0; i < cs.length; ++i)
                g.addColorStop(cs.length > 1 ? i / (cs.length - 1) : 0, cs[i])
            ctx.fillStyle = g
            shape(0)
            ctx.fill()
        }
        Connections {
            target: button
            function onFirstChanged() { face.requestPaint() }
            function onLastChanged() { face.requestPaint() }
            function onWidthChanged() { face.requestPaint() }
            function onHeightChanged() { face.requestPaint() }
        }
    }

    Row {
        id: content
        anchors.centerIn: parent
        readonly property bool leading: button.busy || button.icon !== ""
        spacing: leading ? 9 : 0
        Spinner {
            visible: button.busy
            width: 18
            height: 18
            color: "white"
            anchors.verticalCenter: parent.verticalCenter
        }
        Icon {
            visible: !button.busy && button.icon !== ""
            name: button.icon
            size: 19
            color: "white"
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.label
            color: "white"
            font.pointSize: 14.5 * 0.75
            font.weight: Font.Bold
            elide: Text.ElideRight
            maximumLineCount: 1
            // Whatever room the face leaves beside the ring or icon; the label is cut there.
            width: Math.min(implicitWidth, button.width - 24 - (content.leading ? 19 + 9 : 0))
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: button.active
        onClicked: button.onPress()
    }
}

import QtQuick
import Korvid

// The busy ring around the connect button: an arc of 252 degrees that fades in along its length,
// turning once every 1.1 s. The painting never changes; only the rotation does.
Item {
    id: ring
    property real edge: 216
    width: edge
    height: edge

    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const c = width / 2
            // Qt's conical gradient runs counter-clockwise from its angle, so the stops go from full to
            // clear: clockwise from angle 0 the accent grows from clear to full over the whole turn.
            // Its seam sits a little before angle 0, so the round cap at the start stays clear too.
            const g = ctx.createConicalGradient(c, c, 0.05)
            g.addColorStop(0, Brand.accent)
            g.addColorStop(1, Brand.alpha(Brand.accent, 0))
            ctx.strokeStyle = g
            ctx.lineWidth = 3
            ctx.lineCap = "round"
            ctx.beginPath()
            ctx.arc(c, c, c - 2 - 1.5, 0, 1.4 * Math.PI)
            ctx.stroke()
        }
        Connections {
            target: Brand
            function onAccentChanged() { arc.requestPaint() }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1100
            loops: Animation.Infinite
            running: ring.visible
        }
    }
}

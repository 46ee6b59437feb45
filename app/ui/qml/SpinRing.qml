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
            const c = width / 2, r = width / 2 - 2 - 1.5
            const sweep = 1.4 * Math.PI, steps = 72
            ctx.lineWidth = 3
            // The sweep gradient runs around the whole circle, so the colour at angle a is the accent at
            // a / 2π opacity: short segments each take their own.
            for (let i = 0; i < steps; ++i) {
                const a0 = sweep * i / steps, a1 = sweep * (i + 1) / steps
                ctx.strokeStyle = Brand.alpha(Brand.accent, (a0 + a1) / 2 / (2 * Math.PI))
                ctx.lineCap = i === 0 || i === steps - 1 ? "round" : "butt"
                ctx.beginPath()
                ctx.arc(c, c, r, a0, a1 + 0.01)
                ctx.stroke()
            }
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

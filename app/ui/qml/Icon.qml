import QtQuick
import Korvid

// Line icons drawn on a 24-unit grid: power, globe, person, sliders, wrench, update, warning, bolt,
// chevron, expand, speed.
Canvas {
    id: icon
    property string name
    property color color: Brand.textMuted
    property real size: 24

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onSizeChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.strokeStyle = color
        ctx.fillStyle = color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        const line = (pts) => {
            ctx.beginPath()
            ctx.moveTo(pts[0], pts[1])
            for (let i = 2; i < pts.length; i += 2)
                ctx.lineTo(pts[i], pts[i + 1])
            ctx.stroke()
        }
        const circle = (x, y, r, fill) => {
            ctx.beginPath()
            ctx.arc(x, y, r, 0, 2 * Math.PI)
            fill ? ctx.fill() : ctx.stroke()
        }
        switch (name) {
        case "power":
            ctx.beginPath()
            ctx.arc(12, 13, 8, -Math.PI / 2 + 0.75, -Math.PI / 2 - 0.75 + 2 * Math.PI)
            ctx.stroke()
            line([12, 3, 12, 12])
            break
        case "globe":
            circle(12, 12, 9)
            ctx.beginPath()
            ctx.ellipse(7.5, 3, 9, 18)
            ctx.stroke()
            line([3, 12, 21, 12])
            break
        case "person":
            circle(12, 8, 4)
            ctx.beginPath()
            ctx.moveTo(4.5, 20.5)
            ctx.bezierCurveTo(4.5, 15.5, 8, 14, 12, 14)
            ctx.bezierCurveTo(16, 14, 19.5, 15.5, 19.5, 20.5)
            ctx.stroke()
            break
        case "sliders":
            line([4, 7, 20, 7])
            line([4, 17, 20, 17])
            ctx.fillStyle = color
            circle(9, 7, 2.6, true)
            circle(15, 17, 2.6, true)
            break
        case "wrench":
            // An open-end head at the top right on a diagonal handle.
            ctx.lineWidth = 2.6
            ctx.beginPath()
            ctx.arc(15.5, 8.5, 4.6, -Math.PI / 4 + 0.7, -Math.PI / 4 - 0.7 + 2 * Math.PI)
            ctx.stroke()
            line([12.3, 11.7, 4.5, 19.5])
            break
        case "update":
            line([12, 4, 12, 15])
            line([7.5, 10.5, 12, 15, 16.5, 10.5])
            line([5, 19.5, 19, 19.5])
            break
        case "warning":
            ctx.beginPath()
            ctx.moveTo(12, 3.5)
            ctx.lineTo(21.5, 20)
            ctx.lineTo(2.5, 20)
            ctx.closePath()
            ctx.stroke()
            line([12, 9.5, 12, 14])
            circle(12, 17, 1.2, true)
            break
        case "bolt":
            ctx.beginPath()
            ctx.moveTo(13.5, 2.5)
            ctx.lineTo(5, 13.5)
            ctx.lineTo(11.5, 13.5)
            ctx.lineTo(10.5, 21.5)
            ctx.lineTo(19, 10.5)
            ctx.lineTo(12.5, 10.5)
            ctx.closePath()
            ctx.fill()
            break
        case "chevron":
            line([9.5, 6, 15.5, 12, 9.5, 18])
            break
        case "expand":
            line([6, 9.5, 12, 15.5, 18, 9.5])
            break
        case "speed":
            ctx.beginPath()
            ctx.arc(12, 14, 8.5, Math.PI, 2 * Math.PI)
            ctx.stroke()
            line([12, 14, 16, 9])
            circle(12, 14, 1.5, true)
            break
        }
    }
}

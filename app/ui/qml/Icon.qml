import QtQuick
import Korvid

// Line icons drawn on a 24-unit grid: power, globe, person, sliders, wrench, update, warning, bolt,
// chevron, expand, speed, star, starFilled, close, plus, back, search, network, apps, help, refresh,
// link, delete, send, eye, sort, addLink, ping, gamepad, at, paste, logout, info, devices, traffic, card.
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
        case "star":
        case "starFilled": {
            ctx.beginPath()
            for (let i = 0; i < 10; ++i) {
                const r = i % 2 ? 4.2 : 9.2
                const a = -Math.PI / 2 + i * Math.PI / 5
                const x = 12 + r * Math.cos(a), y = 12.8 + r * Math.sin(a)
                i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)
            }
            ctx.closePath()
            name === "starFilled" ? ctx.fill() : ctx.stroke()
            break
        }
        case "close":
            line([6.5, 6.5, 17.5, 17.5])
            line([17.5, 6.5, 6.5, 17.5])
            break
        case "plus":
            line([12, 5, 12, 19])
            line([5, 12, 19, 12])
            break
        case "back":
            line([14.5, 6, 8.5, 12, 14.5, 18])
            break
        case "search":
            circle(10.5, 10.5, 6)
            line([15, 15, 20, 20])
            break
        case "network":
            circle(12, 5.5, 2.5)
            circle(5.5, 18.5, 2.5)
            circle(18.5, 18.5, 2.5)
            line([12, 8, 12, 12, 5.5, 12, 5.5, 16])
            line([12, 12, 18.5, 12, 18.5, 16])
            break
        case "apps":
            for (let i = 0; i < 4; ++i) {
                ctx.beginPath()
                ctx.roundedRect(4 + (i % 2) * 9, 4 + Math.floor(i / 2) * 9, 7, 7, 2, 2)
                ctx.stroke()
            }
            break
        case "help":
            circle(12, 12, 9)
            ctx.beginPath()
            ctx.arc(12, 10, 3, Math.PI, 0.35 * Math.PI)
            ctx.stroke()
            line([12.9, 12.9, 12, 14])
            circle(12, 17.3, 1.1, true)
            break
        case "refresh":
            ctx.beginPath()
            ctx.arc(12, 12, 7.5, -Math.PI * 0.35, Math.PI * 1.5)
            ctx.stroke()
            line([12, 1.5, 12, 4.5, 15, 4.5])
            break
        case "link":
            ctx.beginPath()
            ctx.roundedRect(3, 8.5, 10, 7, 3.5, 3.5)
            ctx.stroke()
            ctx.beginPath()
            ctx.roundedRect(11, 8.5, 10, 7, 3.5, 3.5)
            ctx.stroke()
            break
        case "delete":
            line([4, 6.5, 20, 6.5])
            line([9.5, 6.5, 9.5, 4, 14.5, 4, 14.5, 6.5])
            line([6.5, 6.5, 7.5, 20, 16.5, 20, 17.5, 6.5])
            break
        case "send":
            ctx.beginPath()
            ctx.moveTo(3, 11)
            ctx.lineTo(21, 3.5)
            ctx.lineTo(14, 21)
            ctx.lineTo(11, 13)
            ctx.closePath()
            ctx.stroke()
            line([11, 13, 21, 3.5])
            break
        case "eye":
            ctx.beginPath()
            ctx.moveTo(2.5, 12)
            ctx.quadraticCurveTo(12, 1.5, 21.5, 12)
            ctx.quadraticCurveTo(12, 22.5, 2.5, 12)
            ctx.stroke()
            circle(12, 12, 3)
            break
        case "sort":
            line([7, 4, 7, 20])
            line([3.5, 16.5, 7, 20, 10.5, 16.5])
            line([13, 6, 21, 6])
            line([13, 11, 19, 11])
            line([13, 16, 17, 16])
            break
        case "addLink":
            ctx.beginPath()
            ctx.roundedRect(2.5, 9, 9, 6.5, 3.2, 3.2)
            ctx.stroke()
            line([8, 12.25, 12, 12.25])
            line([18, 7, 18, 17])
            line([13, 12, 23, 12])
            break
        case "ping":
            line([3, 12, 7, 12, 10, 5, 14, 19, 17, 12, 21, 12])
            break
        case "gamepad":
            ctx.beginPath()
            ctx.roundedRect(2.5, 7, 19, 11, 5.5, 5.5)
            ctx.stroke()
            line([7.5, 10.5, 7.5, 14.5])
            line([5.5, 12.5, 9.5, 12.5])
            circle(15.5, 11.2, 1.1, true)
            circle(17.8, 13.8, 1.1, true)
            break
        case "speed":
            ctx.beginPath()
            ctx.arc(12, 14, 8.5, Math.PI, 2 * Math.PI)
            ctx.stroke()
            line([12, 14, 16, 9])
            circle(12, 14, 1.5, true)
            break
        case "at":
            circle(12, 12, 3.6)
            ctx.beginPath()
            ctx.arc(12, 12, 8.5, 0.35, -0.1 + 2 * Math.PI * 0.93)
            ctx.stroke()
            ctx.beginPath()
            ctx.moveTo(15.6, 8.5)
            ctx.lineTo(15.6, 13.5)
            ctx.quadraticCurveTo(15.8, 16, 18, 16)
            ctx.quadraticCurveTo(20.5, 16, 20.5, 12)
            ctx.stroke()
            break
        case "paste":
            ctx.beginPath()
            ctx.roundedRect(5, 5, 14, 16, 2.5, 2.5)
            ctx.stroke()
            ctx.beginPath()
            ctx.roundedRect(9, 3, 6, 4, 1.5, 1.5)
            ctx.fill()
            line([9, 12, 15, 12])
            line([9, 16, 13, 16])
            break
        case "logout":
            line([14, 4, 6, 4, 6, 20, 14, 20])
            line([10, 12, 21, 12])
            line([17.5, 8.5, 21, 12, 17.5, 15.5])
            break
        case "info":
            circle(12, 12, 9)
            line([12, 11, 12, 16.5])
            circle(12, 7.6, 1.1, true)
            break
        case "devices":
            ctx.beginPath()
            ctx.roundedRect(2.5, 5, 14, 10, 1.8, 1.8)
            ctx.stroke()
            line([6, 19, 13, 19])
            ctx.beginPath()
            ctx.roundedRect(16, 9, 5.5, 11, 1.5, 1.5)
            ctx.stroke()
            break
        case "traffic":
            line([8, 4, 8, 20])
            line([4.5, 7.5, 8, 4, 11.5, 7.5])
            line([16, 4, 16, 20])
            line([12.5, 16.5, 16, 20, 19.5, 16.5])
            break
        case "card":
            ctx.beginPath()
            ctx.roundedRect(2.5, 5.5, 19, 13, 2.5, 2.5)
            ctx.stroke()
            line([2.5, 10, 21.5, 10])
            line([6, 14.5, 10, 14.5])
            break
        }
    }
}

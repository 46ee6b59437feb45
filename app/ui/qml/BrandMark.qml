import QtQuick
import Korvid

// The product's mark: its first letter on the brand gradient.
Item {
    id: mark
    property real size: 28
    width: size
    height: size

    Canvas {
        id: face
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.beginPath()
            ctx.roundedRect(0, 0, width, height, 0.29 * width, 0.29 * width)
            ctx.fillStyle = Brand.gradientFill(ctx, width, height)
            ctx.fill()
        }
        Connections {
            target: Brand
            function onAccentChanged() { face.requestPaint() }
        }
    }
    Text {
        anchors.centerIn: parent
        text: "K"
        color: "white"
        font.pixelSize: 0.46 * mark.size
        font.weight: Font.ExtraBold
    }
}

import QtQuick
import Korvid

// The last minute of speed samples: the download area and line over the upload line.
Canvas {
    id: chart
    property var samples: []

    implicitHeight: 64
    height: 64
    onSamplesChanged: requestPaint()
    onWidthChanged: requestPaint()

    Connections {
        target: Brand
        function onAccentChanged() { chart.requestPaint() }
        function onDividerChanged() { chart.requestPaint() }
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height, n = samples.length
        ctx.strokeStyle = Brand.divider
        ctx.lineWidth = 1
        ctx.beginPath()
        ctx.moveTo(0, h - 0.5)
        ctx.lineTo(w, h - 0.5)
        ctx.stroke()
        if (n < 2)
            return
        let top = 1.0
        for (let i = 0; i < n; ++i)
            top = Math.max(top, samples[i].x, samples[i].y)
        const px = (i) => w * i / (n - 1)
        const py = (v) => h - v / top * (h - 4)

        function downPath() {
            ctx.beginPath()
            ctx.moveTo(0, h)
            for (let i = 0; i < n; ++i)
                ctx.lineTo(px(i), py(samples[i].x))
        }
        const area = ctx.createLinearGradient(0, 0, 0, h)
        area.addColorStop(0, Brand.alpha(Brand.accent2, 0.45))
        area.addColorStop(1, Brand.alpha(Brand.accent, 0))
        downPath()
        ctx.lineTo(w, h)
        ctx.closePath()
        ctx.fillStyle = area
        ctx.fill()

        const stroke = ctx.createLinearGradient(0, 0, w, 0)
        stroke.addColorStop(0, Brand.accent)
        stroke.addColorStop(1, Brand.accent2)
        downPath()
        ctx.strokeStyle = stroke
        ctx.lineWidth = 2
        ctx.stroke()

        ctx.beginPath()
        ctx.moveTo(px(0), py(samples[0].y))
        for (let i = 1; i < n; ++i)
            ctx.lineTo(px(i), py(samples[i].y))
        ctx.strokeStyle = Brand.alpha(Brand.accentSoft, 0.7)
        ctx.lineWidth = 1.2
        ctx.stroke()
    }
}

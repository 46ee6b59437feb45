pragma Singleton
import QtQuick
import Korvid

// The app's colour set. Both sets are constant; the current one slides from one to the other over
// 200 ms when the theme changes, colour by colour (lerp).
QtObject {
    id: brand

    readonly property bool dark: AppScope.dark
    // 0 is the light set, 1 the dark one.
    property real t: dark ? 1 : 0
    Behavior on t { NumberAnimation { duration: 200 } }

    readonly property QtObject lightSet: QtObject {
        readonly property color background: "#FFF5F5F8"
        readonly property color card: "#FFFFFFFF"
        readonly property color raised: "#FFEEEEF3"
        readonly property color divider: "#12000000"
        readonly property color outline: "#21000000"
        readonly property color text: "#FF16161C"
        readonly property color textMuted: "#FF5C5C68"
        readonly property color textFaint: "#FF8A8A96"
        readonly property color accent: "#FF7A5AF0"
        readonly property color accent2: "#FF9B7BFF"
        readonly property color accentSoft: "#FFB9A6FF"
        readonly property color good: "#FF1FA67E"
        readonly property color warn: "#FFB98509"
        readonly property color bad: "#FFD2474F"
    }
    readonly property QtObject darkSet: QtObject {
        readonly property color background: "#FF0E0E12"
        readonly property color card: "#FF17171D"
        readonly property color raised: "#FF212129"
        readonly property color divider: "#0FFFFFFF"
        readonly property color outline: "#1FFFFFFF"
        readonly property color text: "#FFF2F2F5"
        readonly property color textMuted: "#FFA2A2AD"
        readonly property color textFaint: "#FF6F6F7B"
        readonly property color accent: "#FF8F6BFF"
        readonly property color accent2: "#FFB08CFF"
        readonly property color accentSoft: "#FFCBB8FF"
        readonly property color good: "#FF3CCB9C"
        readonly property color warn: "#FFE6B84C"
        readonly property color bad: "#FFE8666D"
    }

    // Per-channel interpolation of two colours; without a second colour, the first as it is.
    function lerp(a, b, f) {
        if (b === undefined || b === null)
            return a
        return Qt.rgba(a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f)
    }
    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, c.a * a) }

    readonly property color background: lerp(lightSet.background, darkSet.background, t)
    readonly property color card: lerp(lightSet.card, darkSet.card, t)
    readonly property color raised: lerp(lightSet.raised, darkSet.raised, t)
    readonly property color divider: lerp(lightSet.divider, darkSet.divider, t)
    readonly property color outline: lerp(lightSet.outline, darkSet.outline, t)
    readonly property color text: lerp(lightSet.text, darkSet.text, t)
    readonly property color textMuted: lerp(lightSet.textMuted, darkSet.textMuted, t)
    readonly property color textFaint: lerp(lightSet.textFaint, darkSet.textFaint, t)
    readonly property color accent: lerp(lightSet.accent, darkSet.accent, t)
    readonly property color accent2: lerp(lightSet.accent2, darkSet.accent2, t)
    readonly property color accentSoft: lerp(lightSet.accentSoft, darkSet.accentSoft, t)
    readonly property color good: lerp(lightSet.good, darkSet.good, t)
    readonly property color warn: lerp(lightSet.warn, darkSet.warn, t)
    readonly property color bad: lerp(lightSet.bad, darkSet.bad, t)

    // The brand gradient runs from the top-left corner to the bottom-right one: fills a path already
    // laid on a Canvas context over a w × h box.
    function gradientFill(ctx, w, h) {
        const g = ctx.createLinearGradient(0, 0, w, h)
        g.addColorStop(0, accent)
        g.addColorStop(1, accent2)
        return g
    }
}

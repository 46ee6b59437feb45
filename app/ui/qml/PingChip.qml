import QtQuick
import Korvid

// A probe result as a coloured latency text; a small ring while the first result is awaited.
Item {
    id: chip
    property var result: null
    property bool busy: false
    property string suffix: ""

    readonly property bool hasResult: result !== null && result !== undefined
    readonly property color tone: !hasResult || !result.ok ? Brand.bad
                                  : result.ttfbMs < 150 ? Brand.good
                                  : result.ttfbMs < 400 ? Brand.warn : Brand.bad

    visible: hasResult || busy
    implicitWidth: hasResult ? row.implicitWidth : busy ? 14 : 0
    implicitHeight: hasResult ? row.implicitHeight : busy ? 14 : 0

    Spinner {
        visible: chip.busy && !chip.hasResult
        width: 14
        height: 14
        anchors.centerIn: parent
    }
    // The chip is as tall as its result text, so a row can centre it like its other controls; the
    // smaller suffix shares the result's baseline.
    Row {
        id: row
        visible: chip.hasResult
        spacing: 0
        Text {
            id: label
            objectName: "pingText"
            text: chip.hasResult ? ServersScope.probeText(chip.result) : ""
            color: chip.tone
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "pingSuffix"
            visible: chip.suffix !== ""
            anchors.baseline: label.baseline
            text: " " + chip.suffix
            color: Brand.textFaint
            font.pixelSize: 11
        }
    }
}

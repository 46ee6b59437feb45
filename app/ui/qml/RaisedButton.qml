import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvid

// The theme's filled and outlined buttons: a raised face, no border line, 14-unit corners; tonal
// ones are tinted with the accent.
Button {
    id: control
    property string iconName: ""
    property bool busy: false
    property bool tonal: false
    // A text button: no face, the label in the accent.
    property bool plain: false
    property color textColor: plain ? Brand.accent : Brand.text

    flat: true
    font.pointSize: 14.5 * 0.75
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    // One line where the label fits, more where a language's text is longer than the window allows.
    implicitHeight: Math.max(46, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    // The face fills the whole button, as tall as the gradient button beside it.
    topInset: 0
    bottomInset: 0

    background: Rectangle {
        radius: 14
        visible: !control.plain
        color: control.tonal ? Brand.alpha(Brand.accent, 0.16) : Brand.raised
        opacity: control.enabled ? 1 : 0.6
    }
    contentItem: Item {
        id: content
        // From the one-line measure, not from the row: the label's width follows the button's, so a
        // button sized by its content would otherwise shrink to nothing.
        implicitWidth: Math.ceil(oneLine.advanceWidth) + 1
                       + (spinner.visible || icon.visible ? 18 + row.spacing : 0)
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Spinner {
                id: spinner
                visible: control.busy
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            Icon {
                id: icon
                visible: !control.busy && control.iconName !== ""
                name: control.iconName
                size: 18
                color: control.textColor
                anchors.verticalCenter: parent.verticalCenter
            }
            TextMetrics {
                id: oneLine
                font: control.font
                text: control.text
            }
            Text {
                // Wraps within the button rather than running past both its edges. Measured apart:
                // a wrapped text's own implicit width follows the width given to it.
                width: Math.min(Math.ceil(oneLine.advanceWidth) + 1,
                                content.width - (spinner.visible || icon.visible ? 18 + row.spacing : 0))
                text: control.text
                font: control.font
                color: control.textColor
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}

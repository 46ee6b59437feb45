import QtQuick
import QtQuick.Layouts
import Korvid

// Traffic of this session; opens to the speed chart and the speed test.
BrandCard {
    id: card
    property bool open: false
    // The card goes with the connection; the next one starts closed again.
    onVisibleChanged: if (!visible) open = false

    ColumnLayout {
        width: parent.width
        spacing: 12
        Item {
            objectName: "detailsHeader"
            Layout.fillWidth: true
            implicitHeight: 26
            RowLayout {
                anchors.fill: parent
                spacing: 8
                Text {
                    text: qsTr("Details")
                    color: Brand.text
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "sessionTraffic"
                    text: "↓ " + AppScope.bytes(ConnectionScope.sessionDown) + "  ↑ " + AppScope.bytes(ConnectionScope.sessionUp)
                    color: Brand.textFaint
                    font.pixelSize: 13
                }
                Icon {
                    objectName: "detailsArrow"
                    name: "expand"
                    size: 20
                    color: Brand.textFaint
                    rotation: card.open ? 180 : 0
                    Behavior on rotation { NumberAnimation { duration: 200 } }
                }
            }
            MouseArea {
                anchors.fill: parent
                onClicked: card.open = !card.open
            }
        }
        SpeedChart {
            objectName: "speedChart"
            visible: card.open
            Layout.fillWidth: true
            // A closed card neither converts nor paints the samples.
            samples: card.open ? ConnectionScope.speedHistory : []
        }
        RowLayout {
            visible: card.open
            Layout.fillWidth: true
            spacing: 14
            RaisedButton {
                objectName: "speedTest"
                text: qsTr("Speed test")
                iconName: "speed"
                busy: DiagnosticsScope.speedTesting
                enabled: !DiagnosticsScope.speedTesting
                onClicked: DiagnosticsScope.runSpeedTest()
            }
            Text {
                objectName: "speedResult"
                Layout.fillWidth: true
                visible: text !== ""
                text: DiagnosticsScope.speedMbps >= 0
                      ? (DiagnosticsScope.speedMbps < 10 ? DiagnosticsScope.speedMbps.toFixed(1) : Math.round(DiagnosticsScope.speedMbps).toString())
                        + qsTr(" Mbit/s")
                      : DiagnosticsScope.speedFailed ? qsTr("Speed test failed") : ""
                color: DiagnosticsScope.speedMbps >= 0 ? Brand.text : Brand.bad
                font.pixelSize: DiagnosticsScope.speedMbps >= 0 ? 18 : 14
                font.weight: DiagnosticsScope.speedMbps >= 0 ? Font.Bold : Font.Normal
            }
        }
    }
}

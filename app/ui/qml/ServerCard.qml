import QtQuick
import QtQuick.Layouts
import Korvid

// The server the tunnel uses or will use; a tap shows the servers tab.
BrandCard {
    id: card
    // The chosen server in manual mode, the running one in automatic mode; may be none.
    readonly property string shown: ServersScope.selected !== "" ? ServersScope.selected : ConnectionScope.activeName
    readonly property var parts: shown !== "" ? AppScope.splitRemarks(shown) : ["", ""]
    readonly property var ping: {
        // Follows the state's notification; pingOf alone would not.
        ServersScope.probeRunning
        return shown !== "" ? ServersScope.pingOf(shown) : undefined
    }

    padding: 14
    RowLayout {
        width: parent.width
        spacing: 14
        ServerIcon {
            auto: card.shown === ""
            flag: card.parts[0]
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "serverName"
                Layout.fillWidth: true
                text: card.shown === "" ? qsTr("Auto") : card.parts[1]
                color: Brand.text
                font.pointSize: 15.5 * 0.75
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Caption {
                objectName: "serverCaption"
                text: card.shown === "" ? qsTr("the fastest available")
                      : ServersScope.selected === "" ? qsTr("Auto") : qsTr("Server")
            }
        }
        PingChip {
            objectName: "serverPing"
            result: card.ping === undefined ? null : card.ping
        }
        Icon {
            name: "chevron"
            size: 20
            color: Brand.textFaint
        }
    }
}

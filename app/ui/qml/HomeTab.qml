import QtQuick
import QtQuick.Layouts
import Korvid

// The first tab: notices, the status area with the connect button, and the cards below it.
Item {
    id: home
    signal showServers()

    readonly property bool autoMode: ServersScope.selected === ""

    // Keeps the connected time moving while the tab exists.
    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: if (ConnectionScope.status === ConnStatus.On) hero.tick++
    }

    Flickable {
        id: flick
        objectName: "homeList"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        // Pulling the list down past its top refreshes the subscription.
        onDragEnded: if (contentY < -72) ServersScope.refresh()

        ColumnLayout {
            id: column
            x: 16
            y: 12
            width: flick.width - 32
            spacing: 12

            Banner {
                objectName: "serviceBanner"
                visible: ConnectionScope.daemonMissing
                Layout.fillWidth: true
                icon: "wrench"
                title: qsTr("KorvidVPN service isn't running")
                text: qsTr("The tunnel is run by the korvidd service. Install it once with sudo ./install.sh from the app folder.")
            }
            Banner {
                objectName: "lockdownBanner"
                visible: ConnectionScope.lockdown && ConnectionScope.status !== ConnStatus.On
                Layout.fillWidth: true
                icon: "wrench"
                title: qsTr("Internet is blocked until the VPN connects")
            }
            Banner {
                objectName: "updateBanner"
                visible: DiagnosticsScope.updateVersion !== ""
                Layout.fillWidth: true
                icon: "update"
                title: qsTr("Version %1 is available").arg(DiagnosticsScope.updateVersion)
                text: qsTr("The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.")
                actions: [
                    { label: qsTr("Update"), action: () => Links.openBot("app") },
                    { label: qsTr("Download from the website"), action: () => Links.openUrl("/download.html") }
                ]
            }
            BlockedCard {
                objectName: "blockedCard"
                visible: ServersScope.hasSub && ServersScope.subBlocked
                Layout.fillWidth: true
            }
            NoSubCard {
                objectName: "noSubCard"
                visible: !ServersScope.hasSub && AccountScope.hasAccount && !AccountScope.accountSubActive
                Layout.fillWidth: true
            }
            Banner {
                objectName: "stalledBanner"
                visible: ConnectionScope.stalled
                Layout.fillWidth: true
                icon: "warning"
                tint: Brand.warn
                text: home.autoMode
                      ? qsTr("No server responds right now. Try later or contact support.")
                      : qsTr("The server stopped responding. Pick another one or switch to Auto — it switches by itself.")
            }
            Text {
                objectName: "subError"
                visible: ServersScope.subErrorText !== ""
                Layout.fillWidth: true
                text: ServersScope.subErrorText
                color: Brand.bad
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pointSize: 13.5 * 0.75
            }
            Hero {
                id: hero
                objectName: "hero"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                onDiagnostics: Links.openDiagnostics()
            }
            ServerCard {
                objectName: "serverCard"
                visible: ServersScope.hasServers
                Layout.fillWidth: true
                onTap: () => home.showServers()
            }
            DetailsCard {
                objectName: "detailsCard"
                visible: ConnectionScope.status === ConnStatus.On
                Layout.fillWidth: true
            }
            SubCard {
                objectName: "subCard"
                tick: hero.tick
                visible: ServersScope.hasSub
                Layout.fillWidth: true
            }
        }
    }

    // The pull indicator stays while the refresh runs.
    Spinner {
        objectName: "refreshSpinner"
        visible: ServersScope.refreshing
        width: 22
        height: 22
        y: 4
        anchors.horizontalCenter: parent.horizontalCenter
    }
}

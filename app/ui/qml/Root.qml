import QtQuick
import QtQuick.Controls
import Korvid

// Shows the shell once the user has a subscription, a session or a manual server, else the
// welcome flow; the state's next change swaps them, there is no navigation between the two.
Item {
    id: root

    Loader {
        anchors.fill: parent
        sourceComponent: AppScope.showShell ? shell : welcome
    }
    Component { id: shell; Shell {} }
    Component { id: welcome; WelcomePage {} }

    Connections {
        target: AppScope
        function onLinkArrived(text) { Links.openDeepLink(text) }
    }
    // Back in the foreground: the daemon's tunnel may have changed meanwhile.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                AppScope.syncTunnel()
        }
    }
}

import QtQuick
import QtQuick.Controls
import Korvid

// Shows the shell once the user has a subscription, a session or a manual server, else the
// welcome flow; the state's next change swaps them, there is no navigation between the two.
// Messages and dialogs live here, above both, so that a flow's result outlives the screen that
// started it.
Item {
    id: root

    Loader {
        anchors.fill: parent
        sourceComponent: AppScope.showShell ? shell : welcome
    }
    Component { id: shell; Shell {} }
    Component { id: welcome; WelcomePage {} }

    Component.onCompleted: {
        Links.scope = AppScope
        Links.servers = ServersScope
        Links.account = AccountScope
        Links.host = root
    }
    Component.onDestruction: {
        if (Links.host === root)
            Links.host = null
    }

    Connections {
        target: AppScope
        function onLinkArrived(text) { Links.openDeepLink(text) }
    }
    // Back in the foreground: the daemon's tunnel may have changed meanwhile.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                ConnectionScope.syncTunnel()
        }
    }

    Connections {
        target: Links
        function onMessage(text) {
            toastText.text = text
            toast.visible = true
            toastTimer.restart()
        }
    }
    Rectangle {
        id: toast
        objectName: "toast"
        visible: false
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        // Above the shell's navigation bar.
        anchors.bottomMargin: AppScope.showShell ? 90 : 24
        width: Math.min(parent.width - 32, toastText.implicitWidth + 32)
        height: toastText.implicitHeight + 24
        radius: 14
        color: Brand.raised
        Text {
            id: toastText
            objectName: "toastText"
            textFormat: Text.PlainText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, toast.parent.width - 64)
            wrapMode: Text.Wrap
            color: Brand.text
            font.pointSize: 13.5 * 0.75
        }
        Timer {
            id: toastTimer
            interval: 4000
            onTriggered: toast.visible = false
        }
    }
}

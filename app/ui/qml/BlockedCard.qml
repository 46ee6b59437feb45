import QtQuick
import QtQuick.Layouts
import Korvid

// A subscription that lists only notices: the service has stopped it.
BrandCard {
    ColumnLayout {
        width: parent.width
        spacing: 8
        Text {
            objectName: "blockedTitle"
            Layout.fillWidth: true
            text: ServersScope.subStatus === "devices" ? qsTr("Device limit exceeded") : qsTr("Subscription has ended")
            color: Brand.bad
            font.pixelSize: 16
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Repeater {
            model: ServersScope.subNotices
            delegate: Text {
                required property string modelData
                Layout.fillWidth: true
                text: modelData
                color: Brand.textMuted
                font.pointSize: 13.5 * 0.75
                wrapMode: Text.Wrap
            }
        }
        GradientButton {
            objectName: "blockedRenew"
            visible: ServersScope.ours
            Layout.fillWidth: true
            Layout.topMargin: 4
            label: qsTr("Renew")
            onPress: () => Links.openPayment()
        }
    }
}

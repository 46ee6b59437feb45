import QtQuick
import QtQuick.Layouts
import Korvid

// A signed-in account without an active subscription.
BrandCard {
    ColumnLayout {
        width: parent.width
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: qsTr("Subscription inactive")
            color: Brand.text
            font.pixelSize: 16
            font.weight: Font.Bold
        }
        GradientButton {
            Layout.fillWidth: true
            label: qsTr("Renew")
            onPress: () => Links.openPayment()
        }
        RaisedButton {
            objectName: "trialButton"
            visible: AccountScope.trialOffered
            Layout.fillWidth: true
            text: qsTr("Start free trial")
            enabled: !AccountScope.accountBusy
            onClicked: Links.activateTrial()
        }
    }
}

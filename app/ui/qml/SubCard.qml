import QtQuick
import QtQuick.Layouts
import Korvid

// The subscription: days left, traffic used of the quota, announcements, renew and support.
BrandCard {
    id: card
    // Rebuilt on the home tab's tick as well, so "Updated" and the days left follow the clock.
    property int tick: 0

    ColumnLayout {
        width: parent.width
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "subTitle"
                Layout.fillWidth: true
                text: card.tick >= 0 && (ServersScope.subDaysLeft < 0 || ServersScope.subBlocked)
                      ? qsTr("Subscription") : AppLocalizations.daysLeft(ServersScope.subDaysLeft)
                color: Brand.text
                font.pixelSize: 16
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Caption {
                objectName: "subUpdated"
                visible: ServersScope.hasFetchedAt
                text: card.tick >= 0 ? qsTr("Updated ") + ServersScope.fetchedWhen : ""
            }
        }
        Rectangle {
            objectName: "subProgress"
            visible: !ServersScope.subBlocked && ServersScope.subTotal > 0
            Layout.fillWidth: true
            height: 6
            radius: 4
            color: Brand.raised
            Rectangle {
                objectName: "subProgressFill"
                height: parent.height
                radius: 4
                width: parent.width * Math.max(0, Math.min(1, ServersScope.subUsed / Math.max(1, ServersScope.subTotal)))
                color: Brand.accent
            }
        }
        Caption {
            objectName: "subUsage"
            visible: !ServersScope.subBlocked
            text: ServersScope.subTotal <= 0
                  ? AppScope.gigabytes(ServersScope.subUsed) + qsTr(", unlimited")
                  : AppScope.gigabytes(ServersScope.subUsed) + qsTr(" of ") + AppScope.gigabytes(ServersScope.subTotal)
        }
        Repeater {
            model: ServersScope.subAnnounce
            delegate: Text {
                required property string modelData
                Layout.fillWidth: true
                text: modelData
                color: Brand.textMuted
                font.pointSize: 13.5 * 0.75
                wrapMode: Text.Wrap
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 2
            spacing: 10
            GradientButton {
                objectName: "subRenew"
                visible: ServersScope.ours
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: qsTr("Renew")
                onPress: () => Links.openPayment()
            }
            RaisedButton {
                objectName: "subSupport"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 52
                text: qsTr("Support")
                // Without a support address of its own, the service's bot answers.
                onClicked: Links.openBotUrl(ServersScope.subSupportUrl !== "" ? ServersScope.subSupportUrl
                                                                          : AppScope.botWebUri(undefined))
            }
        }
    }
}

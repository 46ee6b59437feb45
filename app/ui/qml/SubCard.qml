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
                text: card.tick >= 0 && (AppScope.subDaysLeft < 0 || AppScope.subBlocked)
                      ? qsTr("Subscription") : AppLocalizations.daysLeft(AppScope.subDaysLeft)
                color: Brand.text
                font.pixelSize: 16
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Caption {
                objectName: "subUpdated"
                visible: AppScope.hasFetchedAt
                text: card.tick >= 0 ? qsTr("Updated ") + AppScope.fetchedWhen : ""
            }
        }
        Rectangle {
            objectName: "subProgress"
            visible: !AppScope.subBlocked && AppScope.subTotal > 0
            Layout.fillWidth: true
            height: 6
            radius: 4
            color: Brand.raised
            Rectangle {
                objectName: "subProgressFill"
                height: parent.height
                radius: 4
                width: parent.width * Math.max(0, Math.min(1, AppScope.subUsed / Math.max(1, AppScope.subTotal)))
                color: Brand.accent
            }
        }
        Caption {
            objectName: "subUsage"
            visible: !AppScope.subBlocked
            text: AppScope.subTotal <= 0
                  ? AppScope.gigabytes(AppScope.subUsed) + qsTr(", unlimited")
                  : AppScope.gigabytes(AppScope.subUsed) + qsTr(" of ") + AppScope.gigabytes(AppScope.subTotal)
        }
        Repeater {
            model: AppScope.subAnnounce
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
                visible: AppScope.ours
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
                onClicked: Links.openBotUrl(AppScope.subSupportUrl !== "" ? AppScope.subSupportUrl
                                                                          : AppScope.botWebUri(undefined))
            }
        }
    }
}

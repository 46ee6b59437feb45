import QtQuick
import Korvid

// The account's subscription: its status, term and facts, renewal, the trial and Telegram binding.
BrandCard {
    id: card
    objectName: "accountSubCard"
    highlighted: AccountScope.accountSubActive
    property var guard: ({ alive: true })
    Component.onDestruction: guard.alive = false

    Column {
        width: parent.width
        spacing: 12

        StatusBadge {
            objectName: "accountSubBadge"
            label: AccountScope.accountSubActive ? qsTr("Subscription active") : qsTr("Subscription inactive")
            dot: AccountScope.accountSubActive ? Brand.good : Brand.bad
            color: Brand.raised
        }
        Row {
            objectName: "foreignSub"
            visible: AccountScope.foreignSub
            width: parent.width
            spacing: 10
            Icon {
                id: infoIcon
                name: "info"
                size: 20
                color: Brand.warn
            }
            Column {
                width: parent.width - infoIcon.width - parent.spacing
                spacing: 4
                Text {
                    width: parent.width
                    text: qsTr("VPN runs on another account's subscription")
                    color: Brand.text
                    font.pointSize: 14 * 0.75
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    width: parent.width
                    text: qsTr("You're signed in with a Telegram account that has no subscription of its own. To see its term and traffic here, sign out and sign in with the Telegram account that owns the subscription.")
                    color: Brand.textMuted
                    font.pointSize: 13 * 0.75
                    wrapMode: Text.Wrap
                }
            }
        }
        Text {
            objectName: "accountExpiry"
            textFormat: Text.PlainText
            visible: AccountScope.accountSubActive && AccountScope.accountExpiry !== ""
            width: parent.width
            text: qsTr("until ") + AccountScope.accountExpiry
            color: Brand.text
            font.pixelSize: 26
            font.weight: Font.ExtraBold
            wrapMode: Text.Wrap
        }
        Flow {
            width: parent.width
            spacing: 16
            Fact {
                objectName: "factTraffic"
                visible: AccountScope.accountTraffic !== ""
                icon: "traffic"
                text: AccountScope.accountTraffic + " " + qsTr("GB")
            }
            Fact {
                objectName: "factDevices"
                icon: "devices"
                text: qsTr("Devices: ") + AccountScope.deviceLimit
            }
            Fact {
                objectName: "factPrice"
                visible: AccountScope.accountPrice !== ""
                icon: "card"
                text: AccountScope.accountPrice + qsTr(" ₽ per month")
            }
        }
        GradientButton {
            objectName: "accountRenew"
            width: parent.width
            label: qsTr("Renew")
            onPress: () => Links.openPayment()
        }
        RaisedButton {
            objectName: "accountTrial"
            visible: AccountScope.trialOffered
            enabled: !AccountScope.accountBusy
            busy: AccountScope.accountBusy
            width: parent.width
            text: qsTr("Start free trial")
            onClicked: Links.activateTrial()
        }
        RaisedButton {
            objectName: "linkTelegram"
            visible: AccountScope.telegramId === ""
            width: parent.width
            iconName: "send"
            text: qsTr("Link Telegram")
            onClicked: Links.bindTelegram(card.guard)
        }
        Caption {
            objectName: "trialNote"
            visible: AccountScope.telegramId === ""
            width: parent.width
            text: qsTr("The free trial is available to accounts with Telegram linked.")
            wrapMode: Text.Wrap
        }
    }
}

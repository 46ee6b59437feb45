import QtQuick
import Korvid

// Sign-in through the service's bot: a button in Telegram's colours, or, while the bot's
// confirmation is awaited, a box that says so with a way to cancel or to open the bot again.
Item {
    id: block
    objectName: "telegramLogin"
    // Cleared when the block goes, so that a bot answer arriving later opens no dialog over a
    // screen that is gone.
    property var guard: ({ alive: true })
    Component.onDestruction: guard.alive = false

    implicitHeight: AccountScope.tgWaiting ? box.height : button.implicitHeight

    GradientButton {
        id: button
        objectName: "telegramButton"
        visible: !AccountScope.tgWaiting
        width: parent.width
        label: qsTr("Sign in with Telegram")
        icon: "send"
        colors: ["#FF2AABEE", "#FF229ED9"]
        onPress: () => Links.telegramLogin(block.guard)
    }

    Rectangle {
        id: box
        objectName: "telegramWaiting"
        visible: AccountScope.tgWaiting
        width: parent.width
        height: waitColumn.implicitHeight + 24
        radius: 14
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(0x2A / 255, 0xAB / 255, 0xEE / 255, 0.5)
        Column {
            id: waitColumn
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 4
            Row {
                width: parent.width
                spacing: 10
                Spinner {
                    id: spin
                    width: 18
                    height: 18
                    color: "#FF2AABEE"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "telegramWaitingText"
                    width: parent.width - spin.width - parent.spacing
                    text: qsTr("Press Start in the bot — you'll be signed in automatically.")
                    color: Brand.text
                    font.pointSize: 14 * 0.75
                    wrapMode: Text.Wrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Flow {
                width: parent.width
                layoutDirection: Qt.RightToLeft
                spacing: 4
                RaisedButton {
                    objectName: "telegramAgain"
                    plain: true
                    text: qsTr("Open the bot again")
                    onClicked: Links.telegramLogin(block.guard)
                }
                RaisedButton {
                    objectName: "telegramCancel"
                    plain: true
                    text: qsTr("Cancel")
                    onClicked: AccountScope.cancelTelegramLogin()
                }
            }
        }
    }
}

import QtQuick
import Korvid

// Who is signed in: an avatar with the first letter, the name, the e-mail and the Telegram id.
BrandCard {
    id: card
    objectName: "profileCard"
    implicitHeight: Math.max(avatar.height, about.implicitHeight) + 2 * padding

    Item {
        width: parent.width
        height: Math.max(avatar.height, about.implicitHeight)
        Canvas {
            id: avatar
            width: 52
            height: 52
            anchors.verticalCenter: parent.verticalCenter
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, width / 2, 0, 2 * Math.PI)
                ctx.fillStyle = Brand.gradientFill(ctx, width, height)
                ctx.fill()
            }
            Connections {
                target: Brand
                function onAccentChanged() { avatar.requestPaint() }
            }
            Text {
                objectName: "avatarLetter"
                anchors.centerIn: parent
                text: AccountScope.accountInitial
                color: "white"
                font.pixelSize: 22
                font.weight: Font.Bold
            }
        }
        Column {
            id: about
            anchors.left: avatar.right
            anchors.leftMargin: 14
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text {
                objectName: "profileName"
                textFormat: Text.PlainText
                width: parent.width
                text: AccountScope.accountName
                color: Brand.text
                font.pixelSize: 17
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Text {
                objectName: "profileEmail"
                textFormat: Text.PlainText
                visible: AccountScope.accountEmail !== ""
                width: parent.width
                text: AccountScope.accountEmail
                color: Brand.textMuted
                font.pointSize: 13.5 * 0.75
                elide: Text.ElideRight
            }
            Row {
                visible: AccountScope.telegramId !== ""
                spacing: 6
                Icon {
                    name: "send"
                    size: 14
                    color: "#FF2AABEE"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "profileTelegram"
                    text: "Telegram · " + AccountScope.telegramId
                    color: Brand.textMuted
                    font.pointSize: 13.5 * 0.75
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}

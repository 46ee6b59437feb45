import QtQuick
import Korvid

// The first screen without a subscription, a session or a server of one's own: Telegram, e-mail or
// a pasted link.
ScreenBackground {
    id: page
    objectName: "welcome"
    property bool emailOpen: false

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            width: Math.min(flick.width - 40, 440)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.height - implicitHeight) / 2)
            spacing: 14

            BrandMark {
                size: 60
                anchors.horizontalCenter: parent.horizontalCenter
            }
            StatusBadge {
                objectName: "engineBadge"
                anchors.horizontalCenter: parent.horizontalCenter
                label: AppScope.engineName + qsTr(" · no logs")
                dot: Brand.good
            }
            Text {
                objectName: "headline"
                width: parent.width
                topPadding: 6
                text: qsTr("VPN that just works")
                color: Brand.text
                font.pixelSize: 28
                font.weight: Font.ExtraBold
                font.letterSpacing: -0.4
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "welcomeText"
                width: parent.width
                bottomPadding: 10
                text: qsTr("Sign in with Telegram or email and your subscription loads by itself. Have a subscription or server link (vless, hysteria2, etc.)? Paste it.")
                color: Brand.textMuted
                font.pointSize: 14.5 * 0.75
                lineHeight: 1.2
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            TelegramLogin {
                width: parent.width
            }
            RaisedButton {
                objectName: "emailButton"
                width: parent.width
                implicitHeight: 52
                iconName: "at"
                text: qsTr("Sign in with email")
                onClicked: page.emailOpen = true
            }
            RaisedButton {
                objectName: "pasteButton"
                anchors.horizontalCenter: parent.horizontalCenter
                plain: true
                iconName: "paste"
                text: qsTr("Paste a link")
                onClicked: Links.pasteImport()
            }
        }
    }

    Loader {
        objectName: "emailLoader"
        anchors.fill: parent
        active: page.emailOpen
        sourceComponent: EmailPage {
            onBack: page.emailOpen = false
        }
    }
}

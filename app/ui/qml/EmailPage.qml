import QtQuick
import Korvid

// E-mail sign-in over the welcome screen, with its own way back.
ScreenBackground {
    id: page
    objectName: "emailPage"
    signal back()

    Row {
        id: bar
        x: 8
        height: 56
        spacing: 4
        CompactIcon {
            objectName: "backButton"
            icon: "back"
            color: Brand.text
            implicitWidth: 44
            implicitHeight: 44
            anchors.verticalCenter: parent.verticalCenter
            onClicked: page.back()
        }
        Text {
            objectName: "pageTitle"
            text: qsTr("Sign in with email")
            color: Brand.text
            font.pointSize: 18 * 0.75
            font.weight: Font.Bold
            font.letterSpacing: -0.2
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: card.height + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        BrandCard {
            id: card
            width: Math.min(parent.width - 32, 440)
            x: (parent.width - width) / 2
            y: 8
            padding: 20
            EmailAuthForm {
                width: parent.width
                onDone: () => page.back()
            }
        }
    }
}

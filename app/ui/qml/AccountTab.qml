import QtQuick
import Korvid

// The account: a way to sign in while signed out, then who is signed in and their subscription.
Item {
    id: tab

    Flickable {
        id: flick
        objectName: "accountList"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 16
            y: 8
            width: flick.width - 32
            spacing: 14

            // Signed out. Inside a loader so that the form's inputs go once the user is in.
            Loader {
                objectName: "signInCard"
                active: !AccountScope.hasSession
                visible: active
                width: parent.width
                sourceComponent: BrandCard {
                    padding: 20
                    Column {
                        width: parent.width
                        spacing: 14
                        Text {
                            text: qsTr("Account")
                            color: Brand.text
                            font.pixelSize: 18
                            font.weight: Font.Bold
                        }
                        TelegramLogin { width: parent.width }
                        OrDivider { width: parent.width }
                        EmailAuthForm { width: parent.width }
                    }
                }
            }

            Item {
                visible: AccountScope.hasSession && !AccountScope.hasAccount
                width: parent.width
                height: 160
                Spinner {
                    objectName: "accountLoading"
                    width: 32
                    height: 32
                    stroke: 3
                    anchors.centerIn: parent
                }
            }

            AccountProfile {
                visible: AccountScope.hasAccount
                width: parent.width
            }
            AccountSubscription {
                visible: AccountScope.hasAccount
                width: parent.width
            }
            RaisedButton {
                objectName: "signOut"
                visible: AccountScope.hasAccount
                plain: true
                anchors.horizontalCenter: parent.horizontalCenter
                iconName: "logout"
                textColor: Brand.bad
                text: qsTr("Sign out")
                onClicked: AccountScope.logout()
            }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Korvid

// The main window content: the header, four tabs that all stay alive, the bottom navigation.
ScreenBackground {
    id: shell
    objectName: "shell"
    property int current: 0

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Row {
            Layout.fillWidth: true
            Layout.topMargin: 14
            Layout.bottomMargin: 6
            Layout.leftMargin: 20
            spacing: 10
            BrandMark { size: 28; anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: "KorvidVPN"
                color: Brand.text
                font.pointSize: 18 * 0.75
                font.weight: Font.Bold
                font.letterSpacing: -0.2
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        StackLayout {
            id: tabs
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: shell.current

            Item {
                HomeTab {
                    objectName: "homeTab"
                    width: Math.min(parent.width, 520)
                    height: parent.height
                    anchors.horizontalCenter: parent.horizontalCenter
                    onShowServers: shell.current = 1
                }
            }
            Item {
                ServersTab {
                    objectName: "serversTab"
                    width: Math.min(parent.width, 520)
                    height: parent.height
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
            Item {
                AccountTab {
                    objectName: "accountTab"
                    width: Math.min(parent.width, 520)
                    height: parent.height
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
            Item {
                SettingsTab {
                    objectName: "settingsTab"
                    width: Math.min(parent.width, 520)
                    height: parent.height
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: Brand.divider
        }
        Row {
            id: nav
            Layout.fillWidth: true
            Layout.preferredHeight: 74
            Repeater {
                model: [
                    { icon: "power", label: qsTr("Home") },
                    { icon: "globe", label: qsTr("Servers") },
                    { icon: "person", label: qsTr("Account") },
                    { icon: "sliders", label: qsTr("Settings") }
                ]
                delegate: Item {
                    required property var modelData
                    required property int index
                    readonly property bool selected: shell.current === index
                    width: nav.width / 4
                    height: nav.height
                    objectName: "nav" + index
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.label

                    Rectangle {
                        id: pill
                        width: 56
                        height: 30
                        radius: 15
                        y: 10
                        anchors.horizontalCenter: parent.horizontalCenter
                        color: parent.selected ? Brand.alpha(Brand.accent, 0.16) : "transparent"
                        Icon {
                            anchors.centerIn: parent
                            size: 22
                            name: modelData.icon
                            color: selected ? Brand.accent : Brand.textFaint
                        }
                    }
                    Text {
                        anchors.top: pill.bottom
                        anchors.topMargin: 5
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.label
                        font.pixelSize: 12
                        font.weight: selected ? Font.Bold : Font.Medium
                        color: selected ? Brand.text : Brand.textFaint
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: shell.current = index
                    }
                }
            }
        }
    }

    // A page over everything, with its own way back.
    property string page: ""
    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
        active: shell.page !== ""
        sourceComponent: shell.page === "diag" ? diagPage : shell.page === "apps" ? appsPage
                         : shell.page === "nets" ? netsPage : null
        Connections {
            target: pageLoader.item
            function onBack() { shell.page = "" }
        }
    }
    Component { id: diagPage; DiagPage {} }
    Component { id: appsPage; AppsPage {} }
    Component { id: netsPage; NetsPage {} }
    Connections {
        target: Links
        function onPageRequested(name) { shell.page = name }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvid

// The fourth tab: appearance, language, the probe method, the subscription's actions, the
// split-tunnelling and diagnostics pages, and the versions.
Item {
    id: tab
    property alias removeDialog: removeDialog

    Flickable {
        id: flick
        objectName: "settingsList"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 16
            y: 8
            width: flick.width - 32
            spacing: 12

            BrandCard {
                objectName: "appearanceCard"
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Caption { text: qsTr("Appearance") }
                    Text { text: qsTr("Theme"); color: Brand.text; font.pointSize: 14 * 0.75; font.weight: Font.Medium }
                    Segmented {
                        objectName: "themeChoice"
                        Layout.fillWidth: true
                        value: AppScope.themeMode
                        options: [
                            { label: qsTr("System"), value: "system" },
                            { label: qsTr("Light"), value: "light" },
                            { label: qsTr("Dark"), value: "dark" }
                        ]
                        onChose: (v) => AppScope.setTheme(v)
                    }
                    Text { text: qsTr("Language"); color: Brand.text; font.pointSize: 14 * 0.75; font.weight: Font.Medium }
                    Segmented {
                        objectName: "languageChoice"
                        Layout.fillWidth: true
                        // A saved language other than these two leaves every segment unchosen.
                        value: AppScope.locale
                        options: [
                            { label: qsTr("System"), value: "" },
                            { label: "Русский", value: "ru" },
                            { label: "English", value: "en" }
                        ]
                        onChose: (v) => AppScope.setLocale(v)
                    }
                }
            }

            BrandCard {
                objectName: "checkCard"
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Caption { text: qsTr("Server check") }
                    Segmented {
                        objectName: "methodChoice"
                        Layout.fillWidth: true
                        value: ServersScope.pingMethod
                        options: [ { label: "GET", value: "get" }, { label: "TCP", value: "tcp" } ]
                        onChose: (v) => ServersScope.setPingMethod(v)
                    }
                    Text {
                        objectName: "methodText"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Brand.textMuted
                        font.pointSize: 13 * 0.75
                        text: ServersScope.pingMethod === "tcp"
                              ? qsTr("Fast direct handshake. A live address doesn't mean a working VPN: Auto may pick a server your ISP throttles. Hysteria and balancers are checked with GET.")
                              : qsTr("Downloads 64 KB through each server: slower, but catches servers your ISP throttles. Auto picks by the same method.")
                    }
                }
            }

            BrandCard {
                objectName: "subscriptionCard"
                visible: ServersScope.hasSubUrl
                Layout.fillWidth: true
                padding: 16
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    Caption { text: qsTr("Subscription") }
                    NavRow {
                        objectName: "refreshRow"
                        Layout.fillWidth: true
                        icon: "refresh"
                        text: qsTr("Refresh subscription")
                        subtitle: ServersScope.hasFetchedAt ? qsTr("Updated ") + ServersScope.fetchedWhen : ""
                        busy: ServersScope.refreshing
                        onTap: () => ServersScope.refresh()
                    }
                    NavRow {
                        objectName: "copyRow"
                        Layout.fillWidth: true
                        icon: "link"
                        text: qsTr("Copy link")
                        onTap: () => { ServersScope.copySubUrl(); Links.say(qsTr("Copied")) }
                    }
                    NavRow {
                        objectName: "removeRow"
                        Layout.fillWidth: true
                        icon: "delete"
                        tint: Brand.bad
                        text: qsTr("Remove subscription")
                        onTap: () => removeDialog.open()
                    }
                }
            }

            BrandCard {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 4
                    Switch {
                        objectName: "lockdownSwitch"
                        Layout.fillWidth: true
                        text: qsTr("Block connections without VPN")
                        checked: ConnectionScope.lockdown
                        enabled: !ConnectionScope.daemonMissing
                        onToggled: ConnectionScope.setLockdown(checked, ConnectionScope.lockdownAllowsLan)
                    }
                    Switch {
                        objectName: "lockdownLanSwitch"
                        Layout.fillWidth: true
                        leftPadding: 24
                        text: qsTr("Allow local network")
                        checked: ConnectionScope.lockdownAllowsLan
                        enabled: ConnectionScope.lockdown && !ConnectionScope.daemonMissing
                        onToggled: ConnectionScope.setLockdown(true, checked)
                    }
                }
            }
            BrandCard {
                objectName: "startCard"
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 4
                    Switch {
                        objectName: "loginSwitch"
                        Layout.fillWidth: true
                        text: qsTr("Start KorvidVPN when I log in")
                        checked: AppScope.startAtLogin
                        onToggled: {
                            if (!AppScope.setStartAtLogin(checked))
                                Links.say(qsTr("Could not change the start at login"))
                        }
                    }
                    Switch {
                        objectName: "connectOnStartSwitch"
                        Layout.fillWidth: true
                        text: qsTr("Connect when KorvidVPN starts")
                        checked: ConnectionScope.connectOnStart
                        onToggled: ConnectionScope.setConnectOnStart(checked)
                    }
                    Switch {
                        objectName: "keepInTraySwitch"
                        Layout.fillWidth: true
                        // Without a tray, closing the window can only quit.
                        visible: AppScope.trayPresent
                        text: qsTr("Keep running in the tray when the window is closed")
                        checked: AppScope.keepInTray
                        onToggled: AppScope.setKeepInTray(checked)
                        // A long label wraps rather than losing its end.
                        contentItem: Text {
                            leftPadding: parent.indicator.width + parent.spacing
                            text: parent.text
                            font: parent.font
                            color: Brand.text
                            wrapMode: Text.Wrap
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                    Switch {
                        objectName: "notificationsSwitch"
                        Layout.fillWidth: true
                        text: qsTr("Show notifications about the VPN")
                        checked: AppScope.notifications
                        onToggled: AppScope.setNotifications(checked)
                    }
                }
            }
            BrandCard {
                Layout.fillWidth: true
                padding: 4
                NavRow {
                    objectName: "appsRow"
                    x: 12
                    width: parent.width - 24
                    icon: "apps"
                    text: qsTr("Programs without VPN")
                    subtitle: qsTr("Outside VPN: ") + ConnectionScope.excludedProcesses.length
                    chevron: true
                    onTap: () => Links.openPage("apps")
                }
            }
            BrandCard {
                Layout.fillWidth: true
                padding: 4
                NavRow {
                    objectName: "netsRow"
                    x: 12
                    width: parent.width - 24
                    icon: "network"
                    text: qsTr("Networks without VPN")
                    subtitle: qsTr("Outside VPN: ") + ConnectionScope.excludedNets.length
                    chevron: true
                    onTap: () => Links.openPage("nets")
                }
            }
            BrandCard {
                Layout.fillWidth: true
                padding: 4
                NavRow {
                    objectName: "diagRow"
                    x: 12
                    width: parent.width - 24
                    icon: "help"
                    text: qsTr("Not working?")
                    chevron: true
                    onTap: () => Links.openDiagnostics()
                }
            }

            Text {
                objectName: "versions"
                Layout.fillWidth: true
                Layout.topMargin: 6
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Brand.textMuted
                font.family: "monospace"
                font.pointSize: 11 * 0.75
                readonly property string app: AppScope.appVersion !== "" ? AppScope.appVersion : "…"
                readonly property string core: ConnectionScope.coreVersion !== "" ? ConnectionScope.coreVersion : "—"
                text: qsTr("App %1 · %2 core %3").arg(app).arg(AppScope.engineName).arg(core)
            }
        }
    }

    ConfirmDialog {
        id: removeDialog
        objectName: "removeDialog"
        parent: Overlay.overlay
        title: qsTr("Remove subscription")
        text: qsTr("The app will disconnect and forget the subscription link.")
        confirmLabel: qsTr("Remove")
        onAnswered: (yes) => {
            if (yes)
                ServersScope.forget()
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Korvid

// The second tab: probing and ordering, the automatic choice, the subscription's sections and the
// user's own links. Rows come from a model that keeps its delegates across probe results.
Item {
    id: tab

    readonly property bool autoMode: ServersScope.selected === ""

    ListView {
        id: list
        objectName: "serverList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        clip: true
        spacing: 8
        bottomMargin: 20
        boundsBehavior: Flickable.StopAtBounds
        model: ServersScope.serverRows
        // Rows off screen are built ahead so a fling does not wait on their flags and icons.
        cacheBuffer: 600

        header: ColumnLayout {
            width: list.width
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 8
                GradientButton {
                    objectName: "checkAll"
                    Layout.fillWidth: true
                    label: qsTr("Check all")
                    icon: "ping"
                    busy: ServersScope.probeRunning
                    onPress: ServersScope.hasServers ? () => ServersScope.probeServers() : null
                }
                TonalButton {
                    objectName: "addLink"
                    icon: "addLink"
                    tip: qsTr("Add from clipboard")
                    onPress: () => Links.pasteImport()
                }
                TonalButton {
                    objectName: "sortButton"
                    icon: "sort"
                    tip: qsTr("By ping")
                    selected: ServersScope.sortByPing
                    onPress: () => ServersScope.setSortByPing(!ServersScope.sortByPing)
                }
            }
            Caption {
                objectName: "methodCaption"
                Layout.fillWidth: true
                Layout.topMargin: 10
                Layout.bottomMargin: 10
                Layout.leftMargin: 4
                wrapMode: Text.Wrap
                text: qsTr("Check: %1 · change in Settings").arg(ServersScope.pingMethod.toUpperCase())
            }
            ServerRow {
                objectName: "autoRow"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                auto: true
                title: qsTr("Auto")
                selected: tab.autoMode
                subtitle: tab.autoMode && ConnectionScope.status === ConnStatus.On ? ConnectionScope.activeName
                                                                             : qsTr("the fastest available")
                onTap: () => ServersScope.select("")
            }
        }

        delegate: Loader {
            required property string kind
            required property string name
            required property string title
            required property string flag
            required property bool manual
            required property var ping
            required property bool favorite
            required property bool selected
            required property bool getSuffix
            width: list.width
            sourceComponent: kind === "server" ? serverRow : caption
        }
    }

    Component {
        id: caption
        Caption {
            objectName: "sectionCaption"
            topPadding: 8
            leftPadding: 4
            text: parent.kind === "mine" ? qsTr("My links") : parent.title
            elide: Text.ElideRight
        }
    }

    Component {
        id: serverRow
        ServerRow {
            readonly property var entry: parent
            objectName: "server:" + entry.name
            flag: entry.flag
            title: entry.title
            selected: entry.selected
            onTap: () => ServersScope.select(entry.name)

            PingChip {
                objectName: "chip"
                anchors.verticalCenter: parent.verticalCenter
                result: entry.ping === undefined ? null : entry.ping
                busy: ServersScope.probeRunning
                suffix: entry.getSuffix ? "GET" : ""
            }
            CompactIcon {
                objectName: "star"
                anchors.verticalCenter: parent.verticalCenter
                icon: entry.favorite ? "starFilled" : "star"
                color: entry.favorite ? Brand.warn : Brand.textFaint
                onClicked: ServersScope.toggleFavorite(entry.name)
            }
            CompactIcon {
                objectName: "remove"
                anchors.verticalCenter: parent.verticalCenter
                visible: entry.manual
                icon: "close"
                onClicked: ServersScope.removeManual(entry.name)
            }
        }
    }
}

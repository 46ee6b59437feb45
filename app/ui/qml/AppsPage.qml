import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvid

// Programs kept out of the tunnel: the running ones to pick from, plus every excluded one that
// is not running, so it can still be unchecked.
SubPage {
    id: page
    objectName: "appsPage"
    title: qsTr("Programs without VPN")
    action: qsTr("Reset to default")
    onActionTriggered: ConnectionScope.setExcludedProcesses(ConnectionScope.gamesPresetPrograms())

    property var loaded: []
    property bool loading: true
    property string query: ""

    readonly property var rows: {
        const excluded = ConnectionScope.excludedProcesses
        const all = loaded.slice()
        for (const name of excluded) {
            if (loaded.indexOf(name) < 0)
                all.push(name)
        }
        const shown = query === "" ? all : all.filter(n => (n + " " + n).toLowerCase().indexOf(query) >= 0)
        const on = shown.filter(n => excluded.indexOf(n) >= 0)
        const off = shown.filter(n => excluded.indexOf(n) < 0)
        return on.concat(off)
    }

    Component.onCompleted: ConnectionScope.loadPrograms()
    Connections {
        target: ConnectionScope
        function onProgramsLoaded(names) {
            page.loaded = names
            page.loading = false
        }
    }

    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Brand.textMuted
        font.pointSize: 13 * 0.75
        text: qsTr("Checked programs go online directly, bypassing the VPN. The list shows running programs: if one is missing, start it and reopen this screen. Game traffic is caught more reliably by networks — see “Networks without VPN”.")
    }
    // Filled like the sign-in fields.
    TextField {
        id: search
        objectName: "search"
        Layout.fillWidth: true
        placeholderText: qsTr("Search")
        implicitHeight: 48
        leftPadding: 40
        rightPadding: 16
        topPadding: 0
        bottomPadding: 0
        verticalAlignment: TextInput.AlignVCenter
        color: Brand.text
        placeholderTextColor: Brand.textFaint
        selectionColor: Brand.alpha(Brand.accent, 0.4)
        selectedTextColor: Brand.text
        background: Rectangle {
            radius: 14
            color: Brand.raised
            border.width: search.activeFocus ? 1.5 : 0
            border.color: Brand.accent
        }
        onTextChanged: page.query = text.trim().toLowerCase()
        Icon {
            name: "search"
            size: 20
            color: Brand.textFaint
            x: 12
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Caption {
        objectName: "appsCount"
        text: qsTr("Outside VPN: ") + ConnectionScope.excludedProcesses.length
    }
    BusyIndicator {
        objectName: "appsLoading"
        visible: page.loading
        running: visible
        Layout.alignment: Qt.AlignHCenter
    }
    Repeater {
        model: page.rows
        delegate: CheckDelegate {
            required property string modelData
            objectName: "app:" + modelData
            Layout.fillWidth: true
            text: modelData
            checked: ConnectionScope.excludedProcesses.indexOf(modelData) >= 0
            onToggled: {
                const set = ConnectionScope.excludedProcesses.slice()
                const at = set.indexOf(modelData)
                if (checked && at < 0)
                    set.push(modelData)
                else if (!checked && at >= 0)
                    set.splice(at, 1)
                ConnectionScope.setExcludedProcesses(set)
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvid

// "Not working?": a download through every server and, if the user wants, a short report to support.
SubPage {
    id: page
    objectName: "diagPage"
    title: qsTr("Not working?")

    property bool sending: false
    property alias reportDialog: reportDialog
    property alias reportText: reportText

    Connections {
        target: DiagnosticsScope
        function onReportSent(ok, error) {
            page.sending = false
            Links.say(ok ? qsTr("Report sent, support will reply in the bot") : qsTr("Couldn't send") + ": " + error)
        }
    }

    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Brand.textMuted
        font.pointSize: 13 * 0.75
        text: qsTr("We'll check every server with a small download through it and, if you like, send a short report to support: app and system versions, network type and per-server results. No addresses and no visited sites.")
    }
    GradientButton {
        objectName: "checkServers"
        Layout.fillWidth: true
        icon: "help"
        label: qsTr("Check servers")
        busy: DiagnosticsScope.diagRunning
        onPress: ServersScope.hasServers ? () => DiagnosticsScope.runDiagnostics() : null
    }
    Repeater {
        model: DiagnosticsScope.diagResults
        delegate: ServerRow {
            required property var modelData
            readonly property var parts: AppScope.splitRemarks(modelData.name)
            objectName: "diag:" + modelData.name
            Layout.fillWidth: true
            flag: parts[0]
            title: parts[1]
            PingChip {
                anchors.verticalCenter: parent.verticalCenter
                result: modelData
            }
        }
    }
    RowLayout {
        objectName: "sendRow"
        visible: DiagnosticsScope.diagResults.length > 0 && !DiagnosticsScope.diagRunning && DiagnosticsScope.canSendReport
        Layout.fillWidth: true
        spacing: 8
        GradientButton {
            objectName: "sendReport"
            Layout.fillWidth: true
            icon: "send"
            label: qsTr("Send to support")
            busy: page.sending
            onPress: () => {
                page.sending = true
                DiagnosticsScope.sendReport()
            }
        }
        TonalButton {
            objectName: "showReport"
            icon: "eye"
            tip: qsTr("What the report contains")
            onPress: () => {
                reportText.text = DiagnosticsScope.reportText()
                reportDialog.open()
            }
        }
    }

    // The app's own dialog, as the questions elsewhere look: the card's colour, round corners and a
    // plain "Close".
    Popup {
        id: reportDialog
        objectName: "reportDialog"
        parent: Overlay.overlay
        width: Math.min(parent ? parent.width - 32 : 400, 520)
        height: Math.min(parent ? parent.height - 64 : 600, 640)
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        modal: true
        focus: true
        padding: 24
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Brand.dark ? 0.6 : 0.4) }
        background: Rectangle {
            radius: 22
            color: Brand.card
        }
        contentItem: ColumnLayout {
            spacing: 14
            Text {
                Layout.fillWidth: true
                text: qsTr("What the report contains")
                color: Brand.text
                font.pointSize: 18 * 0.75
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                TextArea {
                    id: reportText
                    objectName: "reportText"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.WrapAnywhere
                    color: Brand.text
                    font.family: "monospace"
                    font.pointSize: 11 * 0.75
                    background: null
                }
            }
            RaisedButton {
                objectName: "reportClose"
                Layout.alignment: Qt.AlignRight
                plain: true
                text: qsTr("Close")
                onClicked: reportDialog.close()
            }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Korvid

// A page over the shell: a title bar with a way back and an optional action, then a scrolling
// column at most 520 wide.
ScreenBackground {
    id: page
    property string title
    property string action: ""
    signal back()
    signal actionTriggered()
    default property alias content: column.data
    property alias flickable: flick

    RowLayout {
        id: bar
        x: 8
        width: parent.width - 16
        height: 56
        spacing: 4
        CompactIcon {
            objectName: "backButton"
            icon: "back"
            color: Brand.text
            implicitWidth: 44
            implicitHeight: 44
            onClicked: page.back()
        }
        Text {
            objectName: "pageTitle"
            Layout.fillWidth: true
            text: page.title
            color: Brand.text
            font.pointSize: 18 * 0.75
            font.weight: Font.Bold
            font.letterSpacing: -0.2
            // A long title (Russian, beside an action) gives up a little size before it is cut.
            fontSizeMode: Text.HorizontalFit
            minimumPointSize: 15 * 0.75
            elide: Text.ElideRight
        }
        Text {
            objectName: "pageAction"
            visible: page.action !== ""
            text: page.action
            color: Brand.accent
            font.pointSize: 13.5 * 0.75
            font.weight: Font.DemiBold
            rightPadding: 8
            MouseArea {
                anchors.fill: parent
                anchors.margins: -8
                onClicked: page.actionTriggered()
            }
        }
    }

    Flickable {
        id: flick
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: Math.min(parent.width, 520)
        anchors.horizontalCenter: parent.horizontalCenter
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: 16
            y: 4
            width: flick.width - 32
            spacing: 12
        }
    }
}

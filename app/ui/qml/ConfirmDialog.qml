import QtQuick
import QtQuick.Controls
import Korvid

// A question with a plain "Cancel" and a highlighted confirming button. Closing it any other way
// (Escape, a press outside) counts as "no"; `answered` comes exactly once each time it opens. Its text carries names
// from links that arrive from outside, so it is never read as markup (an <img> would be fetched).
Popup {
    id: dialog
    objectName: "confirmDialog"
    property string title: ""
    property string text: ""
    property string confirmLabel: ""
    property bool _done: false
    property alias confirmButton: confirm
    property alias cancelButton: cancel
    signal answered(bool yes)

    function answer(yes) {
        if (_done)
            return
        _done = true
        answered(yes)
    }

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    padding: 24
    onAboutToShow: _done = false
    onAboutToHide: answer(false)

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Brand.dark ? 0.6 : 0.4) }
    background: Rectangle {
        radius: 22
        color: Brand.card
    }

    contentItem: Column {
        spacing: 14
        Text {
            objectName: "dialogTitle"
            textFormat: Text.PlainText
            visible: dialog.title !== ""
            width: parent.width
            text: dialog.title
            color: Brand.text
            font.pointSize: 18 * 0.75
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "dialogText"
            textFormat: Text.PlainText
            width: parent.width
            text: dialog.text
            color: Brand.textMuted
            font.pointSize: 14 * 0.75
            lineHeight: 1.15
            wrapMode: Text.Wrap
        }
        // Right-aligned; a pair too wide for one row puts the confirming button on its own row.
        Flow {
            width: parent.width
            layoutDirection: Qt.RightToLeft
            spacing: 8
            RaisedButton {
                id: confirm
                objectName: "dialogConfirm"
                text: dialog.confirmLabel
                textColor: "white"
                background: Rectangle {
                    radius: 14
                    color: Brand.accent
                }
                onClicked: { dialog.answer(true); dialog.close() }
            }
            RaisedButton {
                id: cancel
                objectName: "dialogCancel"
                plain: true
                text: qsTr("Cancel")
                onClicked: dialog.close()
            }
        }
    }
}

import QtQuick
import Korvid

// E-mail sign-in, registration and the code step after it. Errors of the service show in the form.
Column {
    id: form
    objectName: "emailForm"
    // Run after a successful sign-in.
    property var onDone: null
    property bool register: false
    property bool confirm: false
    property string error: ""
    property var guard: ({ alive: true })
    Component.onDestruction: guard.alive = false

    spacing: 12

    Text {
        objectName: "codeSent"
        textFormat: Text.PlainText
        visible: form.confirm
        width: parent.width
        text: qsTr("We sent a code to ") + email.text.trim()
        color: Brand.textMuted
        font.pointSize: 14 * 0.75
        wrapMode: Text.Wrap
    }
    InputField {
        id: code
        objectName: "codeField"
        visible: form.confirm
        width: parent.width
        label: qsTr("Code from the email")
        inputMethodHints: Qt.ImhDigitsOnly
        onAccepted: form.submit()
    }
    InputField {
        id: name
        objectName: "nameField"
        visible: !form.confirm && form.register
        width: parent.width
        label: qsTr("Name")
    }
    InputField {
        id: email
        objectName: "emailField"
        visible: !form.confirm
        width: parent.width
        label: "Email"
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
    }
    InputField {
        id: password
        objectName: "passwordField"
        visible: !form.confirm
        width: parent.width
        label: qsTr("Password")
        echoMode: TextInput.Password
        passwordCharacter: "•"
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        onAccepted: form.submit()
    }
    Text {
        objectName: "formError"
        textFormat: Text.PlainText
        visible: form.error !== ""
        width: parent.width
        text: form.error
        color: Brand.bad
        font.pointSize: 13.5 * 0.75
        wrapMode: Text.Wrap
    }
    GradientButton {
        objectName: "submitButton"
        width: parent.width
        label: form.confirm ? qsTr("Confirm") : form.register ? qsTr("Create account") : qsTr("Sign in")
        busy: AccountScope.accountBusy
        onPress: () => form.submit()
    }
    RaisedButton {
        objectName: "modeButton"
        visible: !form.confirm
        plain: true
        anchors.horizontalCenter: parent.horizontalCenter
        text: form.register ? qsTr("Have an account? Sign in") : qsTr("No account? Sign up")
        onClicked: {
            form.register = !form.register
            form.error = ""
        }
    }

    function submit() {
        if (AccountScope.accountBusy)
            return
        // Counted in UTF-16 units, as JavaScript counts.
        if (password.text.length < 6) {
            error = qsTr("Password must be at least 6 characters")
            return
        }
        error = ""
        const g = guard
        const finish = (result) => {
            if (!g.alive)
                return
            if (result === undefined) {
                if (form.onDone)
                    form.onDone()
            } else {
                form.error = result
            }
        }
        if (confirm) {
            Links.wait(AccountScope.confirmCode(email.text, code.text, password.text, name.text), finish)
        } else if (register) {
            Links.wait(AccountScope.registerAccount(email.text, password.text, name.text), (result) => {
                if (g.alive && result === "")
                    form.confirm = true
                else
                    finish(result)
            })
        } else {
            Links.wait(AccountScope.loginEmail(email.text, password.text), finish)
        }
    }
}

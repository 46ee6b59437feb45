pragma Singleton
import QtQuick

// Where links enter and leave the app: pasted text, deep links from the desktop, the bot, the
// payment page and addresses a subscription supplies. The flows ask through dialogs over `host`
// and report in the window's message area; state changes go through the scopes only.
QtObject {
    id: links

    // The window's root item, over which dialogs open, and the screens' scopes; all set by the
    // root. (Importing the module here for them would make it import itself through this
    // singleton.)
    property Item host: null
    property QtObject scope: null
    property QtObject servers: null
    property QtObject account: null
    // The dialog open last, for whoever needs to answer it without a mouse.
    property var lastDialog: null
    // Dialogs on screen, those still fading out included.
    property int shownDialogs: 0

    // Operations of the scopes answer with a ticket (AppScope sends every answer); the callbacks wait here for `finished`.
    property var _waiting: ({})
    property Connections _answers: Connections {
        target: links.scope
        function onFinished(ticket, result) {
            const done = links._waiting[ticket]
            if (done === undefined)
                return
            delete links._waiting[ticket]
            done(result)
        }
    }
    function wait(ticket, done) { _waiting[ticket] = done }

    // A screen hands a guard ({alive}) that it clears when it goes away; flows that wait check it
    // before they touch the screen again.
    function _alive(guard) { return links.host !== null && (!guard || guard.alive) }

    // Made when first needed: a dialog type named here would import this module back into itself.
    property Component _dialog: null
    // Asks the user; `done` gets true only for the confirming button.
    function confirm(title, text, ok, done) {
        if (!host) {
            done(false)
            return
        }
        if (!_dialog)
            _dialog = Qt.createComponent("ConfirmDialog.qml")
        const dialog = _dialog.createObject(host, { title: title, text: text, confirmLabel: ok })
        dialog.answered.connect((yes) => {
            if (links.lastDialog === dialog)
                links.lastDialog = null
            done(yes)
        })
        // Gone once it has faded out; until then it still holds the input.
        dialog.closed.connect(() => {
            links.shownDialogs -= 1
            dialog.destroy()
        })
        shownDialogs += 1
        lastDialog = dialog
        dialog.open()
        scope.noteDialog((title !== "" ? title + "\n" : "") + text)
    }

    // A brief message at the bottom of the window.
    signal message(string text)
    function say(text) { message(text) }

    // Pages that open over the shell: "diag", "apps" or "nets".
    signal pageRequested(string name)
    function openDiagnostics() { pageRequested("diag") }
    function openPage(name) { pageRequested(name) }

    readonly property string _noLink: qsTr("No subscription or server link in the clipboard")

    // A link the desktop handed over; anything else is ignored without a word.
    function openDeepLink(text) {
        const server = scope.serverDeepLink(text)
        if (server !== "") {
            addServerLink(server)
            return
        }
        const address = scope.importAddress(text)
        if (address !== "")
            importLink(address)
    }

    function pasteImport() {
        _importText(scope.clipboardText(), _noLink)
    }

    // Share links first (no question asked), then a server deep link, then a subscription address.
    function _importText(text, failure) {
        if (scope.shareLinkCount(text) > 0) {
            wait(servers.addLinks(text), (added) => say(qsTr("Servers added: ") + added))
            return
        }
        const server = scope.serverDeepLink(text)
        if (server !== "") {
            addServerLink(server)
            return
        }
        const address = scope.importAddress(text)
        if (address !== "") {
            importLink(address)
            return
        }
        say(failure)
    }

    function addServerLink(link) {
        const name = scope.serverName(link)
        if (name === undefined) {
            say(_noLink)
            return
        }
        confirm("", qsTr("Add server “%1”? All your traffic will go through it — only add links you trust.").arg(name),
                qsTr("Add"), (yes) => {
            if (yes)
                wait(servers.addLinks(link), (added) => say(qsTr("Servers added: ") + added))
        })
    }

    // A subscription from another host than the service's own, or one that would replace the
    // current subscription, is taken only once the user agrees.
    function importLink(address) {
        const check = servers.importCheck(address)
        const run = () => wait(servers.importLink(address), (error) => {
            if (error !== "")
                say(error)
        })
        if (check.trusted && !check.replacing) {
            run()
            return
        }
        const lines = []
        if (!check.trusted)
            lines.push(qsTr("This link points to %1, not to the KorvidVPN site. Add it anyway?").arg(check.host))
        if (check.replacing)
            lines.push(qsTr("A subscription is already added. Replace it with the new link?"))
        confirm("", lines.join("\n\n"), check.replacing ? qsTr("Replace") : qsTr("Add"), (yes) => {
            if (yes)
                run()
        })
    }

    // A path ("/download.html") is a page of the service's site.
    function openUrl(uri) {
        return scope.openExternal(uri.startsWith("/") ? scope.siteUrl(uri) : uri)
    }

    // The bot in the Telegram app, else (when the user agrees) on the web; `done` learns whether
    // anything opened.
    function openBot(payload, done, guard) {
        const finish = done || (() => {})
        if (openUrl(scope.botAppUri(payload))) {
            finish(true)
            return
        }
        if (!_alive(guard)) {
            finish(false)
            return
        }
        confirm(qsTr("Telegram isn't installed"),
                qsTr("The bot lives in Telegram, and %1 doesn't open from Russia without a VPN. Install Telegram, sign in with email, or paste a subscription link. If a VPN is already on, open the bot in the browser.").arg("t.me"),
                qsTr("Open in browser"), (yes) => finish(yes ? openUrl(scope.botWebUri(payload)) : false))
    }

    // An address from a subscription or the service: the bot's own web link opens the bot; other
    // https and tg addresses open outside; nothing else does.
    function openBotUrl(text, guard) {
        const link = scope.externalLink(text)
        if (link.bot) {
            openBot(link.start, null, guard)
            return
        }
        if (link.safe) {
            openUrl(text.trim())
            return
        }
        if (_alive(guard))
            say(qsTr("Link not opened: only https and tg links from a subscription are allowed"))
    }

    function openPayment() {
        confirm("", qsTr("The website will open — sign in with the same email or via Telegram."), qsTr("Open website"),
                (yes) => {
            if (yes)
                openUrl(scope.siteUrl("/#pay"))
        })
    }

    function telegramLogin(guard) {
        wait(account.startTelegramLogin(), (token) => {
            if (token === undefined || !_alive(guard))
                return
            openBot("link_" + token, (opened) => {
                if (!opened)
                    account.cancelTelegramLogin()
            }, guard)
        })
    }

    function activateTrial() {
        wait(account.activateTrial(), (error) => {
            if (error !== undefined)
                say(error)
        })
    }

    // Binds Telegram to the signed-in account: the service's own link to its bot.
    function bindTelegram(guard) {
        wait(account.bindTelegramUrl(), (url) => {
            if (url !== undefined && _alive(guard))
                openBotUrl(url, guard)
        })
    }
}

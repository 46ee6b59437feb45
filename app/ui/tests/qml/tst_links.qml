import QtQuick
import QtTest
import Korvid

// Pasted text, deep links from the desktop and the links the app opens outside, with every
// dialog's choices, over the real state object and the service's site on a local HTTPS server.
// "localhost" is the service's own site here; 127.0.0.1 is the same server under a foreign name.
Item {
    id: top
    width: 420
    height: 900

    Root {
        id: root
        anchors.fill: parent
    }

    TestCase {
        id: test
        name: "Links"
        when: windowShown

        readonly property string bot: "korvidvpn_bot"

        // Positioners place their items when the frame is prepared: a click before that lands
        // where the item is about to leave.
        function tap(it) {
            for (let i = it; i; i = i.parent)
                waitForItemPolished(i)
            mouseClick(it)
        }
        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children
            for (let i = 0; i < kids.length; ++i) {
                const found = find(kids[i], name)
                if (found)
                    return found
            }
            return null
        }
        function toast() { return find(root, "toastText").text }
        function toastIs(text) {
            tryVerify(() => find(root, "toast").visible && toast() === text, 10000, "toast: " + toast())
        }
        function dialog() {
            tryVerify(() => Links.lastDialog !== null && Links.lastDialog.opened, 5000, "no dialog")
            return Links.lastDialog
        }
        function answer(yes) {
            const d = dialog()
            tap(yes ? d.confirmButton : d.cancelButton)
            tryVerify(() => Links.shownDialogs === 0)
        }
        function noDialog() {
            fixture.settle()
            wait(0)
            verify(Links.lastDialog === null, "a dialog opened: " + (Links.lastDialog ? Links.lastDialog.text : ""))
        }
        function paste(text) {
            hideToast()
            fixture.setClipboard(text)
            Links.pasteImport()
        }
        function hideToast() {
            find(root, "toast").visible = false
            find(root, "toastText").text = ""
        }
        function serverLink(name) {
            return "korvidvpn://import?url=" + encodeURIComponent(fixture.link(3, name))
        }

        function init() {
            fixture.setLocale("en")
            AppScope.setTheme("light")
            fixture.fresh([])
            hideToast()
        }
        function cleanup() {
            if (Links.lastDialog)
                Links.lastDialog.close()
            fixture.settle()
        }

        function test_share_links_are_added_at_once() {
            const links = [fixture.link(0, "A"), fixture.link(1, "B"), fixture.link(2, "C")].join("\n")
            paste(links)
            toastIs("Servers added: 3")
            compare(ServersScope.servers.length, 3)
            noDialog()
            // The welcome screen gave way to the shell; the same links again add nothing.
            verify(find(root, "shell"))
            paste(links)
            toastIs("Servers added: 0")
            // A Base64 block of links is the same links.
            fixture.fresh([])
            paste(Qt.btoa(links))
            toastIs("Servers added: 3")
            fixture.setLocale("ru")
            paste(links)
            toastIs("Добавлено серверов: 0")
        }

        function test_nothing_usable_data() {
            return [
                { tag: "plain text", text: "hello" },
                { tag: "http address", text: "http://localhost/sub/x" },
                { tag: "empty clipboard", text: "" },
                { tag: "unknown deep link", text: "korvidvpn://other?url=https%3A%2F%2Flocalhost%2Fs" },
            ]
        }
        function test_nothing_usable(data) {
            paste(data.text)
            toastIs("No subscription or server link in the clipboard")
            noDialog()
            verify(!ServersScope.hasSubUrl)
            fixture.setLocale("ru")
            paste(data.text)
            toastIs("В буфере нет ссылки на подписку или сервер")
            // From the desktop the same text is ignored without a word.
            hideToast()
            AppScope.linkArrived(data.text)
            noDialog()
            compare(toast(), "")
        }

        function test_site_subscription_without_question() {
            fixture.serveSubscription(fixture.link(0, "Frankfurt"))
            // The site's host in any letter case.
            paste("  " + fixture.subAddress("first").replace("localhost", "LocalHost") + "\n")
            tryVerify(() => ServersScope.hasSub, 10000)
            noDialog()
            compare(ServersScope.servers, ["Frankfurt"])
            // The address held now, again: no question either.
            paste(fixture.subAddress("first"))
            fixture.settle()
            noDialog()
        }

        function test_foreign_subscription_asks() {
            fixture.serveSubscription(fixture.link(0, "Frankfurt"))
            const address = fixture.subAddress("x", "127.0.0.1")
            paste(address)
            let d = dialog()
            compare(d.title, "")
            compare(d.text, "This link points to 127.0.0.1, not to the KorvidVPN site. Add it anyway?")
            compare(d.confirmButton.text, "Add")
            compare(d.cancelButton.text, "Cancel")
            answer(false)
            fixture.settle()
            verify(!ServersScope.hasSubUrl)

            paste(address)
            answer(true)
            tryVerify(() => ServersScope.hasSub, 10000)
            compare(ServersScope.servers, ["Frankfurt"])
        }

        function test_replacing_asks() {
            fixture.serveSubscription(fixture.link(0, "Frankfurt"))
            fixture.importSubscription("first")
            verify(ServersScope.hasSub)
            const second = fixture.subAddress("second")
            paste(second)
            let d = dialog()
            compare(d.text, "A subscription is already added. Replace it with the new link?")
            compare(d.confirmButton.text, "Replace")
            answer(false)
            fixture.settle()
            compare(ServersScope.servers, ["Frankfurt"])

            // From somewhere else and replacing: both lines, an empty one between.
            fixture.setLocale("ru")
            paste(fixture.subAddress("third", "127.0.0.1"))
            d = dialog()
            compare(d.text, "Ссылка ведёт на 127.0.0.1, а не на сайт KorvidVPN. Всё равно добавить?\n\nВ приложении уже есть подписка. Заменить её новой ссылкой?")
            compare(d.confirmButton.text, "Заменить")
            compare(d.cancelButton.text, "Отмена")
            answer(false)

            // Replacing with a subscription that cannot be read: the message names the failure.
            fixture.setLocale("en")
            fixture.serveSubscription("")
            paste(second)
            answer(true)
            toastIs("The subscription has no servers.")
        }

        function test_server_deep_link_data() {
            return [{ tag: "pasted", desktop: false }, { tag: "from the desktop", desktop: true }]
        }
        function test_server_deep_link(data) {
            const send = (text) => {
                hideToast()
                if (data.desktop)
                    AppScope.linkArrived(text)
                else
                    paste(text)
            }
            send(serverLink("My VPS"))
            let d = dialog()
            compare(d.text, "Add server “My VPS”? All your traffic will go through it — only add links you trust.")
            compare(d.confirmButton.text, "Add")
            answer(false)
            noDialog()
            verify(!ServersScope.hasServers)

            send(serverLink("My VPS"))
            answer(true)
            toastIs("Servers added: 1")
            compare(ServersScope.servers, ["My VPS"])

            fixture.setLocale("ru")
            send(serverLink("Второй"))
            d = dialog()
            compare(d.text, "Добавить сервер «Второй»? Весь трафик пойдёт через него — добавляйте только ссылки, которым доверяете.")
            compare(d.confirmButton.text, "Добавить")
            // Closed without a choice: nothing added.
            d.close()
            noDialog()
            compare(ServersScope.servers, ["My VPS"])

            // A name is the link's own text: markup in it is shown as typed, never rendered
            // (an image tag would otherwise be fetched as the dialog opens).
            const trap = "<img src=\"http://127.0.0.1:9/x.png\"><b>VPS</b>"
            send(serverLink(trap))
            d = dialog()
            const shown = find(d.contentItem, "dialogText")
            compare(shown.textFormat, Text.PlainText)
            verify(shown.text.indexOf(trap) >= 0, shown.text)
            answer(false)

            // A share link that does not parse says so, also when the desktop handed it over.
            fixture.setLocale("en")
            send("korvidvpn://import?url=" + encodeURIComponent("vless://broken"))
            toastIs("No subscription or server link in the clipboard")
            noDialog()
        }

        function test_subscription_deep_link() {
            fixture.serveSubscription(fixture.link(0, "Frankfurt"))
            AppScope.linkArrived("korvidvpn://IMPORT?url=" + encodeURIComponent(fixture.subAddress("deep")))
            tryVerify(() => ServersScope.hasSub, 10000)
            noDialog()
            AppScope.linkArrived("korvidvpn://import?url=" + encodeURIComponent(fixture.subAddress("deep2", "127.0.0.1")))
            const d = dialog()
            verify(d.text.startsWith("This link points to 127.0.0.1, not to the KorvidVPN site. Add it anyway?\n\n"))
            answer(false)
        }

        function test_external_addresses_data() {
            return [
                { tag: "http", url: "http://example.com/help", opened: [] },
                { tag: "mailto", url: "mailto:help@example.com", opened: [] },
                { tag: "file", url: "file:///etc/passwd", opened: [] },
                { tag: "https", url: " https://example.com/help ", opened: ["https://example.com/help"] },
                { tag: "tg", url: "tg://resolve?domain=support", opened: ["tg://resolve?domain=support"] },
                { tag: "the bot with a start value", url: "https://t.me/korvidvpn_bot?start=support_42",
                  opened: ["tg://resolve?domain=korvidvpn_bot&start=support_42"] },
                { tag: "the bot without one", url: "https://t.me/korvidvpn_bot",
                  opened: ["tg://resolve?domain=korvidvpn_bot"] },
                { tag: "another bot on the web", url: "https://t.me/other_bot?start=x",
                  opened: ["https://t.me/other_bot?start=x"] },
            ]
        }
        function test_external_addresses(data) {
            Links.openBotUrl(data.url)
            compare(fixture.opened(), data.opened)
            if (data.opened.length === 0) {
                toastIs("Link not opened: only https and tg links from a subscription are allowed")
                fixture.setLocale("ru")
                Links.openBotUrl(data.url)
                toastIs("Ссылка не открыта: из подписки открываются только адреса https и tg")
                compare(fixture.opened(), [])
            }
        }

        function test_support_button() {
            // A subscription without its own support address sends the user to the bot.
            fixture.serveSubscription(fixture.link(0, "Frankfurt"))
            fixture.importSubscription("first")
            tryVerify(() => find(root, "subSupport") !== null && find(root, "subSupport").width > 0)
            tap(find(root, "subSupport"))
            compare(fixture.opened(), ["tg://resolve?domain=" + bot])
        }

        function test_payment() {
            Links.openPayment()
            let d = dialog()
            compare(d.title, "")
            compare(d.text, "The website will open — sign in with the same email or via Telegram.")
            compare(d.confirmButton.text, "Open website")
            answer(false)
            compare(fixture.opened(), [])
            fixture.setLocale("ru")
            Links.openPayment()
            d = dialog()
            compare(d.text, "Откроется сайт — войдите тем же email или через Telegram.")
            compare(d.confirmButton.text, "Открыть сайт")
            answer(true)
            compare(fixture.opened(), ["https://localhost/#pay"])
        }

        function test_bot_from_the_home_tab() {
            // The update banner's bot button and the site's download page.
            Links.openBot("app")
            compare(fixture.opened(), ["tg://resolve?domain=" + bot + "&start=app"])
            verify(Links.openUrl("/download.html"))
            compare(fixture.opened()[1], "https://localhost/download.html")
            fixture.telegramInstalled = false
            let result = null
            Links.openBot("app", (opened) => result = opened)
            answer(true)
            compare(result, true)
            compare(fixture.opened()[3], "https://t.me/" + bot + "?start=app")
        }
    }
}

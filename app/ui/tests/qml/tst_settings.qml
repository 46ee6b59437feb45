import QtQuick
import QtTest
import Korvid
import "subs.js" as Subs

// The settings tab, the split-tunnelling pages and the diagnostics page over the real state object,
// the scripted daemon and the service's site on a local HTTPS server.
Item {
    id: top
    width: 420
    height: 1400

    Root {
        id: root
        anchors.fill: parent
    }

    TestCase {
        id: test
        name: "Settings"
        when: windowShown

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
        function item(name, within) {
            const found = find(within || root, name)
            verify(found, "no item " + name)
            return found
        }
        function shown(name, within) {
            const found = find(within || root, name)
            if (!found)
                return false
            for (let i = found; i && i !== root; i = i.parent) {
                if (!i.visible)
                    return false
            }
            return true
        }
        function text(name, within) { return item(name, within).text }
        function showTab() {
            item("shell").current = 3
            tryVerify(() => shown("settingsTab"))
            waitForRendering(root)
        }
        function open(row) {
            showTab()
            mouseClick(item(row))
            tryVerify(() => item("pageLoader").item !== null)
            // Rows made just now are placed by their layouts before the next frame; a click before
            // that lands on whichever row lies on top at the origin.
            waitForRendering(root)
            return item("pageLoader").item
        }
        function connectTo(name) {
            fixture.select(name)
            ConnectionScope.connect()
            tryCompare(ConnectionScope, "status", ConnStatus.On)
        }
        function toast() { return text("toastText") }

        function init() {
            fixture.setLocale("en")
            AppScope.setTheme("light")
        }
        function cleanup() {
            if (find(root, "pageLoader") && item("pageLoader").item)
                mouseClick(item("backButton"))
            fixture.settle()
        }

        function test_without_subscription() {
            fixture.fresh(["A"])
            showTab()
            verify(!shown("subscriptionCard"))
            compare(text("rowSubtitle", item("appsRow")), "Outside VPN: 5")
            compare(text("rowSubtitle", item("netsRow")), "Outside VPN: 24")
            compare(text("versions"), "App " + AppScope.appVersion + " · rook core 1.2.3")
            fixture.setLocale("ru")
            tryCompare(item("versions"), "text", "Приложение " + AppScope.appVersion + " · ядро rook 1.2.3")
            compare(text("rowText", item("appsRow")), "Программы без VPN")
            compare(text("rowSubtitle", item("netsRow")), "Мимо VPN: 24")
        }

        function test_choices() {
            fixture.fresh(["A"])
            showTab()
            mouseClick(item("segment:dark", item("themeChoice")))
            compare(AppScope.themeMode, "dark")
            waitForRendering(root)
            mouseClick(item("segment:ru", item("languageChoice")))
            compare(AppScope.locale, "ru")
            tryVerify(() => fixture.language() === "ru")
            tryCompare(item("rowText", item("appsRow")), "text", "Программы без VPN")
            waitForRendering(root)
            mouseClick(item("segment:", item("languageChoice")))
            compare(AppScope.locale, "")
            // A saved language the app has no texts for chooses no segment.
            fixture.setLocale("de")
            for (const v of ["", "ru", "en"])
                verify(!item("segment:" + v, item("languageChoice")).chosen)
            fixture.setLocale("en")

            fixture.probe(0, true, 50)
            ServersScope.probeServers()
            tryVerify(() => ServersScope.pings["A"] !== undefined)
            verify(text("methodText").startsWith("Downloads 64 KB"))
            mouseClick(item("segment:tcp", item("methodChoice")))
            compare(ServersScope.pingMethod, "tcp")
            verify(text("methodText").startsWith("Fast direct handshake."))
            // Results of the other method no longer count.
            compare(Object.keys(ServersScope.pings).length, 0)
        }

        // The switch goes through the daemon and shows what the daemon then reports; the local
        // network's choice goes with it, in both languages.
        function test_lockdown_switches() {
            fixture.fresh(["A"])
            showTab()
            compare(text("lockdownSwitch"), "Block connections without VPN")
            compare(text("lockdownLanSwitch"), "Allow local network")
            verify(!item("lockdownSwitch").checked)
            verify(!item("lockdownLanSwitch").enabled)
            mouseClick(item("lockdownSwitch"))
            tryVerify(() => ConnectionScope.lockdown)
            compare(fixture.requests("lockdown"), 1)
            tryVerify(() => item("lockdownLanSwitch").enabled)
            mouseClick(item("lockdownLanSwitch"))
            tryCompare(fixture, "lockdownAllowsLan", false)
            verify(ConnectionScope.lockdown)
            tryVerify(() => !ConnectionScope.lockdownAllowsLan)
            mouseClick(item("lockdownSwitch"))
            tryVerify(() => !ConnectionScope.lockdown)
            compare(fixture.requests("lockdown"), 3)
            fixture.setLocale("ru")
            tryCompare(item("lockdownSwitch"), "text", "Блокировать соединения без VPN")
            compare(text("lockdownLanSwitch"), "Разрешить локальную сеть")
            fixture.setLocale("en")
        }

        // The login switch is the autostart entry itself: written (the path quoted as desktop
        // entries need it) and removed; an entry that cannot be written leaves the switch off and
        // says so. The connect switch is a preference that outlives the run.
        function test_start_switches() {
            fixture.fresh(["A"])
            showTab()
            compare(text("loginSwitch"), "Start KorvidVPN when I log in")
            compare(text("connectOnStartSwitch"), "Connect when KorvidVPN starts")
            verify(!item("loginSwitch").checked)
            compare(fixture.autostartEntry(), "")

            mouseClick(item("loginSwitch"))
            tryVerify(() => item("loginSwitch").checked)
            const entry = fixture.autostartEntry()
            verify(entry.startsWith("[Desktop Entry]\n"), entry)
            verify(entry.includes("\nType=Application\n"), entry)
            verify(entry.includes("\nExec=\"/opt/Korvid VPN/bin/korvidvpn\"\n"), entry)
            verify(!entry.includes("--background"), entry)
            mouseClick(item("loginSwitch"))
            tryVerify(() => !item("loginSwitch").checked)
            compare(fixture.autostartEntry(), "")

            fixture.blockAutostart(true)
            mouseClick(item("loginSwitch"))
            tryCompare(item("toastText"), "text", "Could not change the start at login")
            verify(!item("loginSwitch").checked)
            verify(!AppScope.startAtLogin)
            fixture.blockAutostart(false)

            mouseClick(item("connectOnStartSwitch"))
            verify(ConnectionScope.connectOnStart)
            fixture.restart()
            showTab()
            verify(item("connectOnStartSwitch").checked)
            mouseClick(item("connectOnStartSwitch"))
            verify(!ConnectionScope.connectOnStart)

            fixture.setLocale("ru")
            tryCompare(item("loginSwitch"), "text", "Запускать KorvidVPN при входе")
            compare(text("connectOnStartSwitch"), "Подключаться при запуске KorvidVPN")
            fixture.setLocale("en")
        }

        function test_copy_link_as_stored() {
            fixture.fresh([])
            fixture.serveSubscription(Subs.body([Subs.server("X", 0)]))
            fixture.importSubscription("a%20b%2Fc")
            showTab()
            verify(shown("subscriptionCard"))
            mouseClick(item("copyRow"))
            verify(AppScope.clipboardText().startsWith("https://localhost:"))
            verify(AppScope.clipboardText().endsWith("/sub/a%20b%2Fc"))
        }

        function test_remove_subscription() {
            fixture.fresh([])
            fixture.serveSubscription(Subs.body([Subs.server("X", 0)]))
            fixture.importSubscription()
            connectTo("X")
            showTab()
            verify(shown("subscriptionCard"))
            mouseClick(item("removeRow"))
            const dialog = item("settingsTab").removeDialog
            tryCompare(dialog, "opened", true)
            // The app's own dialog: the card's colour, round corners, labels as written.
            compare(dialog.background.radius, 22)
            compare(dialog.background.color, Brand.card)
            compare(dialog.confirmButton.text, "Remove")
            compare(dialog.confirmButton.font.capitalization, Font.MixedCase)
            mouseClick(dialog.cancelButton)
            tryCompare(dialog, "visible", false)
            verify(ServersScope.hasSubUrl)
            compare(ConnectionScope.status, ConnStatus.On)
            mouseClick(item("removeRow"))
            tryCompare(dialog, "opened", true)
            mouseClick(dialog.confirmButton)
            tryCompare(ServersScope, "hasSubUrl", false)
            tryCompare(ConnectionScope, "status", ConnStatus.Off)
            compare(fixture.requests("stop"), 1)
        }

        function test_networks_data() {
            return [
                { tag: "blanks around an address", input: "  10.0.0.1 ", net: "10.0.0.1/32" },
                { tag: "IPv6", input: "2001:db8::1", net: "2001:db8::1/128" },
                { tag: "host bits kept", input: "10.0.0.1/24", net: "10.0.0.1/24" },
                { tag: "prefix too long", input: "10.0.0.1/33", net: "" },
                { tag: "zone", input: "fe80::1%eth0", net: "" },
                { tag: "bare slash", input: "10.0.0.1/", net: "" },
                { tag: "host name", input: "example.com", net: "" },
                { tag: "empty", input: "", net: "" },
            ]
        }
        function test_networks(row) {
            fixture.fresh(["A"])
            const page = open("netsRow")
            const before = ConnectionScope.excludedNets.slice()
            const field = item("netField", page)
            field.text = row.input
            mouseClick(item("addNet", page))
            compare(shown("netError", page), row.net === "")
            if (row.net === "") {
                compare(text("netError", page), "Use an address like 1.2.3.4 or 1.2.3.0/24")
                compare(ConnectionScope.excludedNets, before)
                compare(field.text, row.input)
                return
            }
            verify(ConnectionScope.excludedNets.indexOf(row.net) >= 0)
            compare(ConnectionScope.excludedNets.length, before.length + 1)
            compare(field.text, "")
            verify(find(page, "net:" + row.net))
            compare(text("netsCount", page), "Outside VPN: 25")
        }

        function test_refused_network_in_russian() {
            fixture.fresh(["A"])
            fixture.setLocale("ru")
            const page = open("netsRow")
            item("netField", page).text = "10.0.0.300"
            item("netField", page).accepted()
            compare(text("netError", page), "Нужен адрес вида 1.2.3.4 или 1.2.3.0/24")
            compare(text("pageTitle", page), "Сети без VPN")
        }

        // Every change of either list while the tunnel runs reconnects it once, with the new lists.
        function test_change_while_connected_reconnects_once_data() {
            return [
                { tag: "network added", act: (page) => {
                    item("netField", page).text = "1.2.3.0/24"; mouseClick(item("addNet", page)) },
                  row: "netsRow", check: (req) => req.bypass.indexOf("1.2.3.0/24") >= 0 },
                { tag: "network removed", act: (page) => mouseClick(item("removeNet", item("net:103.10.124.0/23", page))),
                  row: "netsRow", check: (req) => req.bypass.indexOf("103.10.124.0/23") < 0 && req.bypass.length === 23 },
                { tag: "games preset", act: (page) => mouseClick(item("gamesButton", page)),
                  row: "netsRow", setUp: () => ConnectionScope.setExcludedNets([]),
                  check: (req) => req.bypass.length === 24 },
                { tag: "program unchecked", act: (page) => mouseClick(item("app:dota2", page)),
                  row: "appsRow", check: (req) => JSON.stringify(req.config).indexOf("dota2") < 0 },
            ]
        }
        function test_change_while_connected_reconnects_once(row) {
            fixture.fresh(["A"])
            fixture.fakePrograms({})
            if (row.setUp)
                row.setUp()
            connectTo("A")
            compare(fixture.requests("start"), 1)
            const page = open(row.row)
            if (row.row === "appsRow") {
                tryVerify(() => find(page, "app:dota2") !== null)
                waitForRendering(root)
            }
            row.act(page)
            tryVerify(() => fixture.requests("start") === 2)
            tryCompare(ConnectionScope, "status", ConnStatus.On)
            fixture.settle()
            compare(fixture.requests("start"), 2)
            const req = fixture.lastStart()
            verify(row.check(req), JSON.stringify(req.bypass))
        }

        function test_games_preset_counts() {
            fixture.fresh(["A"])
            ConnectionScope.setExcludedNets(["10.0.0.0/8"])
            ConnectionScope.setExcludedProcesses(["steam"])
            const page = open("netsRow")
            mouseClick(item("gamesButton", page))
            tryCompare(item("toastText"), "text", "Added networks: 24, programs: 4")
            compare(ConnectionScope.excludedNets.length, 25)
            compare(ConnectionScope.excludedProcesses.length, 5)
            mouseClick(item("gamesButton", page))
            tryCompare(item("toastText"), "text", "Added networks: 0, programs: 0")
        }

        function test_programs() {
            fixture.fresh(["A"])
            ConnectionScope.setExcludedProcesses(["dota2", "Firefox-bin"])
            fixture.fakePrograms({ "100": "/usr/lib/firefox/Firefox-bin", "101": "/usr/bin/zsh",
                                   "102": "/opt/app/updater (deleted)", "103": "/opt/korvid/korvidvpn",
                                   "104": "/opt/korvid/korvidd", "105": "/usr/bin/zsh" })
            const page = open("appsRow")
            tryCompare(page, "loading", false)
            waitForRendering(root)
            compare(page.rows, ["Firefox-bin", "dota2", "updater", "zsh"])
            verify(item("app:dota2", page).checked)
            verify(!item("app:zsh", page).checked)
            compare(text("appsCount", page), "Outside VPN: 2")
            item("search", page).text = " ZS "
            compare(page.rows, ["zsh"])
            item("search", page).text = ""
            waitForRendering(root)
            mouseClick(item("app:zsh", page))
            compare(ConnectionScope.excludedProcesses, ["dota2", "Firefox-bin", "zsh"])
            mouseClick(item("pageAction", page))
            tryCompare(ConnectionScope, "excludedProcesses", ["steam", "steamwebhelper", "dota2", "sober", "sober_services"])
        }

        // The download method whatever the chosen one; the report is what the preview shows, sent to the
        // service's own site under the subscription's token.
        function test_diagnostics_report() {
            fixture.fresh([])
            fixture.serveSubscription(Subs.body([Subs.server("🇩🇪 Frankfurt", 0), Subs.server("Slow", 1),
                                                 Subs.server("Dead", 2)]))
            fixture.importSubscription("tok-1")
            ServersScope.setPingMethod("tcp")
            fixture.probe(0, true, 90)
            fixture.probe(1, true, 700)
            fixture.probe(2, false, 0)
            const page = open("diagRow")
            verify(!shown("sendRow", page))
            mouseClick(item("checkServers", page))
            tryCompare(DiagnosticsScope, "diagRunning", false)
            compare(fixture.requests("probe"), 3)
            compare(fixture.requests("ping_tcp"), 0)
            compare(DiagnosticsScope.diagResults.length, 3)
            verify(find(page, "diag:🇩🇪 Frankfurt"))
            tryVerify(() => shown("sendRow", page))
            waitForRendering(root)

            mouseClick(item("showReport", page))
            const dialog = page.reportDialog
            tryCompare(dialog, "opened", true)
            const preview = page.reportText.text
            verify(preview.indexOf('\n  "app": ') >= 0)
            compare(dialog.background.radius, 22)
            compare(dialog.background.color, Brand.card)
            mouseClick(item("reportClose", dialog.contentItem))
            tryCompare(dialog, "visible", false)

            mouseClick(item("sendReport", page))
            tryCompare(item("toastText"), "text", "Report sent, support will reply in the bot")
            compare(fixture.reportTargets(), ["/api/diag/tok-1"])
            const sent = JSON.parse(fixture.reports()[0])
            compare(JSON.stringify(sent), JSON.stringify(JSON.parse(preview)))
            compare(Object.keys(sent), ["app", "core", "os", "os_ver", "net", "results"])
            compare(sent.core, "1.2.3")
            compare(sent.os, "linux")
            compare(sent.net, "desktop")
            compare(sent.results.map(r => r.profile), ["🇩🇪 Frankfurt", "Slow", "Dead"])
            compare(sent.results[2], { profile: "Dead", method: "get", ok: false, ttfb_ms: 0, bytes: 65536, error: "timeout" })

            fixture.serveSubscription(Subs.body([Subs.server("🇩🇪 Frankfurt", 0)]), 500)
            mouseClick(item("sendReport", page))
            tryVerify(() => toast().startsWith("Couldn't send: "))
        }

        function test_diagnostics_without_own_subscription() {
            fixture.fresh(["A"])
            fixture.probe(0, true, 90)
            const page = open("diagRow")
            mouseClick(item("checkServers", page))
            tryCompare(DiagnosticsScope, "diagRunning", false)
            compare(DiagnosticsScope.diagResults.length, 1)
            verify(!shown("sendRow", page))
            compare(text("pageTitle", page), "Not working?")
        }
    }
}

import QtQuick
import QtTest
import Korvid

// The home tab over the real state object and the scripted daemon.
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
        name: "Home"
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
        function item(name) {
            const found = find(root, name)
            verify(found, "no item " + name)
            return found
        }
        function text(name) { return item(name).text }
        function shown(name) {
            const found = find(root, name)
            if (!found)
                return false
            for (let i = found; i && i !== root; i = i.parent) {
                if (!i.visible)
                    return false
            }
            return true
        }
        function clickConnect() { mouseClick(item("connectButton")) }
        function waitStatus(status) { tryCompare(ConnectionScope, "status", status, 15000) }

        function init() {
            fixture.setLocale("en")
            AppScope.setTheme("light")
        }
        function cleanup() { fixture.settle() }

        function test_welcome_or_shell() {
            fixture.fresh([])
            verify(find(root, "welcome"))
            verify(!find(root, "shell"))
            fixture.fresh(["A"])
            verify(find(root, "shell"))
            fixture.fresh([])
            fixture.setAccount(true, false, false)
            verify(find(root, "shell"))
        }

        // Each connection state as the hero shows it. Busy states hold the daemon's reply back (until
        // the next fresh state releases it) so the screen can be read while the state waits for it.
        function test_status_data() {
            return [
                { tag: "off", servers: ["A"], act: () => {}, status: ConnStatus.Off,
                  badge: "Not connected", hint: "Tap to connect", ring: false },
                { tag: "probing", servers: ["A", "B"], act: () => {
                    fixture.probe(0, true, 50, -1); fixture.probe(1, true, 60, -1); clickConnect() },
                  status: ConnStatus.Probing, badge: "Finding the best server…", hint: "", ring: true },
                { tag: "connecting", servers: ["A"], act: () => {
                    fixture.select("A"); fixture.startDelayMs = -1; clickConnect() },
                  status: ConnStatus.Connecting, badge: "Connecting…", hint: "", ring: true },
                { tag: "on", servers: ["A"], act: () => { fixture.select("A"); clickConnect() },
                  status: ConnStatus.On, badge: "Connected", hint: "", ring: false },
                { tag: "failed busy", servers: ["A"], act: () => {
                    fixture.select("A"); fixture.startError = "busy"; clickConnect() },
                  status: ConnStatus.Failed, badge: "Couldn't connect", ring: false,
                  hint: "VPN on this computer is already on for another user. Two tunnels on one machine can't work together — ask them to disconnect." },
                { tag: "failed daemon text", servers: ["A"], act: () => {
                    fixture.select("A"); fixture.startError = "bad config: no tun inbound"; clickConnect() },
                  status: ConnStatus.Failed, badge: "Couldn't connect", ring: false,
                  hint: "bad config: no tun inbound" },
                { tag: "failed no servers", servers: ["A", "B"], act: () => {
                    fixture.probe(0, false, 0); fixture.probe(1, false, 0); clickConnect() },
                  status: ConnStatus.Failed, badge: "Couldn't connect", ring: false,
                  hint: "No server responds right now. Try later or contact support." },
                { tag: "on by ping", servers: ["A", "B"], act: () => {
                    fixture.probe(0, false, 0); fixture.probe(1, false, 0)
                    fixture.ping(0, true, 90); fixture.ping(1, true, 30); clickConnect() },
                  status: ConnStatus.On, badge: "Connected", ring: false,
                  hint: "Picked by ping: the speed check isn't answering" },
            ]
        }
        function test_status(row) {
            fixture.fresh(row.servers)
            row.act()
            waitStatus(row.status)
            compare(text("badgeLabel"), row.badge)
            compare(shown("spinRing"), row.ring)
            compare(shown("hint"), row.hint !== "")
            if (row.hint !== "")
                compare(text("hint"), row.hint)
            compare(shown("notWorking"), row.status === ConnStatus.Failed)
            compare(shown("connectedTime"), row.status === ConnStatus.On)
            compare(shown("speeds"), row.status === ConnStatus.On)
            if (row.status === ConnStatus.On && row.hint !== "") {
                // Under the speeds, not over them, and in the other language too.
                verify(item("hint").y >= item("speeds").y + item("speeds").height)
                fixture.setLocale("ru")
                tryCompare(item("hint"), "text", "Выбран по пингу: проверка скорости не отвечает")
                fixture.setLocale("en")
            }
            compare(shown("detailsCard"), row.status === ConnStatus.On)
            if (row.status === ConnStatus.Probing) {
                // A second tap while busy starts nothing.
                tryVerify(() => fixture.requests("probe") === 2)
                clickConnect()
                compare(ConnectionScope.status, ConnStatus.Probing)
                compare(fixture.requests("probe"), 2)
            }
            if (row.status === ConnStatus.Failed && row.hint !== "" && fixture.startError !== "") {
                // Tapping after a failure tries again.
                fixture.startError = ""
                clickConnect()
                waitStatus(ConnStatus.On)
                compare(fixture.requests("start"), 2)
            }
        }

        // The server card keeps its place while the hint line gives way to the speeds.
        function test_server_card_stays_while_connecting() {
            fixture.fresh(["A"])
            fixture.select("A")
            fixture.startDelayMs = -1
            waitForRendering(root)
            const card = item("serverCard")
            const place = () => card.mapToItem(root, 0, 0).y
            const before = place()
            verify(shown("hint"))
            clickConnect()
            waitStatus(ConnStatus.Connecting)
            waitForRendering(root)
            verify(!shown("hint"))
            compare(place(), before)
            tryVerify(() => fixture.requests("start") === 1)
            fixture.releaseHeld()
            waitStatus(ConnStatus.On)
            waitForRendering(root)
            verify(shown("speeds"))
            compare(place(), before)
        }

        function test_no_servers_is_idle() {
            fixture.fresh([])
            fixture.setAccount(true, false, false)
            clickConnect()
            compare(ConnectionScope.status, ConnStatus.Off)
            compare(fixture.requests("start") + fixture.requests("probe"), 0)
            verify(!shown("hint"))
            verify(!shown("serverCard"))
        }

        function test_connect_and_disconnect() {
            fixture.fresh(["A", "B"])
            fixture.select("B")
            clickConnect()
            waitStatus(ConnStatus.On)
            compare(fixture.requests("start"), 1)
            compare(item("connectButton").Accessible.name, "Disconnect")
            compare(text("serverName"), "B")
            compare(text("serverCaption"), "Server")
            clickConnect()
            waitStatus(ConnStatus.Off)
            compare(fixture.requests("stop"), 1)
            verify(!fixture.daemonRunning)
            compare(item("connectButton").Accessible.name, "Connect")
            compare(text("hint"), "Tap to connect")
        }

        function test_service_missing() {
            fixture.fresh(["A"])
            fixture.select("A")
            fixture.dropDaemon()
            clickConnect()
            waitStatus(ConnStatus.Failed)
            verify(shown("serviceBanner"))
            compare(text("badgeLabel"), "Couldn't connect")
            verify(text("hint").length > 0)
            compare(item("hint").color, Brand.bad)
            fixture.restoreDaemon()
            ConnectionScope.syncTunnel()
            tryVerify(() => !shown("serviceBanner"))
        }

        // An update restarts the service while connected: its tunnel resumes, and the app finds it
        // again by itself, without a window event.
        function test_service_back_by_itself() {
            fixture.fresh(["A"])
            fixture.select("A")
            clickConnect()
            waitStatus(ConnStatus.On)
            fixture.dropDaemon()
            fixture.advance(1000)
            tryVerify(() => shown("serviceBanner"))
            waitStatus(ConnStatus.Off)
            fixture.restoreDaemon()
            fixture.daemonRunning = true
            fixture.advance(2000)
            waitStatus(ConnStatus.On)
            tryVerify(() => !shown("serviceBanner"))
        }

        function test_lockdown_notice_while_off() {
            fixture.fresh(["A"])
            fixture.select("A")
            verify(!shown("lockdownBanner"))
            ConnectionScope.setLockdown(true, true)
            tryVerify(() => shown("lockdownBanner"))
            compare(item("lockdownBanner").title, "Internet is blocked until the VPN connects")
            clickConnect()
            waitStatus(ConnStatus.On)
            tryVerify(() => !shown("lockdownBanner"))
            ConnectionScope.setLockdown(false, true)
            tryVerify(() => !ConnectionScope.lockdown)
            clickConnect()
            waitStatus(ConnStatus.Off)
            verify(!shown("lockdownBanner"))
        }

        function test_sync_on_return_turns_connected_off() {
            fixture.fresh(["A"])
            fixture.select("A")
            clickConnect()
            waitStatus(ConnStatus.On)
            fixture.daemonRunning = false
            ConnectionScope.syncTunnel()
            waitStatus(ConnStatus.Off)
            compare(text("badgeLabel"), "Not connected")
        }

        function test_traffic_texts() {
            fixture.fresh(["A"])
            fixture.select("A")
            fixture.startedAgo(3725)
            clickConnect()
            waitStatus(ConnStatus.On)
            compare(text("connectedTime"), "01:02:05")
            fixture.counters(0, 0)
            fixture.advance(1000)
            fixture.counters(524288, 1572864)
            fixture.advance(1000)
            tryCompare(item("speeds"), "text", "↓ 1.5 MB/s     ↑ 512 KB/s")
            compare(text("sessionTraffic"), "↓ 1.5 MB  ↑ 512 KB")
            compare(ConnectionScope.speedHistory.length, 1)
            // The chart opens with the details.
            verify(!shown("speedChart"))
            mouseClick(item("detailsHeader"))
            verify(shown("speedChart"))
            compare(item("speedChart").samples.length, 1)
            fixture.counters(2 * 524288, 2 * 1572864)
            fixture.advance(1000)
            tryCompare(item("speedChart").samples, "length", 2)
            compare(text("sessionTraffic"), "↓ 3.0 MB  ↑ 1.0 MB")
            fixture.setLocale("ru")
            tryCompare(item("speeds"), "text", "↓ 1.5 МБ/с     ↑ 512 КБ/с")
        }

        function test_speed_result_data() {
            return [
                { tag: "below ten", mbps: 9.96, failed: false, text: "10.0 Mbit/s" },
                { tag: "ten and more", mbps: 10.4, failed: false, text: "10 Mbit/s" },
                { tag: "failed", mbps: -1, failed: true, text: "Speed test failed" },
                { tag: "none", mbps: -1, failed: false, text: "" },
            ]
        }
        function test_speed_result(row) {
            fixture.fresh(["A"])
            fixture.select("A")
            clickConnect()
            waitStatus(ConnStatus.On)
            fixture.setSpeed(row.mbps, row.failed)
            // The card has just appeared: click it where the layout puts it,
            // not where it was before the layout ran.
            waitForItemPolished(item("detailsCard").parent)
            mouseClick(item("detailsHeader"))
            tryVerify(() => item("detailsCard").open, 5000, "the details did not open")
            compare(shown("speedResult"), row.text !== "")
            compare(text("speedResult"), row.text)
        }

        // When each notice shows, and in which order.
        function test_banners_data() {
            const notices = '[{"remarks": "Too many devices", "outbounds": [{"protocol": "freedom"}]},'
                          + ' {"remarks": "Renew in the bot", "outbounds": [{"protocol": "blackhole"}]}]'
            return [
                { tag: "none", act: () => {}, shown: [] },
                { tag: "service", act: () => { fixture.dropDaemon(); ConnectionScope.syncTunnel() },
                  shown: ["serviceBanner"] },
                { tag: "update", act: () => fixture.setUpdate("2.0.0"), shown: ["updateBanner"],
                  texts: { "updateBanner.title": "Version 2.0.0 is available" } },
                { tag: "service before update", act: () => {
                    fixture.setUpdate("2.0.0"); fixture.dropDaemon(); ConnectionScope.syncTunnel() },
                  shown: ["serviceBanner", "updateBanner"] },
                { tag: "stalled auto", act: () => fixture.setStalled(true), shown: ["stalledBanner"],
                  texts: { stalledBanner: "No server responds right now. Try later or contact support." } },
                { tag: "stalled fixed", act: () => { fixture.select("A"); fixture.setStalled(true) },
                  shown: ["stalledBanner"],
                  texts: { stalledBanner: "The server stopped responding. Pick another one or switch to Auto — it switches by itself." } },
                { tag: "subscription error", act: () => fixture.setSubError("notFound"), shown: ["subError"],
                  texts: { subError: "Subscription not found — the link may have been reissued. Get a new one from the bot." } },
                { tag: "no subscription", act: () => fixture.setAccount(false, false, true),
                  shown: ["noSubCard"] },
                { tag: "account active", act: () => fixture.setAccount(true, false, true), shown: [] },
                { tag: "blocked devices", act: () => fixture.setSubscription(
                      notices, { "korvid-status": "devices" }, "https://foreign.example/sub"),
                  shown: ["blockedCard", "subCard"], texts: { blockedTitle: "Device limit exceeded" } },
                { tag: "blocked ended", act: () => fixture.setSubscription(notices, {}, "https://foreign.example/sub"),
                  shown: ["blockedCard", "subCard"], texts: { blockedTitle: "Subscription has ended", subTitle: "Subscription" } },
            ]
        }
        function test_banners(row) {
            fixture.fresh(["A"])
            row.act()
            const all = ["serviceBanner", "updateBanner", "blockedCard", "noSubCard", "stalledBanner", "subError",
                         "subCard"]
            tryVerify(() => row.shown.every(name => shown(name)))
            for (const name of all)
                compare(shown(name), row.shown.indexOf(name) >= 0, name)
            for (let i = 1; i < row.shown.length; ++i) {
                const first = item(row.shown[i - 1]), next = item(row.shown[i])
                tryVerify(() => first.y + first.height <= next.y, 5000, row.shown[i - 1] + " comes first")
            }
            for (const key in (row.texts || {})) {
                const [name, prop] = key.split(".")
                compare(item(name)[prop || "text"], row.texts[key], key)
            }
            fixture.restoreDaemon()
        }

        function test_server_card_auto() {
            fixture.fresh(["A", "B"])
            compare(text("serverName"), "Auto")
            compare(text("serverCaption"), "the fastest available")
            verify(!shown("serverPing"))
            fixture.probe(0, true, 120)
            fixture.probe(1, true, 40)
            clickConnect()
            waitStatus(ConnStatus.On)
            compare(text("serverName"), "B")
            compare(text("serverCaption"), "Auto")
            verify(shown("serverPing"))
        }

        Component {
            id: chipComponent
            PingChip {}
        }
        // Latency bands of the ping chip, and the texts of failed probes.
        function test_ping_chip_data() {
            return [
                { tag: "149 ms", result: { ok: true, ttfbMs: 149, error: "" }, tone: "good", text: "149 ms" },
                { tag: "150 ms", result: { ok: true, ttfbMs: 150, error: "" }, tone: "warn", text: "150 ms" },
                { tag: "399 ms", result: { ok: true, ttfbMs: 399, error: "" }, tone: "warn", text: "399 ms" },
                { tag: "400 ms", result: { ok: true, ttfbMs: 400, error: "" }, tone: "bad", text: "400 ms" },
                { tag: "refused", result: { ok: false, ttfbMs: 0, error: "http_403" }, tone: "bad", text: "refused" },
                { tag: "no code", result: { ok: false, ttfbMs: 0, error: "" }, tone: "bad", text: "network error" },
            ]
        }
        function test_ping_chip(row) {
            const chip = createTemporaryObject(chipComponent, top, { result: row.result })
            verify(Qt.colorEqual(chip.tone, Brand[row.tone]))
            compare(find(chip, "pingText").text, row.text)
            verify(chip.implicitWidth > 0)
        }
        function test_ping_chip_without_result() {
            const idle = createTemporaryObject(chipComponent, top, {})
            compare(idle.implicitWidth, 0)
            verify(!idle.visible)
            const busy = createTemporaryObject(chipComponent, top, { busy: true })
            verify(busy.visible)
            compare(busy.implicitWidth, 14)
        }

        // The subscription card against the state's clock (the test runs in UTC).
        function test_sub_card_data() {
            const now = 1800000000, day = 86400
            const info = (total, extra) => Object.assign({ "subscription-userinfo":
                "upload=1073741824; download=4294967296; total=" + total + "; expire=" + (now + 5 * day) }, extra)
            return [
                { tag: "quota", headers: info(53687091200, {}), url: "https://korvidvpn.com/sub/a", ago: 600,
                  title: "5 days left", usage: "5.0 GB of 50.0 GB", bar: 0.1, renew: true,
                  updated: "Updated 07:50" },
                { tag: "unlimited", headers: info(0, {}), url: "https://korvidvpn.com/sub/a", ago: day,
                  title: "5 days left", usage: "5.0 GB, unlimited", bar: -1, renew: true,
                  updated: "Updated 14.01 08:00" },
                { tag: "over quota", headers: info(2147483648, {}), url: "https://other.example/s", ago: -1,
                  title: "5 days left", usage: "5.0 GB of 2.0 GB", bar: 1, renew: false },
                { tag: "expired", headers: info(0, { "korvid-status": "expired" }), url: "https://other.example/s",
                  ago: -1, title: "Subscription", usage: "5.0 GB, unlimited", bar: -1, renew: false },
            ]
        }
        function test_sub_card(row) {
            fixture.fresh([])
            fixture.setSubscription("ss://YWVzLTI1Ni1nY206cGFzcw@10.0.0.9:8388#S", row.headers, row.url)
            if (row.ago >= 0)
                fixture.setFetchedAgo(row.ago)
            compare(text("subTitle"), row.title)
            compare(text("subUsage"), row.usage)
            compare(shown("subProgress"), row.bar >= 0)
            if (row.bar >= 0)
                fuzzyCompare(item("subProgressFill").width / item("subProgress").width, row.bar, 0.001)
            compare(shown("subRenew"), row.renew)
            verify(shown("subSupport"))
            compare(shown("subUpdated"), row.ago >= 0)
            if (row.ago >= 0)
                compare(text("subUpdated"), row.updated)
        }

        function test_trial_offer_data() {
            return [
                { tag: "offered", trialUsed: false, telegram: true, shown: true },
                { tag: "trial used", trialUsed: true, telegram: true, shown: false },
                { tag: "no telegram", trialUsed: false, telegram: false, shown: false },
            ]
        }
        function test_trial_offer(row) {
            fixture.fresh([])
            fixture.setAccount(false, row.trialUsed, row.telegram)
            verify(shown("noSubCard"))
            compare(shown("trialButton"), row.shown)
        }

        function test_days_left_data() {
            return [
                { tag: "1", n: 1, en: "1 day left", ru: "Остался 1 день" },
                { tag: "2", n: 2, en: "2 days left", ru: "Осталось 2 дня" },
                { tag: "5", n: 5, en: "5 days left", ru: "Осталось 5 дней" },
                { tag: "11", n: 11, en: "11 days left", ru: "Осталось 11 дней" },
                { tag: "21", n: 21, en: "21 days left", ru: "Остался 21 день" },
                { tag: "22", n: 22, en: "22 days left", ru: "Осталось 22 дня" },
                { tag: "0", n: 0, en: "0 days left", ru: "Осталось 0 дней" },
            ]
        }
        function test_days_left(row) {
            compare(AppLocalizations.daysLeft(row.n), row.en)
            fixture.setLocale("ru")
            compare(AppLocalizations.localeName, "ru")
            compare(AppLocalizations.daysLeft(row.n), row.ru)
        }

        function test_language_switch() {
            fixture.fresh(["A"])
            compare(text("badgeLabel"), "Not connected")
            compare(item("nav0").Accessible.name, "Home")
            fixture.setLocale("ru")
            tryCompare(item("badgeLabel"), "text", "Не подключено")
            compare(text("hint"), "Нажмите, чтобы подключиться")
            compare(item("nav0").Accessible.name, "Главная")
            compare(text("serverName"), "Авто")
            // A language the app does not have, like a system one, gives English.
            fixture.setLocale("de")
            tryCompare(item("badgeLabel"), "text", "Not connected")
            compare(AppLocalizations.localeName, "en")
        }

        function test_theme_switch() {
            fixture.fresh(["A"])
            AppScope.setTheme("dark")
            verify(AppScope.dark)
            tryCompare(Brand, "t", 1)
            verify(Qt.colorEqual(Brand.background, "#0E0E12"))
            verify(Qt.colorEqual(Brand.accent, "#8F6BFF"))
            AppScope.setTheme("light")
            tryCompare(Brand, "t", 0)
            verify(Qt.colorEqual(Brand.background, "#F5F5F8"))
            // No desktop preference to follow here: system mode gives the light set.
            AppScope.setTheme("dark")
            tryCompare(Brand, "t", 1)
            AppScope.setTheme("system")
            compare(AppScope.themeMode, "system")
            tryCompare(Brand, "t", 0)
        }
    }
}

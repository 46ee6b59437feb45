import QtQuick
import QtTest
import Korvid
import "subs.js" as Subs

// The servers tab over the real state object and the scripted daemon.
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
        name: "Servers"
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
        function list() { return item("serverList") }
        // What the list shows below the Auto row: "# title" for captions, names for servers.
        function rows() {
            const view = list()
            const out = []
            for (let i = 0; i < view.count; ++i) {
                view.forceLayout()
                view.positionViewAtIndex(i, ListView.Contain)
                const row = view.itemAtIndex(i)
                out.push(row.kind === "server" ? row.name : "# " + row.item.text)
            }
            view.positionViewAtBeginning()
            return out
        }
        function row(name) {
            const view = list()
            for (let i = 0; i < view.count; ++i) {
                view.forceLayout()
                view.positionViewAtIndex(i, ListView.Contain)
                const r = view.itemAtIndex(i)
                if (r && r.kind === "server" && r.name === name)
                    return r.item
            }
            fail("no row " + name)
        }
        function showTab() {
            item("shell").current = 1
            tryVerify(() => shown("serversTab"))
        }

        function init() {
            fixture.setLocale("en")
            AppScope.setTheme("light")
        }
        function cleanup() { fixture.settle() }

        function test_empty() {
            fixture.fresh([])
            fixture.setAccount(true, false, false)
            showTab()
            compare(list().count, 0)
            verify(shown("autoRow"))
            compare(item("checkAll").onPress, null)
            compare(item("methodCaption").text, "Check: GET · change in Settings")
            compare(item("rowSubtitle", item("autoRow")).text, "the fastest available")
            fixture.setLocale("ru")
            tryCompare(item("methodCaption"), "text", "Проверка: GET · меняется в настройках")
            compare(item("rowTitle", item("autoRow")).text, "Авто")
        }

        // Sections come from the notices; a notice right after another keeps its title alone; a blocked
        // subscription lists nothing of its own while the user's links stay.
        function test_sections() {
            fixture.fresh(["Mine"])
            const body = Subs.body([Subs.notice("Premium"), Subs.server("🇩🇪 Frankfurt", 1),
                                    Subs.balancer("⚖️ Balancer", 2, 3), Subs.notice("Empty"),
                                    Subs.notice("Free"), Subs.server("🇳🇱 Amsterdam", 4)])
            fixture.setSubscription(body, {}, "https://korvidvpn.com/sub/abc")
            showTab()
            compare(rows(), ["# Premium", "🇩🇪 Frankfurt", "⚖️ Balancer", "# Empty", "# Free", "🇳🇱 Amsterdam",
                             "# My links", "Mine"])
            compare(row("🇩🇪 Frankfurt").title, "Frankfurt")
            compare(row("🇩🇪 Frankfurt").flag, "🇩🇪")
            verify(!find(row("🇩🇪 Frankfurt"), "remove").visible)
            verify(find(row("Mine"), "remove").visible)
            // The × sits on the line of the chip and the star.
            const centre = (name) => {
                const it = find(row("Mine"), name)
                return it.mapToItem(row("Mine"), 0, it.height / 2).y
            }
            compare(centre("remove"), centre("star"))
            compare(centre("remove"), centre("chip"))

            // Only notices: the service has blocked it.
            fixture.setSubscription(Subs.body([Subs.notice("Subscription has ended"), Subs.notice("Renew in the bot")]),
                                    {}, "https://korvidvpn.com/sub/abc")
            tryCompare(list(), "count", 2)
            compare(rows(), ["# My links", "Mine"])
        }

        function test_sort_data() {
            return [
                { tag: "stored order", byPing: false, order: ["# My links", "A", "B", "C", "D"] },
                { tag: "by ping", byPing: true, order: ["# My links", "D", "A", "B", "C"] },
            ]
        }
        function test_sort(row) {
            fixture.fresh(["A", "B", "C", "D"])
            fixture.probe(0, true, 300)
            fixture.probe(1, false, 0)
            fixture.probe(2, true, 20, -1)  // never answers while the test looks
            fixture.probe(3, true, 80)
            showTab()
            if (row.byPing)
                mouseClick(item("sortButton"))
            compare(ServersScope.sortByPing, row.byPing)
            compare(item("sortButton").selected, row.byPing)
            mouseClick(item("checkAll"))
            tryVerify(() => Object.keys(ServersScope.pings).length === 3)
            compare(rows(), row.order)
            // The unanswered server's chip waits; the failed one says why.
            verify(ServersScope.probeRunning)
            verify(item("chip", test.row("C")).busy)
            compare(item("pingText", test.row("B")).text, "no response")
            compare(item("pingText", test.row("D")).text, "80 ms")
            mouseClick(item("checkAll"))
            compare(fixture.requests("probe"), 4)
            fixture.releaseHeld()
            tryCompare(ServersScope, "probeRunning", false)
            if (row.byPing)
                compare(rows(), ["# My links", "C", "D", "A", "B"])
        }

        function test_favourite_survives_restart() {
            fixture.fresh(["A", "B"])
            showTab()
            mouseClick(item("star", row("B")))
            compare(ServersScope.favorites, ["B"])
            compare(item("star", row("B")).icon, "starFilled")
            compare(item("star", row("A")).icon, "star")
            fixture.restart()
            tryCompare(ServersScope, "favorites", ["B"])
            compare(item("star", row("B")).icon, "starFilled")
            mouseClick(item("star", row("B")))
            compare(ServersScope.favorites, [])
            fixture.restart()
            compare(item("star", row("B")).icon, "star")
        }

        // A server chosen by hand stays chosen when the subscription is downloaded again.
        function test_selection_survives_refresh() {
            fixture.fresh([])
            fixture.serveSubscription(Subs.body([Subs.server("X", 0), Subs.server("Y", 1)]))
            fixture.importSubscription()
            showTab()
            mouseClick(row("Y"))
            compare(ServersScope.selected, "Y")
            verify(row("Y").selected)
            verify(!item("autoRow").selected)
            fixture.serveSubscription(Subs.body([Subs.server("Z", 2), Subs.server("Y", 1), Subs.server("X", 0)]))
            ServersScope.refresh()
            tryVerify(() => ServersScope.servers.length === 3)
            tryCompare(ServersScope, "refreshing", false)
            compare(ServersScope.selected, "Y")
            verify(row("Y").selected)
            verify(!row("X").selected)
            mouseClick(item("autoRow"))
            compare(ServersScope.selected, "")
            verify(item("autoRow").selected)
        }

        // While connected a tap reconnects: to the server tapped, or to the fastest one for Auto.
        function test_tap_while_connected() {
            fixture.fresh(["A", "B"])
            fixture.probe(0, true, 90)
            fixture.probe(1, true, 200)
            fixture.select("B")
            ConnectionScope.connect()
            tryCompare(ConnectionScope, "status", ConnStatus.On)
            showTab()
            mouseClick(row("A"))
            tryVerify(() => fixture.requests("start") === 2)
            tryCompare(ConnectionScope, "activeName", "A")
            tryCompare(ConnectionScope, "status", ConnStatus.On)
            mouseClick(row("B"))
            tryCompare(ConnectionScope, "activeName", "B")
            mouseClick(item("autoRow"))
            tryVerify(() => fixture.requests("start") === 4)
            tryCompare(ConnectionScope, "status", ConnStatus.On)
            compare(ConnectionScope.activeName, "A")
            compare(item("rowSubtitle", item("autoRow")).text, "A")
        }

        // With TCP pings, servers that cannot be reached by a TCP connect were measured with GET.
        function test_get_suffix() {
            fixture.fresh([])
            fixture.setSubscription(Subs.body([Subs.server("T", 0), Subs.hysteria("H", 1),
                                               Subs.balancer("B", 2, 3)]), {}, "https://korvidvpn.com/sub/abc")
            ServersScope.setPingMethod("tcp")
            fixture.probe(0, true, 40)
            fixture.probe(1, true, 70)
            showTab()
            compare(item("methodCaption").text, "Check: TCP · change in Settings")
            mouseClick(item("checkAll"))
            tryCompare(ServersScope, "probeRunning", false)
            compare(item("chip", row("H")).suffix, "GET")
            compare(item("chip", row("B")).suffix, "GET")
            compare(item("chip", row("T")).suffix, "")
            compare(fixture.requests("ping_tcp"), 1)
        }

        function test_remove_manual() {
            fixture.fresh(["A", "B"])
            showTab()
            mouseClick(item("remove", row("A")))
            tryCompare(list(), "count", 2)
            compare(rows(), ["# My links", "B"])
        }
    }
}

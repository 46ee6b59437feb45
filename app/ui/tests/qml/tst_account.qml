import QtQuick
import QtTest
import Korvid

// The welcome screen, e-mail and Telegram sign-in and the account tab over the real state object
// and the account service on a local HTTPS site; the Telegram poll runs on the test clock.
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
        name: "Account"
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
        function click(name, within) {
            // A dialog fading out still takes the clicks.
            tryVerify(() => Links.shownDialogs === 0)
            tryVerify(() => shown(name, within), 5000, name + " not shown")
            tap(item(name, within))
        }
        function openEmailPage() {
            fixture.fresh([])
            click("emailButton")
            tryVerify(() => shown("emailPage"))
            return item("emailPage")
        }
        function accountTab() {
            item("shell").current = 2
            tryVerify(() => shown("accountTab"))
            waitForRendering(root)
            return item("accountTab")
        }
        function signIn(account) {
            if (typeof account === "string")
                fixture.serveAccountJson(account)
            else
                fixture.serveAccount(account)
            const ticket = AccountScope.loginEmail("user@example.com", "secret1")
            tryVerify(() => AccountScope.hasAccount, 10000)
            return accountTab()
        }
        function openedIs(urls) {
            tryVerify(() => JSON.stringify(fixture.opened()) === JSON.stringify(urls), 5000,
                      JSON.stringify(fixture.opened()))
        }
        // The dialog open now; fails when there is none.
        function dialog() {
            tryVerify(() => Links.lastDialog !== null && Links.lastDialog.opened, 5000, "no dialog")
            return Links.lastDialog
        }

        function init() {
            fixture.setLocale("en")
            AppScope.setTheme("light")
        }
        function cleanup() {
            if (Links.lastDialog)
                Links.lastDialog.close()
            AccountScope.cancelTelegramLogin()
            fixture.settle()
        }

        function test_welcome_texts() {
            fixture.fresh([])
            verify(shown("welcome"))
            compare(text("headline"), "VPN that just works")
            compare(text("badgeLabel", item("engineBadge")), "rook · no logs")
            compare(item("telegramButton").label, "Sign in with Telegram")
            compare(text("emailButton"), "Sign in with email")
            compare(text("pasteButton"), "Paste a link")
            fixture.setLocale("ru")
            tryCompare(item("headline"), "text", "VPN, который просто работает")
            compare(text("badgeLabel", item("engineBadge")), "rook · без логов")
            compare(text("welcomeText"), "Войдите через Telegram или по email — подписка подтянется сама. Есть ссылка на подписку или сервер (vless, hysteria2 и др.) — вставьте её.")
            compare(item("telegramButton").label, "Войти через Telegram")
            compare(text("emailButton"), "Войти по email")
            compare(text("pasteButton"), "Вставить ссылку")
        }

        function test_email_sign_in() {
            const page = openEmailPage()
            compare(text("pageTitle", page), "Sign in with email")
            compare(item("submitButton", page).label, "Sign in")
            item("emailField", page).text = "  user@example.com \t"
            item("passwordField", page).text = " wrong pass "
            click("submitButton", page)
            tryCompare(item("formError", page), "text", "Wrong email or password")
            const sent = fixture.accountRequests()
            // The e-mail goes trimmed, the password exactly as typed.
            compare(sent[sent.length - 1],
                    'POST /api/auth/login {"email":"user@example.com","password":" wrong pass "}')
            verify(!AccountScope.hasSession)

            fixture.serveAccount({ email: "user@example.com", sub_active: false })
            item("passwordField", page).text = "secret1"
            click("submitButton", page)
            tryVerify(() => AccountScope.hasSession)
            // Signed in: the shell replaces the welcome screen, and the session is kept.
            tryVerify(() => shown("shell"))
            tryVerify(() => AccountScope.hasAccount)
            fixture.restart()
            verify(AccountScope.hasSession)
        }

        function test_short_password_data() {
            return [{ tag: "sign in", mode: "" }, { tag: "register", mode: "register" }, { tag: "code", mode: "confirm" }]
        }
        function test_short_password(data) {
            const page = openEmailPage()
            const form = item("emailForm", page)
            form.register = data.mode === "register"
            form.confirm = data.mode === "confirm"
            item("emailField", page).text = "user@example.com"
            item("passwordField", page).text = "12345"
            item("codeField", page).text = "123456"
            const before = fixture.accountRequests().length
            form.submit()
            compare(form.error, "Password must be at least 6 characters")
            fixture.setLocale("ru")
            form.submit()
            compare(form.error, "Пароль — минимум 6 символов")
            fixture.settle()
            compare(fixture.accountRequests().length, before)
        }

        function test_registration() {
            const page = openEmailPage()
            click("modeButton", page)
            compare(item("submitButton", page).label, "Create account")
            compare(text("modeButton", page), "Have an account? Sign in")
            verify(shown("nameField", page))
            item("nameField", page).text = " Anna "
            item("emailField", page).text = " anna@example.com "
            item("passwordField", page).text = "secret22"
            click("submitButton", page)
            // The service mailed a code: the form asks for it, naming the trimmed address.
            tryVerify(() => shown("codeField", page))
            compare(text("codeSent", page), "We sent a code to anna@example.com")
            verify(!shown("modeButton", page) && !shown("passwordField", page))
            compare(item("submitButton", page).label, "Confirm")
            item("codeField", page).text = "000000"
            click("submitButton", page)
            tryCompare(item("formError", page), "text", "The code is wrong")
            verify(shown("codeField", page))

            fixture.serveAccount({ name: "Anna", email: "anna@example.com" })
            item("codeField", page).text = " 123456 "
            click("submitButton", page)
            tryVerify(() => AccountScope.hasSession)
            verify(fixture.accountRequests().includes(
                'POST /api/auth/register/confirm {"email":"anna@example.com","code":"123456","password":"secret22","name":"Anna"}'))
            tryVerify(() => shown("shell"))
        }

        function test_telegram_sign_in() {
            fixture.fresh([])
            fixture.serveAccount({ telegram_id: 777, name: "Boris" })
            click("telegramButton")
            tryVerify(() => AccountScope.tgWaiting)
            openedIs(["tg://resolve?domain=" + bot + "&start=link_t1"])
            verify(shown("telegramWaiting"))
            compare(text("telegramWaitingText"), "Press Start in the bot — you'll be signed in automatically.")
            // Nobody has pressed Start yet: the polls find the token pending.
            fixture.tick(4000)
            fixture.tick(4000)
            tryVerify(() => fixture.accountRequests().filter(r => r.startsWith("GET /api/check/t1")).length === 2)
            verify(AccountScope.tgWaiting && !AccountScope.hasSession)
            fixture.confirmTelegram()
            fixture.tick(4000)
            tryVerify(() => AccountScope.hasAccount, 10000)
            verify(!AccountScope.tgWaiting)
            tryVerify(() => shown("shell"))
            compare(text("profileName", accountTab()), "Boris")
        }

        function test_telegram_gives_up() {
            fixture.fresh([])
            click("telegramButton")
            tryVerify(() => AccountScope.tgWaiting)
            // Three minutes of polls: still waiting at the deadline, given up at the first tick after.
            for (let i = 0; i < 45; ++i)
                fixture.tick(4000)
            verify(AccountScope.tgWaiting)
            fixture.tick(4000)
            tryVerify(() => !AccountScope.tgWaiting)
            verify(shown("telegramButton"))
            fixture.settle()
            const polls = fixture.accountRequests().filter(r => r.startsWith("GET /api/check/")).length
            fixture.tick(4000)
            fixture.settle()
            compare(fixture.accountRequests().filter(r => r.startsWith("GET /api/check/")).length, polls)
        }

        function test_telegram_cancel_and_again() {
            fixture.fresh([])
            click("telegramButton")
            tryVerify(() => AccountScope.tgWaiting)
            compare(text("telegramCancel"), "Cancel")
            compare(text("telegramAgain"), "Open the bot again")
            // Again: a new token, and the first one's confirmation no longer counts.
            click("telegramAgain")
            openedIs(["tg://resolve?domain=" + bot + "&start=link_t1",
                                           "tg://resolve?domain=" + bot + "&start=link_t2"])
            click("telegramCancel")
            verify(!AccountScope.tgWaiting)
            fixture.confirmTelegram()
            fixture.tick(4000)
            fixture.settle()
            verify(!AccountScope.hasSession)
            verify(shown("telegramButton"))
        }

        function test_telegram_not_installed() {
            fixture.fresh([])
            fixture.telegramInstalled = false
            click("telegramButton")
            let d = dialog()
            compare(d.title, "Telegram isn't installed")
            compare(d.text, "The bot lives in Telegram, and t.me doesn't open from Russia without a VPN. Install Telegram, sign in with email, or paste a subscription link. If a VPN is already on, open the bot in the browser.")
            compare(d.confirmButton.text, "Open in browser")
            // Cancel: nothing opens and the sign-in stops.
            tap(d.cancelButton)
            tryVerify(() => !AccountScope.tgWaiting)
            compare(fixture.opened(), ["tg://resolve?domain=" + bot + "&start=link_t1"])

            click("telegramButton")
            d = dialog()
            tap(d.confirmButton)
            openedIs(["tg://resolve?domain=" + bot + "&start=link_t1",
                                           "tg://resolve?domain=" + bot + "&start=link_t2",
                                           "https://t.me/" + bot + "?start=link_t2"])
            verify(AccountScope.tgWaiting)

            fixture.setLocale("ru")
            AccountScope.cancelTelegramLogin()
            click("telegramButton")
            d = dialog()
            compare(d.title, "Telegram не установлен")
            compare(d.text, "Бот живёт в Telegram, а сайт t.me из России без VPN не открывается. Установите Telegram или войдите по email, или вставьте ссылку на подписку. Если VPN уже работает — откройте бота в браузере.")
            compare(d.confirmButton.text, "Открыть в браузере")
            compare(d.cancelButton.text, "Отмена")
            // Closed without a choice: the same as Cancel.
            d.close()
            tryVerify(() => !AccountScope.tgWaiting)
        }

        function test_profile_data() {
            return [
                { tag: "name", account: { name: "  Вера ", email: "vera@example.com" },
                  name: "Вера", letter: "В", email: "vera@example.com", telegram: "" },
                { tag: "punctuation name", account: { name: "!!! ...", email: "x@example.com", telegram_id: 5 },
                  name: "x@example.com", letter: "X", email: "", telegram: "Telegram · 5" },
                { tag: "telegram only", account: { telegram_id: 42 },
                  name: "Telegram 42", letter: "T", email: "", telegram: "Telegram · 42" },
                { tag: "emoji", account: { name: "👩🏽‍💻 dev" },
                  name: "👩🏽‍💻 dev", letter: "👩🏽‍💻", email: "", telegram: "" },
            ]
        }
        function test_profile(data) {
            fixture.fresh([])
            const tab = signIn(data.account)
            compare(text("profileName", tab), data.name)
            compare(text("avatarLetter", tab), data.letter)
            compare(shown("profileEmail", tab) ? text("profileEmail", tab) : "", data.email)
            compare(shown("profileTelegram", tab) ? text("profileTelegram", tab) : "", data.telegram)
        }

        function test_subscription_card_data() {
            return [
                { tag: "active", account: { sub_active: true, expiry_date: "2025-03-01", traffic: "12.5", device_limit: 3, price: 299, telegram_id: 1 },
                  badge: "Subscription active", expiry: "until 01.03.2025", facts: ["12.5 GB", "Devices: 3", "299 ₽ per month"],
                  trial: false, bind: false,
                  ru: { badge: "Подписка активна", expiry: "до 01.03.2025", facts: ["12.5 ГБ", "Устройств: 3", "299 ₽ в месяц"] } },
                { tag: "odd expiry, real price", json: '{"sub_active":1,"expiry_date":"March 2025","price":299.0,"telegram_id":1,"trial_used":true}',
                  badge: "Subscription active", expiry: "until March 2025", facts: ["Devices: 1", "299.0 ₽ per month"],
                  trial: false, bind: false },
                { tag: "inactive with telegram", account: { sub_active: false, expiry_date: "2025-03-01", price: 299.5, telegram_id: 1 },
                  badge: "Subscription inactive", expiry: "", facts: ["Devices: 1", "299.5 ₽ per month"], trial: true, bind: false,
                  ru: { badge: "Подписка не активна", expiry: "", facts: ["Устройств: 1", "299.5 ₽ в месяц"] } },
                { tag: "without telegram", account: { sub_active: false, email: "a@example.com" },
                  badge: "Subscription inactive", expiry: "", facts: ["Devices: 1"], trial: false, bind: true },
            ]
        }
        function test_subscription_card(data) {
            fixture.fresh([])
            const tab = signIn(data.json || data.account)
            const card = item("accountSubCard", tab)
            const check = (want) => {
                tryCompare(item("badgeLabel", card), "text", want.badge)
                compare(shown("accountExpiry", card) ? text("accountExpiry", card) : "", want.expiry)
                const facts = ["factTraffic", "factDevices", "factPrice"].filter(f => shown(f, card)).map(f => item(f, card).text)
                compare(facts, want.facts)
            }
            check(data)
            compare(card.highlighted, data.badge === "Subscription active")
            compare(shown("accountTrial", card), data.trial)
            compare(shown("linkTelegram", card), data.bind)
            compare(shown("trialNote", card), data.bind)
            verify(!shown("foreignSub", card))
            if (data.bind) {
                compare(text("linkTelegram", card), "Link Telegram")
                compare(text("trialNote", card), "The free trial is available to accounts with Telegram linked.")
            }
            if (data.ru) {
                fixture.setLocale("ru")
                check(data.ru)
                compare(item("accountRenew", card).label, "Продлить")
                compare(text("signOut", tab), "Выйти")
            }
        }

        function test_trial_and_sign_out() {
            fixture.fresh([])
            const tab = signIn({ sub_active: false, telegram_id: 9 })
            const card = item("accountSubCard", tab)
            compare(text("accountTrial", card), "Start free trial")
            click("accountTrial", card)
            // The service activated it; the card follows the refreshed account.
            tryCompare(item("badgeLabel", card), "text", "Subscription active", 10000)
            compare(text("accountExpiry", card), "until 22.01.2027")
            verify(!shown("accountTrial", card))

            compare(text("signOut", tab), "Sign out")
            click("signOut", tab)
            tryVerify(() => !AccountScope.hasSession)
            verify(fixture.accountRequests().includes("POST /api/auth/logout"))
            // Nothing else holds the shell: back to the welcome screen, and no session next time.
            tryVerify(() => shown("welcome"))
            fixture.restart()
            verify(!AccountScope.hasSession)
        }

        function test_signed_out_tab_and_loading() {
            fixture.fresh(["Mine"])
            const tab = accountTab()
            verify(shown("signInCard", tab))
            verify(shown("telegramButton", tab) && shown("emailForm", tab))
            compare(text("orText", tab), "or")
            fixture.setLocale("ru")
            tryCompare(item("orText", tab), "text", "или")
            compare(item("submitButton", tab).label, "Войти")
            compare(text("modeButton", tab), "Нет аккаунта? Регистрация")
            fixture.setLocale("en")
            // Signing in from the tab's own form: a progress ring until the account is fetched.
            fixture.serveAccount({ email: "user@example.com" })
            item("emailField", tab).text = "user@example.com"
            item("passwordField", tab).text = "secret1"
            click("submitButton", tab)
            tryVerify(() => AccountScope.hasAccount)
            verify(!shown("signInCard", tab))
            verify(!shown("accountLoading", tab))
            compare(text("profileName", tab), "user@example.com")
        }

        function test_foreign_subscription() {
            fixture.fresh([])
            fixture.serveSubscription(fixture.link(0, "A"))
            fixture.importSubscription("mine")
            const tab = signIn({ telegram_id: 3, sub_active: false })
            const card = item("accountSubCard", tab)
            verify(shown("foreignSub", card))
            fixture.setLocale("ru")
            tryVerify(() => find(card, "foreignSub").children[1].children[0].text === "VPN работает по подписке другого аккаунта")
        }

        function test_link_telegram() {
            fixture.fresh([])
            const tab = signIn({ email: "a@example.com" })
            click("linkTelegram", tab)
            // The service's link to its bot opens the bot with the binding payload.
            openedIs(["tg://resolve?domain=" + bot + "&start=bind_7f3a"])
        }
    }
}

pragma Singleton
import QtQuick

// Where the screens hand over links: deep links from outside, the payment page, the bot and web
// pages. The import and external-link flows fill these in; until then they do nothing.
QtObject {
    function openDeepLink(text) {}
    function openPayment() {}
    function openBotUrl(url) {}
    function openBot(start) {}
    function openUrl(path) {}
    // Pages that open over the shell: "diag", "apps" or "nets".
    signal pageRequested(string name)
    function openDiagnostics() { pageRequested("diag") }
    function openPage(name) { pageRequested(name) }
    // A brief message at the bottom of the window.
    signal message(string text)
    function say(text) { message(text) }
}

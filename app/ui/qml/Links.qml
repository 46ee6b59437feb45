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
    // The diagnostics page opens over the shell.
    function openDiagnostics() {}
}

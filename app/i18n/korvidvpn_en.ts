<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>AccountSubscription</name>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="18" />
        <source>Subscription active</source>
        <translation>Subscription active</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="18" />
        <source>Subscription inactive</source>
        <translation>Subscription inactive</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="38" />
        <source>VPN runs on another account's subscription</source>
        <translation>VPN runs on another account's subscription</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="46" />
        <source>You're signed in with a Telegram account that has no subscription of its own. To see its term and traffic here, sign out and sign in with the Telegram account that owns the subscription.</source>
        <translation>You're signed in with a Telegram account that has no subscription of its own. To see its term and traffic here, sign out and sign in with the Telegram account that owns the subscription.</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="58" />
        <source>until </source>
        <translation>until </translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="71" />
        <source>GB</source>
        <translation>GB</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="76" />
        <source>Devices: </source>
        <translation>Devices: </translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="82" />
        <source> ₽ per month</source>
        <translation> ₽ per month</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="88" />
        <source>Renew</source>
        <translation>Renew</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="97" />
        <source>Start free trial</source>
        <translation>Start free trial</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="105" />
        <source>Link Telegram</source>
        <translation>Link Telegram</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="112" />
        <source>The free trial is available to accounts with Telegram linked.</source>
        <translation>The free trial is available to accounts with Telegram linked.</translation>
    </message>
</context>
<context>
    <name>AccountTab</name>
    <message>
        <location filename="../ui/qml/AccountTab.qml" line="35" />
        <source>Account</source>
        <translation>Account</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountTab.qml" line="75" />
        <source>Sign out</source>
        <translation>Sign out</translation>
    </message>
</context>
<context>
    <name>AppsPage</name>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="11" />
        <source>Programs without VPN</source>
        <translation>Programs without VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="12" />
        <source>Reset to default</source>
        <translation>Reset to default</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="46" />
        <source>Checked programs go online directly, bypassing the VPN. The list shows running programs: if one is missing, start it and reopen this screen. Game traffic is caught more reliably by networks — see “Networks without VPN”.</source>
        <translation>Checked programs go online directly, bypassing the VPN. The list shows running programs: if one is missing, start it and reopen this screen. Game traffic is caught more reliably by networks — see “Networks without VPN”.</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="53" />
        <source>Search</source>
        <translation>Search</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="81" />
        <source>Outside VPN: </source>
        <translation>Outside VPN: </translation>
    </message>
</context>
<context>
    <name>BlockedCard</name>
    <message>
        <location filename="../ui/qml/BlockedCard.qml" line="13" />
        <source>Device limit exceeded</source>
        <translation>Device limit exceeded</translation>
    </message>
    <message>
        <location filename="../ui/qml/BlockedCard.qml" line="13" />
        <source>Subscription has ended</source>
        <translation>Subscription has ended</translation>
    </message>
    <message>
        <location filename="../ui/qml/BlockedCard.qml" line="35" />
        <source>Renew</source>
        <translation>Renew</translation>
    </message>
</context>
<context>
    <name>ConfirmDialog</name>
    <message>
        <location filename="../ui/qml/ConfirmDialog.qml" line="85" />
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>ConnectButton</name>
    <message>
        <location filename="../ui/qml/ConnectButton.qml" line="17" />
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <location filename="../ui/qml/ConnectButton.qml" line="17" />
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
</context>
<context>
    <name>DetailsCard</name>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="23" />
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="62" />
        <source>Speed test</source>
        <translation>Speed test</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="74" />
        <source> Mbit/s</source>
        <translation> Mbit/s</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="75" />
        <source>Speed test failed</source>
        <translation>Speed test failed</translation>
    </message>
</context>
<context>
    <name>DiagPage</name>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="10" />
        <source>Not working?</source>
        <translation>Not working?</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="20" />
        <source>Report sent, support will reply in the bot</source>
        <translation>Report sent, support will reply in the bot</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="20" />
        <source>Couldn't send</source>
        <translation>Couldn't send</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="29" />
        <source>We'll check every server with a small download through it and, if you like, send a short report to support: app and system versions, network type and per-server results. No addresses and no visited sites.</source>
        <translation>We'll check every server with a small download through it and, if you like, send a short report to support: app and system versions, network type and per-server results. No addresses and no visited sites.</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="35" />
        <source>Check servers</source>
        <translation>Check servers</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="63" />
        <source>Send to support</source>
        <translation>Send to support</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="73" />
        <location filename="../ui/qml/DiagPage.qml" line="104" />
        <source>What the report contains</source>
        <translation>What the report contains</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="129" />
        <source>Close</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>EmailAuthForm</name>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="23" />
        <source>We sent a code to </source>
        <translation>We sent a code to </translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="33" />
        <source>Code from the email</source>
        <translation>Code from the email</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="42" />
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="57" />
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="76" />
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="76" />
        <source>Create account</source>
        <translation>Create account</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="76" />
        <source>Sign in</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="85" />
        <source>Have an account? Sign in</source>
        <translation>Have an account? Sign in</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="85" />
        <source>No account? Sign up</source>
        <translation>No account? Sign up</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="97" />
        <source>Password must be at least 6 characters</source>
        <translation>Password must be at least 6 characters</translation>
    </message>
</context>
<context>
    <name>EmailPage</name>
    <message>
        <location filename="../ui/qml/EmailPage.qml" line="26" />
        <source>Sign in with email</source>
        <translation>Sign in with email</translation>
    </message>
</context>
<context>
    <name>Hero</name>
    <message>
        <location filename="../ui/qml/Hero.qml" line="17" />
        <source>No server responds right now. Try later or contact support.</source>
        <translation>No server responds right now. Try later or contact support.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="19" />
        <source>VPN on this computer is already on for another user. Two tunnels on one machine can't work together — ask them to disconnect.</source>
        <translation>VPN on this computer is already on for another user. Two tunnels on one machine can't work together — ask them to disconnect.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="23" />
        <source>Tap to connect</source>
        <translation>Tap to connect</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="25" />
        <source>Picked by ping: the speed check isn't answering</source>
        <translation>Picked by ping: the speed check isn't answering</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Not connected</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Finding the best server…</source>
        <translation>Finding the best server…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Connected</source>
        <translation>Connected</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="35" />
        <source>Couldn't connect</source>
        <translation>Couldn't connect</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="90" />
        <source>Not working?</source>
        <translation>Not working?</translation>
    </message>
</context>
<context>
    <name>HomeTab</name>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="42" />
        <source>KorvidVPN service isn't running</source>
        <translation>KorvidVPN service isn't running</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="43" />
        <source>The tunnel is run by the korvidd service. Install it once with sudo ./install.sh from the app folder.</source>
        <translation>The tunnel is run by the korvidd service. Install it once with sudo ./install.sh from the app folder.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="50" />
        <source>Internet is blocked until the VPN connects</source>
        <translation>Internet is blocked until the VPN connects</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="57" />
        <source>Version %1 is available</source>
        <translation>Version %1 is available</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="58" />
        <source>The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.</source>
        <translation>The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="60" />
        <source>Update</source>
        <translation>Update</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="61" />
        <source>Download from the website</source>
        <translation>Download from the website</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="81" />
        <source>No server responds right now. Try later or contact support.</source>
        <translation>No server responds right now. Try later or contact support.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="82" />
        <source>The server stopped responding. Pick another one or switch to Auto — it switches by itself.</source>
        <translation>The server stopped responding. Pick another one or switch to Auto — it switches by itself.</translation>
    </message>
</context>
<context>
    <name>Links</name>
    <message>
        <location filename="../ui/qml/Links.qml" line="76" />
        <source>No subscription or server link in the clipboard</source>
        <translation>No subscription or server link in the clipboard</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="97" />
        <location filename="../ui/qml/Links.qml" line="122" />
        <source>Servers added: </source>
        <translation>Servers added: </translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="119" />
        <source>Add server “%1”? All your traffic will go through it — only add links you trust.</source>
        <translation>Add server “%1”? All your traffic will go through it — only add links you trust.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="120" />
        <location filename="../ui/qml/Links.qml" line="143" />
        <source>Add</source>
        <translation>Add</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="140" />
        <source>This link points to %1, not to the KorvidVPN site. Add it anyway?</source>
        <translation>This link points to %1, not to the KorvidVPN site. Add it anyway?</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="142" />
        <source>A subscription is already added. Replace it with the new link?</source>
        <translation>A subscription is already added. Replace it with the new link?</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="143" />
        <source>Replace</source>
        <translation>Replace</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="166" />
        <source>Telegram isn't installed</source>
        <translation>Telegram isn't installed</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="167" />
        <source>The bot lives in Telegram, and %1 doesn't open from Russia without a VPN. Install Telegram, sign in with email, or paste a subscription link. If a VPN is already on, open the bot in the browser.</source>
        <translation>The bot lives in Telegram, and %1 doesn't open from Russia without a VPN. Install Telegram, sign in with email, or paste a subscription link. If a VPN is already on, open the bot in the browser.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="168" />
        <source>Open in browser</source>
        <translation>Open in browser</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="184" />
        <source>Link not opened: only https and tg links from a subscription are allowed</source>
        <translation>Link not opened: only https and tg links from a subscription are allowed</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="188" />
        <source>The website will open — sign in with the same email or via Telegram.</source>
        <translation>The website will open — sign in with the same email or via Telegram.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="188" />
        <source>Open website</source>
        <translation>Open website</translation>
    </message>
</context>
<context>
    <name>NetsPage</name>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="10" />
        <source>Networks without VPN</source>
        <translation>Networks without VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="32" />
        <source>Added networks: %1, programs: %2</source>
        <translation>Added networks: %1, programs: %2</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="41" />
        <source>IPs and subnets reached directly, bypassing the VPN — game servers, for example, for a lower ping. On Linux the system routing sends them past the VPN core entirely.</source>
        <translation>IPs and subnets reached directly, bypassing the VPN — game servers, for example, for a lower ping. On Linux the system routing sends them past the VPN core entirely.</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="48" />
        <source>Games without VPN: Steam, Dota 2, Roblox</source>
        <translation>Games without VPN: Steam, Dota 2, Roblox</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="53" />
        <source>IP or subnet</source>
        <translation>IP or subnet</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="104" />
        <source>Use an address like 1.2.3.4 or 1.2.3.0/24</source>
        <translation>Use an address like 1.2.3.4 or 1.2.3.0/24</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="108" />
        <source>Outside VPN: </source>
        <translation>Outside VPN: </translation>
    </message>
</context>
<context>
    <name>NoSubCard</name>
    <message>
        <location filename="../ui/qml/NoSubCard.qml" line="12" />
        <source>Subscription inactive</source>
        <translation>Subscription inactive</translation>
    </message>
    <message>
        <location filename="../ui/qml/NoSubCard.qml" line="19" />
        <source>Renew</source>
        <translation>Renew</translation>
    </message>
    <message>
        <location filename="../ui/qml/NoSubCard.qml" line="26" />
        <source>Start free trial</source>
        <translation>Start free trial</translation>
    </message>
</context>
<context>
    <name>OrDivider</name>
    <message>
        <location filename="../ui/qml/OrDivider.qml" line="19" />
        <source>or</source>
        <translation>or</translation>
    </message>
</context>
<context>
    <name>ServerCard</name>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="31" />
        <location filename="../ui/qml/ServerCard.qml" line="41" />
        <source>Auto</source>
        <translation>Auto</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="40" />
        <source>the fastest available</source>
        <translation>the fastest available</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="41" />
        <source>Server</source>
        <translation>Server</translation>
    </message>
</context>
<context>
    <name>ServersTab</name>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="36" />
        <source>Check all</source>
        <translation>Check all</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="44" />
        <source>Add from clipboard</source>
        <translation>Add from clipboard</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="50" />
        <source>By ping</source>
        <translation>By ping</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="62" />
        <source>Check: %1 · change in Settings</source>
        <translation>Check: %1 · change in Settings</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="69" />
        <source>Auto</source>
        <translation>Auto</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="72" />
        <source>the fastest available</source>
        <translation>the fastest available</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="98" />
        <source>My links</source>
        <translation>My links</translation>
    </message>
</context>
<context>
    <name>SettingsTab</name>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="34" />
        <source>Appearance</source>
        <translation>Appearance</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="35" />
        <source>Theme</source>
        <translation>Theme</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="41" />
        <location filename="../ui/qml/SettingsTab.qml" line="54" />
        <source>System</source>
        <translation>System</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="42" />
        <source>Light</source>
        <translation>Light</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="43" />
        <source>Dark</source>
        <translation>Dark</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="47" />
        <source>Language</source>
        <translation>Language</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="69" />
        <source>Server check</source>
        <translation>Server check</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="84" />
        <source>Fast direct handshake. A live address doesn't mean a working VPN: Auto may pick a server your ISP throttles. Hysteria and balancers are checked with GET.</source>
        <translation>Fast direct handshake. A live address doesn't mean a working VPN: Auto may pick a server your ISP throttles. Hysteria and balancers are checked with GET.</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="85" />
        <source>Downloads 64 KB through each server: slower, but catches servers your ISP throttles. Auto picks by the same method.</source>
        <translation>Downloads 64 KB through each server: slower, but catches servers your ISP throttles. Auto picks by the same method.</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="98" />
        <source>Subscription</source>
        <translation>Subscription</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="103" />
        <source>Refresh subscription</source>
        <translation>Refresh subscription</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="104" />
        <source>Updated </source>
        <translation>Updated </translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="112" />
        <source>Copy link</source>
        <translation>Copy link</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="113" />
        <source>Copied</source>
        <translation>Copied</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="120" />
        <location filename="../ui/qml/SettingsTab.qml" line="262" />
        <source>Remove subscription</source>
        <translation>Remove subscription</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="134" />
        <source>Block connections without VPN</source>
        <translation>Block connections without VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="143" />
        <source>Allow local network</source>
        <translation>Allow local network</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="159" />
        <source>Start KorvidVPN when I log in</source>
        <translation>Start KorvidVPN when I log in</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="163" />
        <source>Could not change the start at login</source>
        <translation>Could not change the start at login</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="169" />
        <source>Connect when KorvidVPN starts</source>
        <translation>Connect when KorvidVPN starts</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="178" />
        <source>Keep running in the tray when the window is closed</source>
        <translation>Keep running in the tray when the window is closed</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="194" />
        <source>Show notifications about the VPN</source>
        <translation>Show notifications about the VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="208" />
        <source>Programs without VPN</source>
        <translation>Programs without VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="209" />
        <location filename="../ui/qml/SettingsTab.qml" line="223" />
        <source>Outside VPN: </source>
        <translation>Outside VPN: </translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="222" />
        <source>Networks without VPN</source>
        <translation>Networks without VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="236" />
        <source>Not working?</source>
        <translation>Not working?</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="253" />
        <source>App %1 · %2 core %3</source>
        <translation>App %1 · %2 core %3</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="263" />
        <source>The app will disconnect and forget the subscription link.</source>
        <translation>The app will disconnect and forget the subscription link.</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="264" />
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
</context>
<context>
    <name>Shell</name>
    <message>
        <location filename="../ui/qml/Shell.qml" line="84" />
        <source>Home</source>
        <translation>Home</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="85" />
        <source>Servers</source>
        <translation>Servers</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="86" />
        <source>Account</source>
        <translation>Account</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="87" />
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>SubCard</name>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="20" />
        <source>Subscription</source>
        <translation>Subscription</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="29" />
        <source>Updated </source>
        <translation>Updated </translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="51" />
        <source>, unlimited</source>
        <translation>, unlimited</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="52" />
        <source> of </source>
        <translation> of </translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="74" />
        <source>Renew</source>
        <translation>Renew</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="82" />
        <source>Support</source>
        <translation>Support</translation>
    </message>
</context>
<context>
    <name>TelegramLogin</name>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="21" />
        <source>Sign in with Telegram</source>
        <translation>Sign in with Telegram</translation>
    </message>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="56" />
        <source>Press Start in the bot — you'll be signed in automatically.</source>
        <translation>Press Start in the bot — you'll be signed in automatically.</translation>
    </message>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="70" />
        <source>Open the bot again</source>
        <translation>Open the bot again</translation>
    </message>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="76" />
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>WelcomePage</name>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="30" />
        <source> · no logs</source>
        <translation> · no logs</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="37" />
        <source>VPN that just works</source>
        <translation>VPN that just works</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="49" />
        <source>Sign in with Telegram or email and your subscription loads by itself. Have a subscription or server link (vless, hysteria2, etc.)? Paste it.</source>
        <translation>Sign in with Telegram or email and your subscription loads by itself. Have a subscription or server link (vless, hysteria2, etc.)? Paste it.</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="64" />
        <source>Sign in with email</source>
        <translation>Sign in with email</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="72" />
        <source>Paste a link</source>
        <translation>Paste a link</translation>
    </message>
</context>
<context>
    <name>korvid::ui::AppLocalizations</name>
    <message numerus="yes">
        <location filename="../ui/src/app_localizations.cpp" line="74" />
        <source>%n day(s) left</source>
        <translation>
            <numerusform>%n day left</numerusform><numerusform>%n days left</numerusform></translation>
    </message>
</context>
<context>
    <name>korvid::ui::DesktopNotifier</name>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="24" />
        <source>VPN connected</source>
        <translation>VPN connected</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="24" />
        <source>Through %1</source>
        <translation>Through %1</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="26" />
        <source>VPN disconnected</source>
        <translation>VPN disconnected</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="27" />
        <source>The tunnel went down.</source>
        <translation>The tunnel went down.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="27" />
        <source>The tunnel through %1 went down.</source>
        <translation>The tunnel through %1 went down.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="29" />
        <source>Switched to %1</source>
        <translation>Switched to %1</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="29" />
        <source>%1 stopped answering.</source>
        <translation>%1 stopped answering.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="31" />
        <source>%1 is not answering</source>
        <translation>%1 is not answering</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="31" />
        <source>Traffic may not get through. Try another server.</source>
        <translation>Traffic may not get through. Try another server.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="33" />
        <source>KorvidVPN service stopped</source>
        <translation>KorvidVPN service stopped</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="33" />
        <source>The app cannot reach the korvidd service.</source>
        <translation>The app cannot reach the korvidd service.</translation>
    </message>
</context>
<context>
    <name>korvid::ui::Tray</name>
    <message>
        <location filename="../ui/src/tray.cpp" line="120" />
        <source>KorvidVPN service isn't running</source>
        <translation>KorvidVPN service isn't running</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="123" />
        <source>Connected</source>
        <translation>Connected</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="125" />
        <source>Finding the best server…</source>
        <translation>Finding the best server…</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="125" />
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="127" />
        <source>The server is not answering</source>
        <translation>The server is not answering</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="127" />
        <source>Couldn't connect</source>
        <translation>Couldn't connect</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="129" />
        <source>Internet is blocked until the VPN connects</source>
        <translation>Internet is blocked until the VPN connects</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="133" />
        <source>Not connected</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="141" />
        <source>Server: the fastest available</source>
        <translation>Server: the fastest available</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="141" />
        <source>Server: %1</source>
        <translation>Server: %1</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="161" />
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="161" />
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="164" />
        <source>Hide KorvidVPN</source>
        <translation>Hide KorvidVPN</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="164" />
        <source>Show KorvidVPN</source>
        <translation>Show KorvidVPN</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="165" />
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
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
        <location filename="../ui/qml/DetailsCard.qml" line="21" />
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="58" />
        <source>Speed test</source>
        <translation>Speed test</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="70" />
        <source> Mbit/s</source>
        <translation> Mbit/s</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="71" />
        <source>Speed test failed</source>
        <translation>Speed test failed</translation>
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
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Not connected</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Finding the best server…</source>
        <translation>Finding the best server…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Connected</source>
        <translation>Connected</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="31" />
        <source>Couldn't connect</source>
        <translation>Couldn't connect</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="74" />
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
        <source>Version %1 is available</source>
        <translation>Version %1 is available</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="51" />
        <source>The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.</source>
        <translation>The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="53" />
        <source>Update</source>
        <translation>Update</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="54" />
        <source>Download from the website</source>
        <translation>Download from the website</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="74" />
        <source>No server responds right now. Try later or contact support.</source>
        <translation>No server responds right now. Try later or contact support.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="75" />
        <source>The server stopped responding. Pick another one or switch to Auto — it switches by itself.</source>
        <translation>The server stopped responding. Pick another one or switch to Auto — it switches by itself.</translation>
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
    <name>ServerCard</name>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="27" />
        <location filename="../ui/qml/ServerCard.qml" line="37" />
        <source>Auto</source>
        <translation>Auto</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="36" />
        <source>the fastest available</source>
        <translation>the fastest available</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="37" />
        <source>Server</source>
        <translation>Server</translation>
    </message>
</context>
<context>
    <name>Shell</name>
    <message>
        <location filename="../ui/qml/Shell.qml" line="64" />
        <source>Home</source>
        <translation>Home</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="65" />
        <source>Servers</source>
        <translation>Servers</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="66" />
        <source>Account</source>
        <translation>Account</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="67" />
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
        <location filename="../ui/qml/SubCard.qml" line="50" />
        <source>, unlimited</source>
        <translation>, unlimited</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="51" />
        <source> of </source>
        <translation> of </translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="73" />
        <source>Renew</source>
        <translation>Renew</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="81" />
        <source>Support</source>
        <translation>Support</translation>
    </message>
</context>
<context>
    <name>korvid::ui::AppLocalizations</name>
    <message numerus="yes">
        <location filename="../ui/src/app_localizations.cpp" line="71" />
        <source>%n day(s) left</source>
        <translation>
            <numerusform>%n day left</numerusform><numerusform>%n days left</numerusform></translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>BlockedCard</name>
    <message>
        <location filename="../ui/qml/BlockedCard.qml" line="13" />
        <source>Device limit exceeded</source>
        <translation>Превышен лимит устройств</translation>
    </message>
    <message>
        <location filename="../ui/qml/BlockedCard.qml" line="13" />
        <source>Subscription has ended</source>
        <translation>Подписка закончилась</translation>
    </message>
    <message>
        <location filename="../ui/qml/BlockedCard.qml" line="35" />
        <source>Renew</source>
        <translation>Продлить</translation>
    </message>
</context>
<context>
    <name>ConnectButton</name>
    <message>
        <location filename="../ui/qml/ConnectButton.qml" line="17" />
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <location filename="../ui/qml/ConnectButton.qml" line="17" />
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
</context>
<context>
    <name>DetailsCard</name>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="21" />
        <source>Details</source>
        <translation>Подробнее</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="58" />
        <source>Speed test</source>
        <translation>Замер скорости</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="70" />
        <source> Mbit/s</source>
        <translation> Мбит/с</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="71" />
        <source>Speed test failed</source>
        <translation>Замер не удался</translation>
    </message>
</context>
<context>
    <name>Hero</name>
    <message>
        <location filename="../ui/qml/Hero.qml" line="17" />
        <source>No server responds right now. Try later or contact support.</source>
        <translation>Сейчас не отвечает ни один сервер. Попробуйте позже или напишите в поддержку.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="19" />
        <source>VPN on this computer is already on for another user. Two tunnels on one machine can't work together — ask them to disconnect.</source>
        <translation>VPN на этом компьютере уже включён у другого пользователя. Два туннеля на одной машине не уживутся — пусть он отключится.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="23" />
        <source>Tap to connect</source>
        <translation>Нажмите, чтобы подключиться</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Not connected</source>
        <translation>Не подключено</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Finding the best server…</source>
        <translation>Ищем лучший сервер…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Connecting…</source>
        <translation>Подключаемся…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="30" />
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="31" />
        <source>Couldn't connect</source>
        <translation>Не удалось подключиться</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="74" />
        <source>Not working?</source>
        <translation>Не работает?</translation>
    </message>
</context>
<context>
    <name>HomeTab</name>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="42" />
        <source>KorvidVPN service isn't running</source>
        <translation>Служба KorvidVPN не запущена</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="43" />
        <source>The tunnel is run by the korvidd service. Install it once with sudo ./install.sh from the app folder.</source>
        <translation>Туннелем управляет служба korvidd. Установите её один раз командой sudo ./install.sh из папки с приложением.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="50" />
        <source>Version %1 is available</source>
        <translation>Доступна версия %1</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="51" />
        <source>The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.</source>
        <translation>Бот пришлёт новую сборку файлом — установите её поверх текущей, настройки сохранятся. С сайта из России файл может не скачаться.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="53" />
        <source>Update</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="54" />
        <source>Download from the website</source>
        <translation>Скачать с сайта</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="74" />
        <source>No server responds right now. Try later or contact support.</source>
        <translation>Сейчас не отвечает ни один сервер. Попробуйте позже или напишите в поддержку.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="75" />
        <source>The server stopped responding. Pick another one or switch to Auto — it switches by itself.</source>
        <translation>Сервер перестал отвечать. Выберите другой или включите «Авто» — оно переключается само.</translation>
    </message>
</context>
<context>
    <name>NoSubCard</name>
    <message>
        <location filename="../ui/qml/NoSubCard.qml" line="12" />
        <source>Subscription inactive</source>
        <translation>Подписка не активна</translation>
    </message>
    <message>
        <location filename="../ui/qml/NoSubCard.qml" line="19" />
        <source>Renew</source>
        <translation>Продлить</translation>
    </message>
    <message>
        <location filename="../ui/qml/NoSubCard.qml" line="26" />
        <source>Start free trial</source>
        <translation>Взять пробный период</translation>
    </message>
</context>
<context>
    <name>ServerCard</name>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="27" />
        <location filename="../ui/qml/ServerCard.qml" line="37" />
        <source>Auto</source>
        <translation>Авто</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="36" />
        <source>the fastest available</source>
        <translation>самый быстрый из доступных</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="37" />
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
</context>
<context>
    <name>Shell</name>
    <message>
        <location filename="../ui/qml/Shell.qml" line="64" />
        <source>Home</source>
        <translation>Главная</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="65" />
        <source>Servers</source>
        <translation>Серверы</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="66" />
        <source>Account</source>
        <translation>Аккаунт</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="67" />
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
</context>
<context>
    <name>SubCard</name>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="20" />
        <source>Subscription</source>
        <translation>Подписка</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="29" />
        <source>Updated </source>
        <translation>Обновлено </translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="50" />
        <source>, unlimited</source>
        <translation>, без лимита</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="51" />
        <source> of </source>
        <translation> из </translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="73" />
        <source>Renew</source>
        <translation>Продлить</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="81" />
        <source>Support</source>
        <translation>Поддержка</translation>
    </message>
</context>
<context>
    <name>korvid::ui::AppLocalizations</name>
    <message numerus="yes">
        <location filename="../ui/src/app_localizations.cpp" line="71" />
        <source>%n day(s) left</source>
        <translation>
            <numerusform>Остался %n день</numerusform><numerusform>Осталось %n дня</numerusform><numerusform>Осталось %n дней</numerusform></translation>
    </message>
</context>
</TS>

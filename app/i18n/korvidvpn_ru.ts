<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AccountSubscription</name>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="18" />
        <source>Subscription active</source>
        <translation>Подписка активна</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="18" />
        <source>Subscription inactive</source>
        <translation>Подписка не активна</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="38" />
        <source>VPN runs on another account's subscription</source>
        <translation>VPN работает по подписке другого аккаунта</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="46" />
        <source>You're signed in with a Telegram account that has no subscription of its own. To see its term and traffic here, sign out and sign in with the Telegram account that owns the subscription.</source>
        <translation>Вы вошли в Telegram-аккаунт, у которого своей подписки нет. Чтобы видеть здесь срок и трафик, выйдите и войдите тем аккаунтом Telegram, где подписка оформлена.</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="58" />
        <source>until </source>
        <translation>до </translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="71" />
        <source>GB</source>
        <translation>ГБ</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="76" />
        <source>Devices: </source>
        <translation>Устройств: </translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="82" />
        <source> ₽ per month</source>
        <translation> ₽ в месяц</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="88" />
        <source>Renew</source>
        <translation>Продлить</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="97" />
        <source>Start free trial</source>
        <translation>Взять пробный период</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="105" />
        <source>Link Telegram</source>
        <translation>Привязать Telegram</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountSubscription.qml" line="112" />
        <source>The free trial is available to accounts with Telegram linked.</source>
        <translation>Пробный период выдаётся аккаунтам с привязанным Telegram.</translation>
    </message>
</context>
<context>
    <name>AccountTab</name>
    <message>
        <location filename="../ui/qml/AccountTab.qml" line="35" />
        <source>Account</source>
        <translation>Аккаунт</translation>
    </message>
    <message>
        <location filename="../ui/qml/AccountTab.qml" line="75" />
        <source>Sign out</source>
        <translation>Выйти</translation>
    </message>
</context>
<context>
    <name>AppsPage</name>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="11" />
        <source>Programs without VPN</source>
        <translation>Программы без VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="12" />
        <source>Reset to default</source>
        <translation>Как по умолчанию</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="46" />
        <source>Checked programs go online directly, bypassing the VPN. The list shows running programs: if one is missing, start it and reopen this screen. Game traffic is caught more reliably by networks — see “Networks without VPN”.</source>
        <translation>Отмеченные программы ходят в интернет напрямую, мимо VPN. В списке — запущенные сейчас: нужной нет — запустите её и откройте экран заново. Игровой трафик надёжнее уводить по сетям — см. «Сети без VPN».</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="53" />
        <source>Search</source>
        <translation>Поиск</translation>
    </message>
    <message>
        <location filename="../ui/qml/AppsPage.qml" line="81" />
        <source>Outside VPN: </source>
        <translation>Мимо VPN: </translation>
    </message>
</context>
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
    <name>ConfirmDialog</name>
    <message>
        <location filename="../ui/qml/ConfirmDialog.qml" line="85" />
        <source>Cancel</source>
        <translation>Отмена</translation>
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
        <location filename="../ui/qml/DetailsCard.qml" line="23" />
        <source>Details</source>
        <translation>Подробнее</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="62" />
        <source>Speed test</source>
        <translation>Замер скорости</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="74" />
        <source> Mbit/s</source>
        <translation> Мбит/с</translation>
    </message>
    <message>
        <location filename="../ui/qml/DetailsCard.qml" line="75" />
        <source>Speed test failed</source>
        <translation>Замер не удался</translation>
    </message>
</context>
<context>
    <name>DiagPage</name>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="10" />
        <source>Not working?</source>
        <translation>Не работает?</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="20" />
        <source>Report sent, support will reply in the bot</source>
        <translation>Отчёт отправлен, поддержка ответит в боте</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="20" />
        <source>Couldn't send</source>
        <translation>Не удалось отправить</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="29" />
        <source>We'll check every server with a small download through it and, if you like, send a short report to support: app and system versions, network type and per-server results. No addresses and no visited sites.</source>
        <translation>Проверим каждый сервер закачкой через него и, если хотите, отправим короткий отчёт в поддержку: версии приложения и системы, тип сети и результат по серверам. Ни адресов, ни посещённых сайтов в отчёте нет.</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="35" />
        <source>Check servers</source>
        <translation>Проверить серверы</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="63" />
        <source>Send to support</source>
        <translation>Отправить в поддержку</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="73" />
        <location filename="../ui/qml/DiagPage.qml" line="104" />
        <source>What the report contains</source>
        <translation>Что уйдёт в отчёте</translation>
    </message>
    <message>
        <location filename="../ui/qml/DiagPage.qml" line="129" />
        <source>Close</source>
        <translation>Закрыть</translation>
    </message>
</context>
<context>
    <name>EmailAuthForm</name>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="23" />
        <source>We sent a code to </source>
        <translation>Код отправлен на </translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="33" />
        <source>Code from the email</source>
        <translation>Код из письма</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="42" />
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="57" />
        <source>Password</source>
        <translation>Пароль</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="76" />
        <source>Confirm</source>
        <translation>Подтвердить</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="76" />
        <source>Create account</source>
        <translation>Создать аккаунт</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="76" />
        <source>Sign in</source>
        <translation>Войти</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="85" />
        <source>Have an account? Sign in</source>
        <translation>Уже есть аккаунт? Войти</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="85" />
        <source>No account? Sign up</source>
        <translation>Нет аккаунта? Регистрация</translation>
    </message>
    <message>
        <location filename="../ui/qml/EmailAuthForm.qml" line="97" />
        <source>Password must be at least 6 characters</source>
        <translation>Пароль — минимум 6 символов</translation>
    </message>
</context>
<context>
    <name>EmailPage</name>
    <message>
        <location filename="../ui/qml/EmailPage.qml" line="26" />
        <source>Sign in with email</source>
        <translation>Войти по email</translation>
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
        <location filename="../ui/qml/Hero.qml" line="25" />
        <source>Picked by ping: the speed check isn't answering</source>
        <translation>Выбран по пингу: проверка скорости не отвечает</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Not connected</source>
        <translation>Не подключено</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Finding the best server…</source>
        <translation>Ищем лучший сервер…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Connecting…</source>
        <translation>Подключаемся…</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="34" />
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="35" />
        <source>Couldn't connect</source>
        <translation>Не удалось подключиться</translation>
    </message>
    <message>
        <location filename="../ui/qml/Hero.qml" line="90" />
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
        <translation>Туннелем управляет служба korvidd. Установите её один раз командой sudo ./⁠install.sh из папки с приложением.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="50" />
        <source>Internet is blocked until the VPN connects</source>
        <translation>Интернет заблокирован, пока VPN не подключится</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="57" />
        <source>Version %1 is available</source>
        <translation>Доступна версия %1</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="58" />
        <source>The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.</source>
        <translation>Бот пришлёт новую сборку файлом — установите её поверх текущей, настройки сохранятся. С сайта из России файл может не скачаться.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="60" />
        <source>Update</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="61" />
        <source>Download from the website</source>
        <translation>Скачать с сайта</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="81" />
        <source>No server responds right now. Try later or contact support.</source>
        <translation>Сейчас не отвечает ни один сервер. Попробуйте позже или напишите в поддержку.</translation>
    </message>
    <message>
        <location filename="../ui/qml/HomeTab.qml" line="82" />
        <source>The server stopped responding. Pick another one or switch to Auto — it switches by itself.</source>
        <translation>Сервер перестал отвечать. Выберите другой или включите «Авто» — оно переключается само.</translation>
    </message>
</context>
<context>
    <name>Links</name>
    <message>
        <location filename="../ui/qml/Links.qml" line="76" />
        <source>No subscription or server link in the clipboard</source>
        <translation>В буфере нет ссылки на подписку или сервер</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="97" />
        <location filename="../ui/qml/Links.qml" line="122" />
        <source>Servers added: </source>
        <translation>Добавлено серверов: </translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="119" />
        <source>Add server “%1”? All your traffic will go through it — only add links you trust.</source>
        <translation>Добавить сервер «%1»? Весь трафик пойдёт через него — добавляйте только ссылки, которым доверяете.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="120" />
        <location filename="../ui/qml/Links.qml" line="143" />
        <source>Add</source>
        <translation>Добавить</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="140" />
        <source>This link points to %1, not to the KorvidVPN site. Add it anyway?</source>
        <translation>Ссылка ведёт на %1, а не на сайт KorvidVPN. Всё равно добавить?</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="142" />
        <source>A subscription is already added. Replace it with the new link?</source>
        <translation>В приложении уже есть подписка. Заменить её новой ссылкой?</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="143" />
        <source>Replace</source>
        <translation>Заменить</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="166" />
        <source>Telegram isn't installed</source>
        <translation>Telegram не установлен</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="167" />
        <source>The bot lives in Telegram, and %1 doesn't open from Russia without a VPN. Install Telegram, sign in with email, or paste a subscription link. If a VPN is already on, open the bot in the browser.</source>
        <translation>Бот живёт в Telegram, а сайт %1 из России без VPN не открывается. Установите Telegram или войдите по email, или вставьте ссылку на подписку. Если VPN уже работает — откройте бота в браузере.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="168" />
        <source>Open in browser</source>
        <translation>Открыть в браузере</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="184" />
        <source>Link not opened: only https and tg links from a subscription are allowed</source>
        <translation>Ссылка не открыта: из подписки открываются только адреса https и tg</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="188" />
        <source>The website will open — sign in with the same email or via Telegram.</source>
        <translation>Откроется сайт — войдите тем же email или через Telegram.</translation>
    </message>
    <message>
        <location filename="../ui/qml/Links.qml" line="188" />
        <source>Open website</source>
        <translation>Открыть сайт</translation>
    </message>
</context>
<context>
    <name>NetsPage</name>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="10" />
        <source>Networks without VPN</source>
        <translation>Сети без VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="32" />
        <source>Added networks: %1, programs: %2</source>
        <translation>Добавлено сетей: %1, программ: %2</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="41" />
        <source>IPs and subnets reached directly, bypassing the VPN — game servers, for example, for a lower ping. On Linux the system routing sends them past the VPN core entirely.</source>
        <translation>IP и подсети, куда трафик идёт напрямую, мимо VPN, — например, игровые серверы: так ниже пинг. На Linux их уводит маршрутизация системы, до ядра VPN пакеты не доходят.</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="48" />
        <source>Games without VPN: Steam, Dota 2, Roblox</source>
        <translation>Игры мимо VPN: Steam, Dota 2, Roblox</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="53" />
        <source>IP or subnet</source>
        <translation>IP или подсеть</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="104" />
        <source>Use an address like 1.2.3.4 or 1.2.3.0/24</source>
        <translation>Нужен адрес вида 1.2.3.4 или 1.2.3.0/24</translation>
    </message>
    <message>
        <location filename="../ui/qml/NetsPage.qml" line="108" />
        <source>Outside VPN: </source>
        <translation>Мимо VPN: </translation>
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
    <name>OrDivider</name>
    <message>
        <location filename="../ui/qml/OrDivider.qml" line="19" />
        <source>or</source>
        <translation>или</translation>
    </message>
</context>
<context>
    <name>ServerCard</name>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="31" />
        <location filename="../ui/qml/ServerCard.qml" line="41" />
        <source>Auto</source>
        <translation>Авто</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="40" />
        <source>the fastest available</source>
        <translation>самый быстрый из доступных</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServerCard.qml" line="41" />
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
</context>
<context>
    <name>ServersTab</name>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="36" />
        <source>Check all</source>
        <translation>Проверить все</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="44" />
        <source>Add from clipboard</source>
        <translation>Добавить из буфера</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="50" />
        <source>By ping</source>
        <translation>По пингу</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="62" />
        <source>Check: %1 · change in Settings</source>
        <translation>Проверка: %1 · меняется в настройках</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="69" />
        <source>Auto</source>
        <translation>Авто</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="72" />
        <source>the fastest available</source>
        <translation>самый быстрый из доступных</translation>
    </message>
    <message>
        <location filename="../ui/qml/ServersTab.qml" line="98" />
        <source>My links</source>
        <translation>Мои ссылки</translation>
    </message>
</context>
<context>
    <name>SettingsTab</name>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="34" />
        <source>Appearance</source>
        <translation>Внешний вид</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="35" />
        <source>Theme</source>
        <translation>Тема</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="41" />
        <location filename="../ui/qml/SettingsTab.qml" line="54" />
        <source>System</source>
        <translation>Система</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="42" />
        <source>Light</source>
        <translation>Светлая</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="43" />
        <source>Dark</source>
        <translation>Тёмная</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="47" />
        <source>Language</source>
        <translation>Язык</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="69" />
        <source>Server check</source>
        <translation>Проверка серверов</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="84" />
        <source>Fast direct handshake. A live address doesn't mean a working VPN: Auto may pick a server your ISP throttles. Hysteria and balancers are checked with GET.</source>
        <translation>Быстрое рукопожатие с сервером напрямую. Живой адрес ещё не значит рабочий VPN: «Авто» может выбрать сервер, который провайдер душит. Hysteria и балансировщик проверяются GET-ом.</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="85" />
        <source>Downloads 64 KB through each server: slower, but catches servers your ISP throttles. Auto picks by the same method.</source>
        <translation>Качает 64 КБ через каждый сервер: медленнее, зато видит серверы, которые провайдер режет на объёме. По этому же методу выбирает «Авто».</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="98" />
        <source>Subscription</source>
        <translation>Подписка</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="103" />
        <source>Refresh subscription</source>
        <translation>Обновить подписку</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="104" />
        <source>Updated </source>
        <translation>Обновлено </translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="112" />
        <source>Copy link</source>
        <translation>Скопировать ссылку</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="113" />
        <source>Copied</source>
        <translation>Скопировано</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="120" />
        <location filename="../ui/qml/SettingsTab.qml" line="262" />
        <source>Remove subscription</source>
        <translation>Удалить подписку</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="134" />
        <source>Block connections without VPN</source>
        <translation>Блокировать соединения без VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="143" />
        <source>Allow local network</source>
        <translation>Разрешить локальную сеть</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="159" />
        <source>Start KorvidVPN when I log in</source>
        <translation>Запускать KorvidVPN при входе</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="163" />
        <source>Could not change the start at login</source>
        <translation>Не удалось изменить запуск при входе</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="169" />
        <source>Connect when KorvidVPN starts</source>
        <translation>Подключаться при запуске KorvidVPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="178" />
        <source>Keep running in the tray when the window is closed</source>
        <translation>Оставаться в трее после закрытия окна</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="194" />
        <source>Show notifications about the VPN</source>
        <translation>Показывать уведомления о VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="208" />
        <source>Programs without VPN</source>
        <translation>Программы без VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="209" />
        <location filename="../ui/qml/SettingsTab.qml" line="223" />
        <source>Outside VPN: </source>
        <translation>Мимо VPN: </translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="222" />
        <source>Networks without VPN</source>
        <translation>Сети без VPN</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="236" />
        <source>Not working?</source>
        <translation>Не работает?</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="253" />
        <source>App %1 · %2 core %3</source>
        <translation>Приложение %1 · ядро %2 %3</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="263" />
        <source>The app will disconnect and forget the subscription link.</source>
        <translation>Приложение отключится и забудет ссылку на подписку.</translation>
    </message>
    <message>
        <location filename="../ui/qml/SettingsTab.qml" line="264" />
        <source>Remove</source>
        <translation>Удалить</translation>
    </message>
</context>
<context>
    <name>Shell</name>
    <message>
        <location filename="../ui/qml/Shell.qml" line="84" />
        <source>Home</source>
        <translation>Главная</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="85" />
        <source>Servers</source>
        <translation>Серверы</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="86" />
        <source>Account</source>
        <translation>Аккаунт</translation>
    </message>
    <message>
        <location filename="../ui/qml/Shell.qml" line="87" />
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
        <location filename="../ui/qml/SubCard.qml" line="51" />
        <source>, unlimited</source>
        <translation>, без лимита</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="52" />
        <source> of </source>
        <translation> из </translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="74" />
        <source>Renew</source>
        <translation>Продлить</translation>
    </message>
    <message>
        <location filename="../ui/qml/SubCard.qml" line="82" />
        <source>Support</source>
        <translation>Поддержка</translation>
    </message>
</context>
<context>
    <name>TelegramLogin</name>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="21" />
        <source>Sign in with Telegram</source>
        <translation>Войти через Telegram</translation>
    </message>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="56" />
        <source>Press Start in the bot — you'll be signed in automatically.</source>
        <translation>Нажмите «Старт» в боте — вход произойдёт сам.</translation>
    </message>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="70" />
        <source>Open the bot again</source>
        <translation>Открыть бота снова</translation>
    </message>
    <message>
        <location filename="../ui/qml/TelegramLogin.qml" line="76" />
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>WelcomePage</name>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="30" />
        <source> · no logs</source>
        <translation> · без логов</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="37" />
        <source>VPN that just works</source>
        <translation>VPN, который просто работает</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="49" />
        <source>Sign in with Telegram or email and your subscription loads by itself. Have a subscription or server link (vless, hysteria2, etc.)? Paste it.</source>
        <translation>Войдите через Telegram или по email — подписка подтянется сама. Есть ссылка на подписку или сервер (vless, hysteria2 и др.) — вставьте её.</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="64" />
        <source>Sign in with email</source>
        <translation>Войти по email</translation>
    </message>
    <message>
        <location filename="../ui/qml/WelcomePage.qml" line="72" />
        <source>Paste a link</source>
        <translation>Вставить ссылку</translation>
    </message>
</context>
<context>
    <name>korvid::ui::AppLocalizations</name>
    <message numerus="yes">
        <location filename="../ui/src/app_localizations.cpp" line="74" />
        <source>%n day(s) left</source>
        <translation>
            <numerusform>Остался %n день</numerusform><numerusform>Осталось %n дня</numerusform><numerusform>Осталось %n дней</numerusform></translation>
    </message>
</context>
<context>
    <name>korvid::ui::DesktopNotifier</name>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="24" />
        <source>VPN connected</source>
        <translation>VPN подключён</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="24" />
        <source>Through %1</source>
        <translation>Через %1</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="26" />
        <source>VPN disconnected</source>
        <translation>VPN отключён</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="27" />
        <source>The tunnel went down.</source>
        <translation>Туннель прервался.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="27" />
        <source>The tunnel through %1 went down.</source>
        <translation>Туннель через %1 прервался.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="29" />
        <source>Switched to %1</source>
        <translation>Переключились на %1</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="29" />
        <source>%1 stopped answering.</source>
        <translation>%1 перестал отвечать.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="31" />
        <source>%1 is not answering</source>
        <translation>%1 не отвечает</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="31" />
        <source>Traffic may not get through. Try another server.</source>
        <translation>Трафик может не проходить. Попробуйте другой сервер.</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="33" />
        <source>KorvidVPN service stopped</source>
        <translation>Служба KorvidVPN остановилась</translation>
    </message>
    <message>
        <location filename="../ui/src/desktop_notifier.cpp" line="33" />
        <source>The app cannot reach the korvidd service.</source>
        <translation>Приложение не может связаться со службой korvidd.</translation>
    </message>
</context>
<context>
    <name>korvid::ui::Tray</name>
    <message>
        <location filename="../ui/src/tray.cpp" line="120" />
        <source>KorvidVPN service isn't running</source>
        <translation>Служба KorvidVPN не запущена</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="123" />
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="125" />
        <source>Finding the best server…</source>
        <translation>Ищем лучший сервер…</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="125" />
        <source>Connecting…</source>
        <translation>Подключаемся…</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="127" />
        <source>The server is not answering</source>
        <translation>Сервер не отвечает</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="127" />
        <source>Couldn't connect</source>
        <translation>Не удалось подключиться</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="129" />
        <source>Internet is blocked until the VPN connects</source>
        <translation>Интернет заблокирован, пока VPN не подключится</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="133" />
        <source>Not connected</source>
        <translation>Не подключено</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="141" />
        <source>Server: the fastest available</source>
        <translation>Сервер: самый быстрый из доступных</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="141" />
        <source>Server: %1</source>
        <translation>Сервер: %1</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="161" />
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="161" />
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="164" />
        <source>Hide KorvidVPN</source>
        <translation>Скрыть KorvidVPN</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="164" />
        <source>Show KorvidVPN</source>
        <translation>Показать KorvidVPN</translation>
    </message>
    <message>
        <location filename="../ui/src/tray.cpp" line="165" />
        <source>Quit</source>
        <translation>Выйти</translation>
    </message>
</context>
</TS>

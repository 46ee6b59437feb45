#!/usr/bin/env python3
"""Fills the app's .ts catalogues with the English and Russian texts after lupdate has listed the
sources (cmake --build build --target update_translations). Texts not known here stay unfinished,
so a missing translation shows up in lrelease's report instead of passing silently."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

RU = {
    "Device limit exceeded": "Превышен лимит устройств",
    "Subscription has ended": "Подписка закончилась",
    "Renew": "Продлить",
    "Disconnect": "Отключить",
    "Connect": "Подключить",
    "Details": "Подробнее",
    "Speed test": "Замер скорости",
    " Mbit/s": " Мбит/с",
    "Speed test failed": "Замер не удался",
    "No server responds right now. Try later or contact support.":
        "Сейчас не отвечает ни один сервер. Попробуйте позже или напишите в поддержку.",
    "VPN on this computer is already on for another user. Two tunnels on one machine can't work together — ask them to disconnect.":
        "VPN на этом компьютере уже включён у другого пользователя. Два туннеля на одной машине не уживутся — пусть он отключится.",
    "Tap to connect": "Нажмите, чтобы подключиться",
    "Picked by ping: the speed check isn't answering": "Выбран по пингу: проверка скорости не отвечает",
    "Not connected": "Не подключено",
    "Finding the best server…": "Ищем лучший сервер…",
    "Connecting…": "Подключаемся…",
    "Connected": "Подключено",
    "Couldn't connect": "Не удалось подключиться",
    "Not working?": "Не работает?",
    "KorvidVPN service isn't running": "Служба KorvidVPN не запущена",
    "Internet is blocked until the VPN connects": "Интернет заблокирован, пока VPN не подключится",
    "Block connections without VPN": "Блокировать соединения без VPN",
    "Allow local network": "Разрешить локальную сеть",
    "Start KorvidVPN when I log in": "Запускать KorvidVPN при входе",
    "Connect when KorvidVPN starts": "Подключаться при запуске KorvidVPN",
    "Keep running in the tray when the window is closed": "Оставаться в трее после закрытия окна",
    "Show notifications about the VPN": "Показывать уведомления о VPN",
    "The server is not answering": "Сервер не отвечает",
    "Server: the fastest available": "Сервер: самый быстрый из доступных",
    "Server: %1": "Сервер: %1",
    "Show KorvidVPN": "Показать KorvidVPN",
    "Hide KorvidVPN": "Скрыть KorvidVPN",
    "Quit": "Выйти",
    "Close": "Закрыть",
    "VPN connected": "VPN подключён",
    "Through %1": "Через %1",
    "VPN disconnected": "VPN отключён",
    "The tunnel went down.": "Туннель прервался.",
    "The tunnel through %1 went down.": "Туннель через %1 прервался.",
    "Switched to %1": "Переключились на %1",
    "%1 stopped answering.": "%1 перестал отвечать.",
    "%1 is not answering": "%1 не отвечает",
    "Traffic may not get through. Try another server.": "Трафик может не проходить. Попробуйте другой сервер.",
    "KorvidVPN service stopped": "Служба KorvidVPN остановилась",
    "The app cannot reach the korvidd service.": "Приложение не может связаться со службой korvidd.",
    "Could not change the start at login": "Не удалось изменить запуск при входе",
    "The tunnel is run by the korvidd service. Install it once with sudo ./install.sh from the app folder.":
        # The command stays on one line: a no-break space and a word joiner after the slash.
        "Туннелем управляет служба korvidd. Установите её один раз командой sudo\u00a0./\u2060install.sh из папки с приложением.",
    "Version %1 is available": "Доступна версия %1",
    "The bot will send the new build as a file — install it over the current one, settings are kept. From Russia the website download may break off.":
        "Бот пришлёт новую сборку файлом — установите её поверх текущей, настройки сохранятся. С сайта из России файл может не скачаться.",
    "Update": "Обновить",
    "Download from the website": "Скачать с сайта",
    "The server stopped responding. Pick another one or switch to Auto — it switches by itself.":
        "Сервер перестал отвечать. Выберите другой или включите «Авто» — оно переключается само.",
    "Subscription inactive": "Подписка не активна",
    "Start free trial": "Взять пробный период",
    "Auto": "Авто",
    "the fastest available": "самый быстрый из доступных",
    "Server": "Сервер",
    "Home": "Главная",
    "Servers": "Серверы",
    "Account": "Аккаунт",
    "Settings": "Настройки",
    "Subscription": "Подписка",
    "Updated ": "Обновлено ",
    ", unlimited": ", без лимита",
    " of ": " из ",
    "Support": "Поддержка",
    "Check all": "Проверить все",
    "Add from clipboard": "Добавить из буфера",
    "By ping": "По пингу",
    "Check: %1 · change in Settings": "Проверка: %1 · меняется в настройках",
    "My links": "Мои ссылки",
    "No subscription or server link in the clipboard": "В буфере нет ссылки на подписку или сервер",
    "Appearance": "Внешний вид",
    "Theme": "Тема",
    "System": "Система",
    "Light": "Светлая",
    "Dark": "Тёмная",
    "Language": "Язык",
    "Server check": "Проверка серверов",
    "Downloads 64 KB through each server: slower, but catches servers your ISP throttles. Auto picks by the same method.":
        "Качает 64 КБ через каждый сервер: медленнее, зато видит серверы, которые провайдер режет на объёме. По этому же методу выбирает «Авто».",
    "Fast direct handshake. A live address doesn't mean a working VPN: Auto may pick a server your ISP throttles. Hysteria and balancers are checked with GET.":
        "Быстрое рукопожатие с сервером напрямую. Живой адрес ещё не значит рабочий VPN: «Авто» может выбрать сервер, который провайдер душит. Hysteria и балансировщик проверяются GET-ом.",
    "Refresh subscription": "Обновить подписку",
    "Copy link": "Скопировать ссылку",
    "Copied": "Скопировано",
    "Remove subscription": "Удалить подписку",
    "The app will disconnect and forget the subscription link.": "Приложение отключится и забудет ссылку на подписку.",
    "Cancel": "Отмена",
    "Remove": "Удалить",
    "Programs without VPN": "Программы без VPN",
    "Networks without VPN": "Сети без VPN",
    "Outside VPN: ": "Мимо VPN: ",
    "App %1 · %2 core %3": "Приложение %1 · ядро %2 %3",
    "Reset to default": "Как по умолчанию",
    "Checked programs go online directly, bypassing the VPN. The list shows running programs: if one is missing, start it and reopen this screen. Game traffic is caught more reliably by networks — see “Networks without VPN”.":
        "Отмеченные программы ходят в интернет напрямую, мимо VPN. В списке — запущенные сейчас: нужной нет — запустите её и откройте экран заново. Игровой трафик надёжнее уводить по сетям — см. «Сети без VPN».",
    "Search": "Поиск",
    "IPs and subnets reached directly, bypassing the VPN — game servers, for example, for a lower ping. On Linux the system routing sends them past the VPN core entirely.":
        "IP и подсети, куда трафик идёт напрямую, мимо VPN, — например, игровые серверы: так ниже пинг. На Linux их уводит маршрутизация системы, до ядра VPN пакеты не доходят.",
    "Games without VPN: Steam, Dota 2, Roblox": "Игры мимо VPN: Steam, Dota 2, Roblox",
    "IP or subnet": "IP или подсеть",
    "Use an address like 1.2.3.4 or 1.2.3.0/24": "Нужен адрес вида 1.2.3.4 или 1.2.3.0/24",
    "Added networks: %1, programs: %2": "Добавлено сетей: %1, программ: %2",
    "We'll check every server with a small download through it and, if you like, send a short report to support: app and system versions, network type and per-server results. No addresses and no visited sites.":
        "Проверим каждый сервер закачкой через него и, если хотите, отправим короткий отчёт в поддержку: версии приложения и системы, тип сети и результат по серверам. Ни адресов, ни посещённых сайтов в отчёте нет.",
    "Check servers": "Проверить серверы",
    "Send to support": "Отправить в поддержку",
    "What the report contains": "Что уйдёт в отчёте",
    "Report sent, support will reply in the bot": "Отчёт отправлен, поддержка ответит в боте",
    "Couldn't send": "Не удалось отправить",
}
# Plural forms in the order Qt keeps for the language: English one/other; Russian one/few/many.
# Qt counts fractional numbers with the "many" slot for Russian; whole numbers never reach "other".
PLURALS = {
    "%n day(s) left": {
        "en": ["%n day left", "%n days left"],
        "ru": ["Остался %n день", "Осталось %n дня", "Осталось %n дней"],
    },
}


def fill(path: Path, lang: str) -> None:
    tree = ET.parse(path)
    for message in tree.iter("message"):
        source = message.findtext("source")
        translation = message.find("translation")
        if message.get("numerus") == "yes":
            forms = PLURALS.get(source, {}).get(lang)
            if not forms:
                continue
            for child in list(translation):
                translation.remove(child)
            for form in forms:
                ET.SubElement(translation, "numerusform").text = form
        else:
            text = source if lang == "en" else RU.get(source)
            if text is None:
                continue
            translation.text = text
        translation.attrib.pop("type", None)
    tree.write(path, encoding="utf-8", xml_declaration=True)
    # ElementTree drops the doctype lupdate writes; put it back so the file stays diff-stable.
    text = path.read_text(encoding="utf-8").replace("<?xml version='1.0' encoding='utf-8'?>",
                                                    '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>', 1)
    path.write_text(text if text.endswith("\n") else text + "\n", encoding="utf-8")


if __name__ == "__main__":
    here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    fill(here / "korvidvpn_en.ts", "en")
    fill(here / "korvidvpn_ru.ts", "ru")

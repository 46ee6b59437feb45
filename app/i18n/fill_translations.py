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
    "Not connected": "Не подключено",
    "Finding the best server…": "Ищем лучший сервер…",
    "Connecting…": "Подключаемся…",
    "Connected": "Подключено",
    "Couldn't connect": "Не удалось подключиться",
    "Not working?": "Не работает?",
    "KorvidVPN service isn't running": "Служба KorvidVPN не запущена",
    "The tunnel is run by the korvidd service. Install it once with sudo ./install.sh from the app folder.":
        "Туннелем управляет служба korvidd. Установите её один раз командой sudo ./install.sh из папки с приложением.",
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

#include "korvid/appcore/format.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "korvid/appcore/text.h"

namespace korvid::appcore {

namespace {

bool ru(std::string_view lang) { return lang == "ru"; }

// Writes a count of tenths as "N.D".
std::string tenthsText(std::string digits) {
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  digits.insert(digits.size() - 1, ".");
  return digits;
}

// n / 2^shift with one decimal, an exact half rounded up.
std::string fixedOneOverPow2(int64_t n, int shift) {
  if (n < 0) return "-" + fixedOneOverPow2(-n, shift);
  __int128 scaled = static_cast<__int128>(n) * 10 + (static_cast<__int128>(1) << (shift - 1));
  __int128 tenths = scaled >> shift;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(tenths % 10)));
    tenths /= 10;
  } while (tenths > 0);
  return tenthsText(digits);
}

int64_t roundHalfAway(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::llround(v));
}

}  // namespace

std::string speed(std::string_view lang, double v) {
  if (v >= 1048576.0) {
    // v / 2^20 is exact; times ten still fits the long double mantissa, so the half rounds exactly.
    long double tenths = std::floor(static_cast<long double>(v) / 1048576.0L * 10.0L + 0.5L);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0Lf", tenths);
    return tenthsText(buf) + (ru(lang) ? " МБ/с" : " MB/s");
  }
  return std::to_string(roundHalfAway(v / 1024.0)) + (ru(lang) ? " КБ/с" : " KB/s");
}

std::string duration(std::chrono::milliseconds span) {
  int64_t total = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  int64_t hours = total / 3600;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return buf;
}

std::string gigabytes(std::string_view lang, int64_t n) {
  return fixedOneOverPow2(n, 30) + (ru(lang) ? " ГБ" : " GB");
}

std::string bytes(std::string_view lang, int64_t n) {
  if (n >= 1073741824) return gigabytes(lang, n);
  if (n >= 1048576) return fixedOneOverPow2(n, 20) + (ru(lang) ? " МБ" : " MB");
  return std::to_string(roundHalfAway(static_cast<double>(n) / 1024.0)) + (ru(lang) ? " КБ" : " KB");
}

std::string when(std::string_view, std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::time_t nt = std::chrono::system_clock::to_time_t(now);
  std::tm a{}, b{};
  localtime_r(&tt, &a);
  localtime_r(&nt, &b);
  char buf[32];
  if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", a.tm_hour, a.tm_min);
  } else {
    std::snprintf(buf, sizeof buf, "%02d.%02d %02d:%02d", a.tm_mday, a.tm_mon + 1, a.tm_hour, a.tm_min);
  }
  return buf;
}

std::string probeText(std::string_view lang, const ProbeResult& r) {
  bool r_ = ru(lang);
  if (r.ok) return std::to_string(r.ttfbMs) + (r_ ? " мс" : " ms");
  if (r.error == "timeout") return r_ ? "нет ответа" : "no response";
  if (r.error == "short") return r_ ? "обрыв" : "cut off";
  if (r.error == "config") return r_ ? "не поддерживается" : "unsupported";
  if (r.error.starts_with("http_")) return r_ ? "отказ" : "refused";
  return r_ ? "ошибка сети" : "network error";
}

std::pair<std::optional<std::string>, std::string> splitRemarks(std::string_view name) {
  auto i = name.find(' ');
  if (i == std::string_view::npos || i == 0) return {std::nullopt, std::string(name)};
  std::string_view head = name.substr(0, i);
  size_t pos = 0;
  while (pos < head.size()) {
    char32_t cp = nextCodePoint(head, pos);
    if (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) return {std::nullopt, std::string(name)};
  }
  return {std::string(head), std::string(trim(name.substr(i + 1)))};
}

std::string subErrorText(std::string_view lang, SubErrorKind kind) {
  bool r = ru(lang);
  switch (kind) {
    case SubErrorKind::notJson:
      return r ? "Это не похоже на подписку: ни конфигов, ни ссылок vless, vmess, trojan, ss, hysteria2."
               : "This doesn't look like a subscription: no configs and no vless, vmess, trojan, ss, hysteria2 links.";
    case SubErrorKind::badJson:
      return r ? "Подписка пришла повреждённой. Попробуйте обновить." : "The subscription arrived damaged. Try refreshing.";
    case SubErrorKind::empty:
      return r ? "В подписке нет серверов." : "The subscription has no servers.";
    case SubErrorKind::notFound:
      return r ? "Подписка не найдена — возможно, ссылку перевыпустили. Возьмите новую в боте."
               : "Subscription not found — the link may have been reissued. Get a new one from the bot.";
    case SubErrorKind::network:
      break;
  }
  return r ? "Не удалось скачать подписку. Работаем на сохранённой."
           : "Couldn't download the subscription. Using the saved copy.";
}

std::string subErrorText(std::string_view lang, const SubError& error) { return subErrorText(lang, error.kind); }

std::string daysLeftText(std::string_view lang, int64_t n) {
  std::string num = std::to_string(n);
  if (!ru(lang)) return num + (n == 1 ? " day left" : " days left");
  int64_t mod10 = n % 10, mod100 = n % 100;
  if (mod10 == 1 && mod100 != 11) return "Остался " + num + " день";
  if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return "Осталось " + num + " дня";
  return "Осталось " + num + " дней";
}

}  // namespace korvid::appcore

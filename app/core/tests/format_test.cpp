#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "korvid/appcore/format.h"

using namespace korvid::appcore;
using korvid::ProbeResult;
using namespace std::chrono;

namespace {

TEST(Format, SpeedAndSizes) {
  struct Case {
    double v;
    const char* en;
    const char* ru;
  } speeds[] = {{0, "0 KB/s", "0 КБ/с"},          {512, "1 KB/s", "1 КБ/с"},
                {1536, "2 KB/s", "2 КБ/с"},       {1048575, "1024 KB/s", "1024 КБ/с"},
                {1048576, "1.0 MB/s", "1.0 МБ/с"}, {1.5 * 1048576, "1.5 MB/s", "1.5 МБ/с"},
                {1.25 * 1048576, "1.3 MB/s", "1.3 МБ/с"}, {1.05 * 1048576, "1.1 MB/s", "1.1 МБ/с"}};
  for (const auto& c : speeds) {
    EXPECT_EQ(speed("en", c.v), c.en) << c.v;
    EXPECT_EQ(speed("ru", c.v), c.ru) << c.v;
  }
  struct Size {
    int64_t n;
    const char* en;
  } sizes[] = {{0, "0 KB"},           {1023, "1 KB"},         {511, "0 KB"},
               {1048576, "1.0 MB"},   {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"},
               {5368709120, "5.0 GB"}, {1610612736, "1.5 GB"},    {1342177280, "1.3 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(bytes("en", c.n), c.en) << c.n;
  EXPECT_EQ(bytes("ru", 1048576 * 3), "3.0 МБ");
  EXPECT_EQ(bytes("ru", 2048), "2 КБ");
  EXPECT_EQ(gigabytes("ru", 5368709120), "5.0 ГБ");
  EXPECT_EQ(gigabytes("en", 0), "0.0 GB");
}

TEST(Format, Duration) {
  EXPECT_EQ(korvid::appcore::duration(seconds(0)), "00:00:00");
  EXPECT_EQ(korvid::appcore::duration(seconds(3725)), "01:02:05");
  EXPECT_EQ(korvid::appcore::duration(minutes(59) + seconds(59)), "00:59:59");
  EXPECT_EQ(korvid::appcore::duration(hours(24) + seconds(1)), "24:00:01");
  EXPECT_EQ(korvid::appcore::duration(hours(100)), "100:00:00");
  EXPECT_EQ(korvid::appcore::duration(milliseconds(1999)), "00:00:01");
}

TEST(Format, When) {
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  // 2026-03-10 00:01 and 2026-03-09 23:59 in Moscow (UTC+3).
  auto now = system_clock::from_time_t(1773090060);
  EXPECT_EQ(when("en", now - minutes(2), now), "09.03 23:59");
  EXPECT_EQ(when("ru", now + hours(3), now), "03:01");
  unsetenv("TZ");
  tzset();
}

TEST(Format, ProbeText) {
  EXPECT_EQ(probeText("en", ProbeResult{true, 87, 0, 0, ""}), "87 ms");
  EXPECT_EQ(probeText("ru", ProbeResult{true, 87, 0, 0, ""}), "87 мс");
  struct Case {
    const char* error;
    const char* en;
    const char* ru;
  } cases[] = {{"timeout", "no response", "нет ответа"}, {"short", "cut off", "обрыв"},
               {"config", "unsupported", "не поддерживается"}, {"http_403", "refused", "отказ"},
               {"", "network error", "ошибка сети"}, {"network", "network error", "ошибка сети"}};
  for (const auto& c : cases) {
    EXPECT_EQ(probeText("en", ProbeResult{false, 0, 0, 0, c.error}), c.en);
    EXPECT_EQ(probeText("ru", ProbeResult{false, 0, 0, 0, c.error}), c.ru);
  }
}

TEST(Format, SplitRemarks) {
  using R = std::pair<std::optional<std::string>, std::string>;
  EXPECT_EQ(splitRemarks("🇩🇪 Frankfurt 2"), (R{"🇩🇪", "Frankfurt 2"}));
  EXPECT_EQ(splitRemarks("⚡️  Fast  "), (R{"⚡️", "Fast"}));
  EXPECT_EQ(splitRemarks("Frankfurt 2"), (R{std::nullopt, "Frankfurt 2"}));
  EXPECT_EQ(splitRemarks("Frankfurt"), (R{std::nullopt, "Frankfurt"}));
  EXPECT_EQ(splitRemarks(" lead"), (R{std::nullopt, " lead"}));
  EXPECT_EQ(splitRemarks("1️⃣ One"), (R{std::nullopt, "1️⃣ One"})) << "a digit is not a flag";
  EXPECT_EQ(splitRemarks("Ⅻ x"), (R{std::nullopt, "Ⅻ x"})) << "letter numbers count as numbers";
  EXPECT_EQ(splitRemarks("Москва 1"), (R{std::nullopt, "Москва 1"}));
}

TEST(Format, SubErrorTexts) {
  EXPECT_EQ(subErrorText("en", SubError(SubErrorKind::notFound, "404")),
            "Subscription not found — the link may have been reissued. Get a new one from the bot.");
  EXPECT_EQ(subErrorText("ru", SubErrorKind::network), "Не удалось скачать подписку. Работаем на сохранённой.");
  EXPECT_EQ(subErrorText("ru", SubErrorKind::empty), "В подписке нет серверов.");
  EXPECT_EQ(subErrorText("de", SubErrorKind::badJson), "The subscription arrived damaged. Try refreshing.");
}

TEST(Format, DaysLeftPlurals) {
  struct Case {
    int64_t n;
    const char* en;
    const char* ru;
  } cases[] = {{0, "0 days left", "Осталось 0 дней"},   {1, "1 day left", "Остался 1 день"},
               {2, "2 days left", "Осталось 2 дня"},    {5, "5 days left", "Осталось 5 дней"},
               {11, "11 days left", "Осталось 11 дней"}, {12, "12 days left", "Осталось 12 дней"},
               {21, "21 days left", "Остался 21 день"},  {22, "22 days left", "Осталось 22 дня"},
               {111, "111 days left", "Осталось 111 дней"}, {101, "101 days left", "Остался 101 день"}};
  for (const auto& c : cases) {
    EXPECT_EQ(daysLeftText("en", c.n), c.en);
    EXPECT_EQ(daysLeftText("ru", c.n), c.ru);
  }
}

}  // namespace

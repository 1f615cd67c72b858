/*
 * Checks DateTime built from calendar parts against its tick count, its rejection of dates, hours
 * and tick counts outside its range, and UTC-to-local conversion driven by the TZ environment
 * variable. The zone test changes TZ for the whole process, calls tzset after every change so the
 * C library rereads it, and puts the saved value back at its end.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace norvane::platform {
namespace {

TEST(DateTime, PartsRoundTripThroughTicks) {
  // DayOfWeek counts from 0 for Sunday: 5 March 2024 was a Tuesday, so 2; FormatDate writes
  // day-month-year with a two-digit day and month and a four-digit year.
  struct Case { int y, mo, d, h, mi, s; std::int64_t frac; int weekday; const char* date; };
  const Case cases[] = {
      {1, 1, 1, 0, 0, 0, 0, 1, "01-01-0001"},
      {2024, 3, 5, 7, 59, 59, 9'999'999, 2, "05-03-2024"},
      {2024, 2, 29, 23, 0, 0, 1, 4, "29-02-2024"},
      {2026, 12, 13, 12, 0, 0, 0, 0, "13-12-2026"},
      {9999, 12, 31, 23, 59, 59, 9'999'999, 5, "31-12-9999"},
  };
  for (const auto& c : cases) {
    auto t = DateTime::FromParts(c.y, c.mo, c.d, c.h, c.mi, c.s, c.frac);
    auto back = DateTime::FromTicks(t.Ticks());
    EXPECT_EQ(back, t);
    EXPECT_EQ(t.Year(), c.y);
    EXPECT_EQ(t.Month(), c.mo);
    EXPECT_EQ(t.Day(), c.d);
    EXPECT_EQ(t.Hour(), c.h);
    EXPECT_EQ(t.Minute(), c.mi);
    EXPECT_EQ(t.Second(), c.s);
    EXPECT_EQ(t.FractionTicks(), c.frac);
    EXPECT_EQ(t.DayOfWeek(), c.weekday) << c.date;
    EXPECT_EQ(t.FormatDate(), c.date);
  }
  // The latest instant of year 9999 is exactly MaxTicks, which is why adding one tick to it must
  // throw.
  EXPECT_EQ(DateTime::FromParts(9999, 12, 31, 23, 59, 59, 9'999'999).Ticks(), DateTime::MaxTicks);
}

TEST(DateTime, RejectsDatesAndTimesThatDoNotExist) {
  EXPECT_THROW(DateTime::FromParts(2023, 2, 29), std::out_of_range);
  EXPECT_THROW(DateTime::FromParts(0, 1, 1), std::out_of_range);
  EXPECT_THROW(DateTime::FromParts(2024, 1, 1, 24), std::out_of_range);
  EXPECT_THROW(DateTime::FromTicks(-1), std::out_of_range);
  EXPECT_THROW(DateTime::FromTicks(DateTime::MaxTicks).AddTicks(1), std::out_of_range);
}

TEST(DateTime, LocalFromUtcHonoursTheZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // Asia/Kolkata is five and a half hours ahead of UTC all year, so 06:30 UTC is 12:00 local, with
  // the fraction carried over untouched.
  auto utc = DateTime::FromParts(2024, 3, 5, 6, 30, 0, 1234567);
  EXPECT_EQ(DateTime::LocalFromUtc(utc), DateTime::FromParts(2024, 3, 5, 12, 0, 0, 1234567));
  // Beyond what nanoseconds since 1970 can hold, and at the ends of the range.
  EXPECT_EQ(DateTime::LocalFromUtc(DateTime::FromParts(2300, 1, 1, 0, 0, 0, 7)),
            DateTime::FromParts(2300, 1, 1, 5, 30, 0, 7));
  // 23:00 on the last day plus 5:30 lies past MaxTicks, so the conversion cannot give a DateTime.
  EXPECT_THROW(DateTime::LocalFromUtc(DateTime::FromParts(9999, 12, 31, 23)), std::out_of_range);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DateTime::LocalFromUtc(utc), utc);
  for (auto edge : {DateTime::FromTicks(0), DateTime::FromTicks(DateTime::MaxTicks),
                    DateTime::FromParts(1600, 6, 30, 12, 0, 0, 1)})
    EXPECT_EQ(DateTime::LocalFromUtc(edge), edge);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace norvane::platform

// Extensions::ValidTime and the time-of-day reader under it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/culture.hpp"
#include "utilities/extensions.hpp"
#include "utilities/time_of_day.hpp"

namespace norvane {
namespace {

using platform::DateTime;
using Text = std::optional<std::string>;

// Tuesday 5 March 2024 at the given time.
DateTime Tuesday(int hour, int minute = 0, int second = 0, std::int64_t fraction = 0) {
  // FromParts takes year, month, day, time of day and then a fraction in ticks. Seven fraction
  // digits make up one second, since "12:00:00.5" reads as 5'000'000 ticks below, so 9'999'999 is
  // the last tick before the next second.
  return DateTime::FromParts(2024, 3, 5, hour, minute, second, fraction);
}

// Both ends of the window count as inside, down to the tick. For example, "08:00:00.5" against
// 08:00:00 plus 4'999'999 ticks is one tick short of the start, so the case expects false. Every
// case with no holidays text expects true, even outside the window or with an unreadable start.
TEST(ValidTime, ScheduleCases) {
  // The texts are read under the "C" culture for the whole test, so the machine's locale does not
  // change the outcome.
  platform::ScopedCulture culture("C");
  struct Case {
    const char* what;
    Text start, end, holidays;
    DateTime now;
    bool expected;
  };
  // An empty optional is not the same as "". With holidays none the cases expect true, while with
  // "" the same window and time can give false.
  const Text none;
  // Weekday names match only in capitals, and only as a whole word. A date matches only in
  // day-month-year form without leading zeros or in ISO form. In each case the day is taken from
  // now.
  const Case cases[] = {
      {"inside", "08:00", "18:00", "", Tuesday(12), true},
      {"at the start", "08:00", "18:00", "", Tuesday(8), true},
      {"at the end", "08:00", "18:00", "", Tuesday(18), true},
      {"just before the start", "08:00", "18:00", "", Tuesday(7, 59, 59, 9'999'999), false},
      {"just after the end", "08:00", "18:00", "", Tuesday(18, 0, 0, 1), false},
      {"fraction in the start", "08:00:00.5", "18:00", "", Tuesday(8, 0, 0, 4'999'999), false},
      {"fraction in the end", "08:00", "18:00:00.0000001", "", Tuesday(18, 0, 0, 1), true},
      {"seconds in the texts", "08:00:30", "18:30:00", "", Tuesday(8, 0, 29), false},
      {"weekday named", "08:00", "18:00", "tuesday", Tuesday(12), false},
      {"weekday in capitals", "08:00", "18:00", "Tuesday", Tuesday(12), true},
      {"weekday as a substring", "08:00", "18:00", "tuesdays", Tuesday(12), false},
      {"weekday among others", "08:00", "18:00", "monday,tuesday;friday", Tuesday(12), false},
      {"date named", "08:00", "18:00", "05-03-2024", Tuesday(12), false},
      {"date inside other text", "08:00", "18:00", "x05-03-2024y", Tuesday(12), false},
      {"date without leading zeros", "08:00", "18:00", "5-3-2024", Tuesday(12), true},
      {"date in ISO form", "08:00", "18:00", "2024-03-05", Tuesday(12), true},
      {"other days", "08:00", "18:00", "sunday, 26-01-2024", Tuesday(12), true},
      {"reversed window, late", "22:00", "06:00", "", Tuesday(23), false},
      {"reversed window, early", "22:00", "06:00", "", Tuesday(3), false},
      {"midnight start", "00:00", "18:00", "", Tuesday(12), false},
      {"midnight end", "08:00", "00:00:00", "", Tuesday(12), false},
      {"midnight end at midnight", "08:00", "00:00:00", "", Tuesday(0), false},
      {"unreadable start", "abc", "18:00", "", Tuesday(12), false},
      {"empty start", "", "18:00", "", Tuesday(12), false},
      {"no start", none, "18:00", "", Tuesday(12), false},
      {"dated start", "2024-03-05 08:00", "18:00", "", Tuesday(12), false},
      {"start with UTC marker", "08:00Z", "18:00", "", Tuesday(12), false},
      {"start with offset", "08:00+05:30", "18:00", "", Tuesday(12), false},
      {"no holidays, inside", "08:00", "18:00", none, Tuesday(12), true},
      {"no holidays, outside", "08:00", "18:00", none, Tuesday(20), true},
      {"no holidays, midnight start", "00:00", "18:00", none, Tuesday(12), true},
      {"no holidays, unreadable start", "abc", "18:00", none, Tuesday(12), true},
      {"weekday from now", "08:00", "18:00", "sunday", DateTime::FromParts(2024, 3, 3, 12), false},
      {"date from now", "08:00", "18:00", "03-03-2024", DateTime::FromParts(2024, 3, 3, 12), false},
  };
  // Each failing case is reported under its what text.
  for (const auto& c : cases)
    EXPECT_EQ(Extensions::ValidTime(c.start, c.end, c.holidays, c.now), c.expected) << c.what;
}

TEST(ValidTime, DesignatorsOfTheCurrentCulture) {
  platform::ScopedCulture culture("en_US");
  // Under en_US the designators turn "6:00 PM" into 18:00, so 17:59 is inside the window and 18:01
  // is outside.
  EXPECT_TRUE(Extensions::ValidTime("8:00 AM", "6:00 PM", "", Tuesday(17, 59)));
  EXPECT_FALSE(Extensions::ValidTime("8:00 AM", "6:00 PM", "", Tuesday(18, 1)));
}

// Each case gives the ticks since midnight, or none when the text is refused. Dates, zone names,
// offsets, hour 24 or above, a minute of 60 and a bare "8" are all refused. "8 PM" is accepted.
TEST(ReadTimeOfDay, FormsUnderACulture) {
  // The expected values are written as sums of these tick counts per hour, minute and second.
  constexpr std::int64_t H = DateTime::TicksPerHour, M = DateTime::TicksPerMinute,
                         S = DateTime::TicksPerSecond;
  struct Case {
    const char* culture;
    const char* text;
    std::optional<std::int64_t> ticks;
  };
  // An eighth fraction digit is dropped rather than rounded, because rounding would carry
  // 07:59:59.99999999 over to 08:00. "12:15 am" maps the twelfth hour to 0, and "13:00 PM" is
  // refused.
  const Case cases[] = {
      {"C", "08:00", 8 * H},
      {"C", " 8:05 ", 8 * H + 5 * M},
      {"C", "18:30:00", 18 * H + 30 * M},
      {"C", "23:59:59.9999999", 23 * H + 59 * M + 59 * S + 9'999'999},
      {"C", "07:59:59.99999999", 7 * H + 59 * M + 59 * S + 9'999'999},
      {"C", "12:00:00.5", 12 * H + 5'000'000},
      {"C", "00:00", 0},
      {"C", "8 PM", 20 * H},
      {"C", "12:15 am", 15 * M},
      {"C", "12:15PM", 12 * H + 15 * M},
      {"C", "PM 1:00", 13 * H},
      {"C", "13:00 PM", std::nullopt},
      {"C", "24:00", std::nullopt},
      {"C", "08:60", std::nullopt},
      {"C", "25:00", std::nullopt},
      {"C", "12:00:61", std::nullopt},
      {"C", "8", std::nullopt},
      {"C", "08:", std::nullopt},
      {"C", "08:00:00.", std::nullopt},
      {"C", "", std::nullopt},
      {"C", "abc", std::nullopt},
      {"C", "2024-03-05 08:00", std::nullopt},
      {"C", "2024-03-05T08:00:00", std::nullopt},
      {"C", "5 March 08:00", std::nullopt},
      {"C", "08:00 UTC", std::nullopt},
      {"C", "08:00 GMT", std::nullopt},
      {"C", "08:00-02:00", std::nullopt},
      {"de_DE", "18:30", 18 * H + 30 * M},
      {"de_DE", "18:30:15,25", 18 * H + 30 * M + 15 * S + 2'500'000},
      {"fi_FI", "18.30.15", 18 * H + 30 * M + 15 * S},
      {"ko_KR", "\xEC\x98\xA4\xED\x9B\x84 3:00", 15 * H},  // 오후 (PM) before the time
  };
  for (const auto& c : cases) {
    // Each case reads under its own culture, so de_DE takes a comma before the fraction and fi_FI
    // takes dots between the fields.
    platform::Culture culture(c.culture);
    EXPECT_EQ(ReadTimeOfDay(c.text, culture), c.ticks) << c.culture << " '" << c.text << "'";
  }
}

}  // namespace
}  // namespace norvane

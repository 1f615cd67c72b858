#include "platform/culture_calendar.hpp"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstring>
#include <memory>
#include <string>

namespace norvane::platform {
namespace {

constexpr std::int64_t TicksAtUnixEpoch = 621'355'968'000'000'000;  // 1970-01-01

// ICU calendars are not thread-safe: each thread keeps the one of the culture it used last.
struct CachedCalendar {
  std::string cultureName;
  std::unique_ptr<icu::Calendar> calendar;  // none for the Gregorian calendar
  bool valid = false;
};

icu::Calendar* CalendarOf(const Culture& culture) {
  thread_local CachedCalendar cache;
  if (!cache.valid || cache.cultureName != culture.Name()) {
    cache.cultureName = culture.Name();
    cache.calendar.reset();
    cache.valid = true;
    if (!culture.IsInvariant()) {
      UErrorCode status = U_ZERO_ERROR;
      // The wall-clock reading is given as if it were UTC, so no zone shifts it.
      std::unique_ptr<icu::Calendar> calendar(
          icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale(culture.Name().c_str()), status));
      if (U_SUCCESS(status) && calendar && std::strcmp(calendar->getType(), "gregorian") != 0)
        cache.calendar = std::move(calendar);
    }
  }
  return cache.calendar.get();
}

}  // namespace

CalendarDate DateInCalendarOf(const Culture& culture, DateTime date) {
  const CalendarDate gregorian{date.Year(), date.Month(), date.Day()};
  icu::Calendar* calendar = CalendarOf(culture);
  if (!calendar) return gregorian;
  UErrorCode status = U_ZERO_ERROR;
  // Midnight of the day, in milliseconds since 1970.
  const auto ms = static_cast<UDate>((date.Date().Ticks() - TicksAtUnixEpoch) / DateTime::TicksPerMillisecond);
  calendar->setTime(ms, status);
  const CalendarDate result{calendar->get(UCAL_YEAR, status), calendar->get(UCAL_MONTH, status) + 1,
                            calendar->get(UCAL_DATE, status)};
  return U_SUCCESS(status) ? result : gregorian;
}

}  // namespace norvane::platform

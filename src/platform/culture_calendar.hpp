#pragma once
// A local date as the day, month and year of a culture's own calendar (the Gregorian one for
// most cultures, the Buddhist one for th_TH, ...), for dates written under that culture.

#include "platform/clock.hpp"
#include "platform/culture.hpp"

namespace norvane::platform {

struct CalendarDate {
  int year = 1;
  int month = 1;  // 1 .. 12 (13 in calendars with a leap month)
  int day = 1;
};

// Never fails: should the culture's calendar not be available, the Gregorian date is given.
CalendarDate DateInCalendarOf(const Culture& culture, DateTime date);

}  // namespace norvane::platform

// Extensions::ValidTime: whether a moment lies in a camera's daily schedule window on a day
// that is no holiday.

#include <string>

#include "platform/culture.hpp"
#include "utilities/extensions.hpp"
#include "utilities/time_of_day.hpp"

namespace norvane {
namespace {

// No text, an unreadable one and one that carries more than a time of day all read as
// midnight, which means that there is no window.
std::int64_t TimeOfDayOrMidnight(const std::optional<std::string>& text,
                                 const platform::Culture& culture) {
  if (!text) return 0;
  return ReadTimeOfDay(*text, culture).value_or(0);
}

}  // namespace

bool Extensions::ValidTime(const std::optional<std::string>& start,
                           const std::optional<std::string>& end,
                           const std::optional<std::string>& holidays, platform::DateTime now) {
  try {
    auto culture = platform::Culture::Current();
    std::int64_t from = TimeOfDayOrMidnight(start, *culture);
    std::int64_t to = TimeOfDayOrMidnight(end, *culture);
    bool windowExists = from != 0 && to != 0;

    if (!holidays) return true;
    static constexpr const char* kWeekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                                "thursday", "friday", "saturday"};
    if (holidays->find(kWeekdays[now.DayOfWeek()]) != std::string::npos) return false;
    if (holidays->find(now.FormatDate()) != std::string::npos) return false;

    std::int64_t t = now.TicksOfDay();
    if (windowExists && t < from) return false;
    if (t > to) return false;
    return windowExists;
  } catch (...) {
    // A schedule that cannot be judged lets the camera run.
    return true;
  }
}

}  // namespace norvane

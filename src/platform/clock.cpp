#include "platform/clock.hpp"

#include <ctime>
#include <cstdio>
#include <stdexcept>

namespace norvane::platform {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 719'162;

year_month_day CivilDate(std::int64_t ticks) {
  auto dayNumber = ticks / DateTime::TicksPerDay - kUnixEpochDays;
  return year_month_day{sys_days{days{dayNumber}}};
}

}  // namespace

DateTime DateTime::FromTicks(std::int64_t ticks) {
  if (ticks < 0 || ticks > MaxTicks) throw std::out_of_range("date and time out of range");
  return DateTime(ticks);
}

DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                             std::int64_t fractionTicks) {
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1 || year > 9999 || !ymd.ok()) throw std::out_of_range("date does not exist");
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      fractionTicks < 0 || fractionTicks >= TicksPerSecond)
    throw std::out_of_range("time of day does not exist");
  auto dayNumber = sys_days{ymd}.time_since_epoch().count() + kUnixEpochDays;
  return DateTime(dayNumber * TicksPerDay + hour * TicksPerHour + minute * TicksPerMinute +
                  second * TicksPerSecond + fractionTicks);
}

namespace {

// The local reading of whole seconds since 1970-01-01 UTC plus a fraction in ticks. Seconds
// keep the whole range of the type, which nanoseconds since 1970 (about 1677..2262) do not.
DateTime LocalFromUnixSeconds(std::int64_t seconds, std::int64_t fractionTicks) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) throw std::out_of_range("local time is not available");
  return DateTime::FromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec == 60 ? 59 : local.tm_sec, fractionTicks);
}

}  // namespace

DateTime DateTime::LocalFromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  auto seconds = sinceEpoch / 1'000'000'000;
  auto rest = sinceEpoch % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return LocalFromUnixSeconds(seconds, rest / 100);
}

DateTime DateTime::Now() { return LocalFromTimePoint(std::chrono::system_clock::now()); }

DateTime DateTime::LocalFromUtc(DateTime utc) {
  auto unixTicks = utc.ticks_ - kUnixEpochDays * TicksPerDay;
  auto seconds = unixTicks / TicksPerSecond;
  auto rest = unixTicks % TicksPerSecond;
  if (rest < 0) {
    rest += TicksPerSecond;
    --seconds;
  }
  return LocalFromUnixSeconds(seconds, rest);
}

int DateTime::Year() const { return static_cast<int>(CivilDate(ticks_).year()); }
int DateTime::Month() const { return static_cast<int>(static_cast<unsigned>(CivilDate(ticks_).month())); }
int DateTime::Day() const { return static_cast<int>(static_cast<unsigned>(CivilDate(ticks_).day())); }

int DateTime::DayOfWeek() const {
  // 0001-01-01 was a Monday.
  return static_cast<int>((ticks_ / TicksPerDay + 1) % 7);
}

DateTime DateTime::AddTicks(std::int64_t ticks) const {
  if ((ticks > 0 && ticks_ > MaxTicks - ticks) || (ticks < 0 && ticks < -ticks_))
    throw std::out_of_range("date and time out of range");
  return DateTime(ticks_ + ticks);
}

std::string DateTime::FormatDate() const {
  char text[16];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", Day(), Month(), Year());
  return text;
}

}  // namespace norvane::platform

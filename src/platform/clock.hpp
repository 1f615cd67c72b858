#pragma once
// The one date-and-time type of the system: a local wall-clock reading with 100 ns precision,
// counted in ticks since 0001-01-01 00:00:00 of the proleptic Gregorian calendar. Readings are
// compared as they are, without any time-zone conversion.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace norvane::platform {

class DateTime {
 public:
  static constexpr std::int64_t TicksPerMicrosecond = 10;
  static constexpr std::int64_t TicksPerMillisecond = 10'000;
  static constexpr std::int64_t TicksPerSecond = 10'000'000;
  static constexpr std::int64_t TicksPerMinute = 60 * TicksPerSecond;
  static constexpr std::int64_t TicksPerHour = 60 * TicksPerMinute;
  static constexpr std::int64_t TicksPerDay = 24 * TicksPerHour;
  // 9999-12-31 23:59:59.9999999
  static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;

  constexpr DateTime() = default;

  // Throws std::out_of_range outside 0001-01-01 .. 9999-12-31.
  static DateTime FromTicks(std::int64_t ticks);
  // Throws std::out_of_range for a date or time that does not exist.
  static DateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, std::int64_t fractionTicks = 0);

  // The local clock now (the zone of TZ / the machine).
  static DateTime Now();
  // Converts a UTC reading to the machine's local wall-clock reading, keeping the fraction.
  // Throws std::out_of_range when the local reading falls outside the range.
  static DateTime LocalFromUtc(DateTime utc);
  // The local reading of a point in time.
  static DateTime LocalFromTimePoint(std::chrono::system_clock::time_point tp);

  constexpr std::int64_t Ticks() const { return ticks_; }
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const { return static_cast<int>(TicksOfDay() / TicksPerHour); }
  int Minute() const { return static_cast<int>(TicksOfDay() / TicksPerMinute % 60); }
  int Second() const { return static_cast<int>(TicksOfDay() / TicksPerSecond % 60); }
  // Ticks below the whole second (0 .. 9'999'999).
  std::int64_t FractionTicks() const { return ticks_ % TicksPerSecond; }
  // 0 = Sunday .. 6 = Saturday.
  int DayOfWeek() const;
  // Midnight of the same day.
  DateTime Date() const { return DateTime(ticks_ - TicksOfDay()); }
  std::int64_t TicksOfDay() const { return ticks_ % TicksPerDay; }

  // Throws std::out_of_range when the result leaves the range.
  DateTime AddTicks(std::int64_t ticks) const;
  DateTime AddSeconds(std::int64_t seconds) const { return AddTicks(seconds * TicksPerSecond); }
  DateTime AddHours(std::int64_t hours) const { return AddTicks(hours * TicksPerHour); }

  friend constexpr auto operator<=>(DateTime, DateTime) = default;
  friend constexpr std::int64_t operator-(DateTime a, DateTime b) { return a.ticks_ - b.ticks_; }

  // "dd-MM-yyyy" with the invariant digits, e.g. 05-03-2024.
  std::string FormatDate() const;

 private:
  constexpr explicit DateTime(std::int64_t ticks) : ticks_(ticks) {}
  std::int64_t ticks_ = 0;
};

}  // namespace norvane::platform

// libFuzzer target: any text, under a few cultures, reads as a time of day within one day or
// as none, reads as a date and time or as none, and the schedule-window test on it never
// throws.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/clock.hpp"
#include "platform/culture.hpp"
#include "utilities/extensions.hpp"
#include "utilities/date_time_text.hpp"
#include "utilities/time_of_day.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const norvane::platform::Culture cultures[] = {
      norvane::platform::Culture(""), norvane::platform::Culture("en_US"),
      norvane::platform::Culture("de_DE"), norvane::platform::Culture("fi_FI"),
      norvane::platform::Culture("ko_KR")};
  if (size == 0) return 0;
  const auto& culture = cultures[data[0] % 5];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto ticks = norvane::ReadTimeOfDay(text, culture);
  if (ticks && (*ticks < 0 || *ticks >= norvane::platform::DateTime::TicksPerDay)) std::abort();
  (void)norvane::ReadDateTime(text, culture);
  auto now = norvane::platform::DateTime::FromParts(2024, 3, 5, 12);
  (void)norvane::Extensions::ValidTime(text, text, text, now);
  return 0;
}

#pragma once
// Reading a time of day as a schedule row writes it, under a culture's conventions: 24-hour
// forms ("8:00", "18:30:00", "07:59:59.9999999") and 12-hour forms with the culture's AM/PM
// designator before or after the time ("8 PM", "8:30 am"). A text that carries anything more,
// such as a date, a zone, an offset or a UTC marker, is no time of day.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/culture.hpp"

namespace norvane {

// Ticks (100 ns) since midnight, or none when text is not a time of day under culture.
std::optional<std::int64_t> ReadTimeOfDay(std::string_view text, const platform::Culture& culture);

}  // namespace norvane

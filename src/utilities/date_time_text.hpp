#pragma once
// Reading a date and time that a service sends: the ISO 8601 forms (date, "T" or a blank,
// time, an optional fraction of a second, an optional "Z" or offset from UTC) and the date and
// time forms of a culture. A text with "Z" or an offset names an instant, which is given as
// the machine's local wall-clock reading; any other text is taken as written.

#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/culture.hpp"

namespace norvane {

// None when text is no date and time in any of these forms, or lies outside the range of
// DateTime.
std::optional<platform::DateTime> ReadDateTime(std::string_view text,
                                               const platform::Culture& culture);

}  // namespace norvane

#pragma once
// Reading texts as numbers or truth values, and writing numbers, under a culture's number
// symbols.

#include <optional>
#include <string>
#include <string_view>

#include "platform/culture.hpp"

namespace norvane {

// Optional white space, an optional sign, digits with group separators before the decimal
// separator, an optional fraction and exponent, optional white space; or the culture's
// infinity and not-a-number symbols (letter case ignored). Hexadecimal is no number. A value
// beyond the largest finite one becomes infinity of its sign.
std::optional<double> ParseCultureNumber(std::string_view text, const platform::Culture& culture);

// "true" or "false", letter case ignored, with optional white space around it.
std::optional<bool> ParseTruthValue(std::string_view text);

// The shortest text that reads back as the same value: plain notation for zero and magnitudes
// from 0.0001 up to 10^17, exponent notation ("1E+17", "9E-05") otherwise.
std::string FormatNumber(double value, const platform::Culture& culture);

}  // namespace norvane

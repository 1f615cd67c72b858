/*
 * Reads a time of day in one left-to-right pass. Reader borrows the text and the culture and keeps
 * a byte position, and Read calls its small steps in a fixed order. Each step moves the position
 * only past what it matched. ReadTimeOfDay builds a fresh Reader for each call, so no state lasts
 * beyond one call.
 */
#include "utilities/time_of_day.hpp"

#include <cctype>
#include <string>

#include "platform/clock.hpp"

namespace norvane {
namespace {

using platform::DateTime;

class Reader {
 public:
  Reader(std::string_view text, const platform::Culture& culture)
      : text_(text), culture_(culture) {}

  std::optional<std::int64_t> Read() {
    SkipBlanks();
    // A designator may come first ("PM 8:30"). If none is found here, Read looks for one again
    // after the time.
    int designator = Designator();  // 0 none, 1 AM, 2 PM
    SkipBlanks();
    int hour, minute = 0, second = 0;
    std::int64_t fraction = 0;
    // Each field takes at most two digits. "123:00" reads hour 12 and then fails at the end check,
    // because "3" is left over.
    if (!Number(hour, 2)) return std::nullopt;
    bool hasMinutes = TimeSeparator();
    if (hasMinutes) {
      if (!Number(minute, 2)) return std::nullopt;
      if (TimeSeparator()) {
        if (!Number(second, 2)) return std::nullopt;
        // Only seconds may carry a fraction. Both "." and the culture's decimal separator are
        // accepted, and Take never matches an empty separator.
        if (Take(".") || Take(culture_.Numbers().decimalSeparator)) {
          if (!Fraction(fraction)) return std::nullopt;
        }
      }
    }
    SkipBlanks();
    if (designator == 0) {
      designator = Designator();
      SkipBlanks();
    }
    // Anything left over, such as a date, a zone or an offset, means the text is no time of day.
    if (pos_ != text_.size()) return std::nullopt;
    // A lone number is no time; with a designator it is the hour ("8 PM").
    if (!hasMinutes && designator == 0) return std::nullopt;
    if (designator != 0) {
      if (hour > 12) return std::nullopt;
      // This converts 12-hour time to 24-hour time: "12 AM" gives 0, "12 PM" gives 12 and "8 PM"
      // gives 20. "13 PM" has already been refused above.
      if (hour == 12) hour = 0;
      if (designator == 2) hour += 12;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return hour * DateTime::TicksPerHour + minute * DateTime::TicksPerMinute +
           second * DateTime::TicksPerSecond + fraction;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }

  bool Take(std::string_view token) {
    if (token.empty() || text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  void SkipBlanks() {
    for (;;) {
      if (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
        ++pos_;
      } else if (!Take("\u00A0") && !Take("\u202F")) {  // no-break spaces, as ICU writes them
        return;
      }
    }
  }

  bool TimeSeparator() { return Take(":") || Take(culture_.TimeSeparator()); }

  bool Number(int& value, std::size_t maxDigits) {
    std::size_t digits = 0;
    value = 0;
    while (!AtEnd() && digits < maxDigits && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    return digits > 0;
  }

  // Up to seven digits count (100 ns); further digits are read and dropped.
  bool Fraction(std::int64_t& ticks) {
    std::size_t digits = 0;
    ticks = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      if (digits < 7) ticks = ticks * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    // This scales the fraction to seven places: ".5" reads as 5 and becomes 5000000 ticks, which
    // is half a second.
    for (std::size_t d = digits; d < 7; ++d) ticks *= 10;
    return digits > 0;
  }

  // The culture's AM or PM designator, in any letter case.
  int Designator() {
    if (AtEnd() || std::isdigit(static_cast<unsigned char>(text_[pos_]))) return 0;
    const std::string* designators[] = {&culture_.AmDesignator(), &culture_.PmDesignator()};
    for (int i = 0; i < 2; ++i) {
      const std::string& designator = *designators[i];
      if (designator.empty()) continue;
      // Compare a stretch of the same length in bytes first, then under the culture's casing.
      auto rest = text_.substr(pos_);
      // Lowercasing may change byte lengths, so the loop tries every prefix one byte longer each
      // time and stops past twice the designator's length plus four. For example, "pm" against
      // "PM" matches at length 2, and the position moves past those two bytes.
      for (std::size_t length = 1; length <= rest.size(); ++length) {
        if (culture_.ToLower(rest.substr(0, length)) == culture_.ToLower(designator)) {
          pos_ += length;
          return i + 1;
        }
        if (length > designator.size() * 2 + 4) break;
      }
    }
    return 0;
  }

  std::string_view text_;
  const platform::Culture& culture_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::int64_t> ReadTimeOfDay(std::string_view text, const platform::Culture& culture) {
  return Reader(text, culture).Read();
}

}  // namespace norvane

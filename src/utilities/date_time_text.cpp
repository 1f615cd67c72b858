#include "utilities/date_time_text.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <array>
#include <cctype>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvane {
namespace {

using platform::DateTime;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  std::optional<DateTime> Read() {
    int year, month, day, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (!Digits(4, year) || !Take('-') || !Digits(2, month) || !Take('-') || !Digits(2, day))
      return std::nullopt;
    std::optional<std::int64_t> offsetTicks;
    if (!AtEnd()) {
      if (!Take('T') && !Take('t') && !Take(' ')) return std::nullopt;
      if (!Digits(2, hour) || !Take(':') || !Digits(2, minute)) return std::nullopt;
      if (Take(':')) {
        if (!Digits(2, second)) return std::nullopt;
        if (Take('.') || Take(',')) {
          if (!Fraction(fraction)) return std::nullopt;
        }
      }
      if (Take('Z') || Take('z')) {
        offsetTicks = 0;
      } else if (!AtEnd()) {
        char sign = text_[pos_];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++pos_;
        int offsetHours, offsetMinutes = 0;
        if (!Digits(2, offsetHours)) return std::nullopt;
        if (!AtEnd()) {
          Take(':');
          if (!Digits(2, offsetMinutes)) return std::nullopt;
        }
        if (offsetHours > 14 || offsetMinutes > 59) return std::nullopt;
        offsetTicks = (sign == '-' ? -1 : 1) *
                      (offsetHours * DateTime::TicksPerHour + offsetMinutes * DateTime::TicksPerMinute);
      }
    }
    if (!AtEnd()) return std::nullopt;
    try {
      auto written = DateTime::FromParts(year, month, day, hour, minute, second, fraction);
      if (!offsetTicks) return written;
      return DateTime::LocalFromUtc(written.AddTicks(-*offsetTicks));
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (AtEnd() || !IsDigit(text_[pos_])) return false;
      value = value * 10 + (text_[pos_] - '0');
    }
    return true;
  }
  // Seven digits count (100 ns); further ones are read and dropped.
  bool Fraction(std::int64_t& ticks) {
    int digits = 0;
    ticks = 0;
    while (!AtEnd() && IsDigit(text_[pos_])) {
      if (digits < 7) ticks = ticks * 10 + (text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    for (int d = digits; d < 7; ++d) ticks *= 10;
    return digits > 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The culture's own short and medium forms of a date with a time, and of a date alone, in the
// order they are tried.
constexpr icu::DateFormat::EStyle kDateStyles[] = {icu::DateFormat::kShort, icu::DateFormat::kMedium};
constexpr icu::DateFormat::EStyle kTimeStyles[] = {icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                   icu::DateFormat::kNone};
constexpr std::size_t kFormCount = std::size(kDateStyles) * std::size(kTimeStyles);

// A culture's formats, made once per thread: making one loads the locale's data and compiles
// its pattern, which costs far more than a parse. Parsing leaves a format as it was (it works
// on a copy of the format's calendar), so a kept one reads every text as a new one would. The
// formats are not shared between threads, as ICU does not promise that a format may parse on
// two threads at once.
struct CultureForms {
  std::string cultureName;
  std::array<std::unique_ptr<icu::DateFormat>, kFormCount> formats;  // none where ICU made none
};

// ICU's zone of GMT, which ICU makes once for all threads behind a guard of atomics that
// ThreadSanitizer cannot see into; made inside a static of our own, whose guard it sees, so that
// threads that read the zone while the first one makes it are not reported as a race.
const icu::TimeZone& Gmt() {
  static const icu::TimeZone* const gmt = icu::TimeZone::getGMT();
  return *gmt;
}

const CultureForms& FormsOf(const platform::Culture& culture) {
  // A thread sees one culture, or a few in tests; the list stays that short.
  thread_local std::vector<std::unique_ptr<CultureForms>> kept;
  for (const auto& forms : kept)
    if (forms->cultureName == culture.Name()) return *forms;
  auto forms = std::make_unique<CultureForms>();
  forms->cultureName = culture.Name();
  icu::Locale locale = culture.IsInvariant() ? icu::Locale::getRoot()
                                             : icu::Locale(culture.Name().c_str());
  std::size_t i = 0;
  for (auto dateStyle : kDateStyles) {
    for (auto timeStyle : kTimeStyles) {
      auto& format = forms->formats[i++];
      format.reset(icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale));
      if (format) format->setTimeZone(Gmt());
    }
  }
  kept.push_back(std::move(forms));
  return *kept.back();
}

// Read as wall-clock values (the formats carry no zone).
std::optional<DateTime> ReadCultureForm(std::string_view text, const platform::Culture& culture) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (const auto& format : FormsOf(culture).formats) {
    if (!format) continue;
    // The format matches the text leniently (blanks, separators, letter case, digit counts)
    // and leaves the fields it read in a calendar of its own kind. That calendar is then
    // made strict before the date is worked out from them: a lenient one would roll day 30
    // of February into March, second 61 into the next minute, month 13 into the next year,
    // so that a text naming no date would be read as another one. A strict format would not
    // do instead, as it also matches the text strictly (an ASCII space where the culture
    // writes a narrow no-break space, a single-digit month).
    std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
    if (!calendar) continue;
    calendar->clear();
    icu::ParsePosition position(0);
    format->parse(unicode, *calendar, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) continue;
    calendar->setLenient(false);
    UErrorCode status = U_ZERO_ERROR;
    const UDate parsed = calendar->getTime(status);
    if (U_FAILURE(status)) continue;  // a field out of its range: no such date under this form
    // Milliseconds since 1970-01-01 in the wall-clock reading of the text; checked against
    // the range of DateTime before they are counted in ticks, which could overflow.
    constexpr std::int64_t kUnixEpochTicks = 719'162LL * DateTime::TicksPerDay;
    constexpr double kFirstMs = -kUnixEpochTicks / DateTime::TicksPerMillisecond;
    constexpr double kLastMs = (DateTime::MaxTicks - kUnixEpochTicks) / DateTime::TicksPerMillisecond;
    if (!(parsed >= kFirstMs && parsed <= kLastMs)) return std::nullopt;
    return DateTime::FromTicks(kUnixEpochTicks +
                               static_cast<std::int64_t>(parsed) * DateTime::TicksPerMillisecond);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DateTime> ReadDateTime(std::string_view text, const platform::Culture& culture) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (auto iso = IsoReader(text).Read()) return iso;
  return ReadCultureForm(text, culture);
}

}  // namespace norvane

/*
 * Reads and writes numbers in a culture's symbols. ParseCultureNumber matches the culture's sign,
 * group and decimal symbols and rebuilds the text as plain ASCII decimal for ReadDecimal to
 * convert. FormatNumber takes the shortest round-trip digits from to_chars and sets them out with
 * the culture's symbols. ParseTruthValue reads true or false in any ASCII letter case.
 */
#include "utilities/number_text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace norvane {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Consumes token at the front of s when it is there (an empty token never matches).
bool Take(std::string_view& s, std::string_view token) {
  if (token.empty() || s.substr(0, token.size()) != token) return false;
  s.remove_prefix(token.size());
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto& invariant = platform::Culture::Invariant();
  return invariant.ToLower(a) == invariant.ToLower(b);
}

// Matches the whole trimmed text, ignoring case, against the infinity and NaN symbols. Positive
// infinity may carry the positive sign and NaN either sign, while negative infinity matches only
// its own symbol.
std::optional<double> ParseSymbol(std::string_view text, const platform::NumberSymbols& sym) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (EqualsIgnoringCase(text, sym.positiveInfinity) ||
      EqualsIgnoringCase(text, sym.positiveSign + sym.positiveInfinity))
    return inf;
  if (EqualsIgnoringCase(text, sym.negativeInfinity)) return -inf;
  if (EqualsIgnoringCase(text, sym.notANumber) ||
      EqualsIgnoringCase(text, sym.positiveSign + sym.notANumber) ||
      EqualsIgnoringCase(text, sym.negativeSign + sym.notANumber))
    return nan;
  return std::nullopt;
}

// Reads the ASCII decimal text that the parser built ("-123.45e-6"), nearest value, with
// overflow to infinity and underflow to zero.
double ReadDecimal(const std::string& ascii) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // from_chars leaves value untouched when out of range, so strtod supplies the result: "1e400"
  // gives infinity and "1e-400" gives zero or the nearest small value.
  if (ec == std::errc::result_out_of_range) {
    // strtod gives the signed infinity or the nearest small value with ERANGE; the process
    // keeps the "C" numeric locale, so '.' is its decimal point.
    value = std::strtod(ascii.c_str(), nullptr);
  }
  return value;
}

}  // namespace

std::optional<double> ParseCultureNumber(std::string_view text, const platform::Culture& culture) {
  const auto& sym = culture.Numbers();
  auto s = Trim(text);
  if (s.empty()) return std::nullopt;
  if (auto special = ParseSymbol(s, sym)) return special;

  std::string ascii;
  // Trace with sign -, group , and decimal .: " -1,234.5e3 " is trimmed and then built into
  // "-1234.5e3", which reads as -1234500.
  if (Take(s, sym.negativeSign)) {
    ascii.push_back('-');
  } else {
    Take(s, sym.positiveSign);
  }
  bool anyDigit = false;
  bool integerDigit = false;
  // A group separator is taken anywhere after an integer digit, so "1,2,3" reads as 123; a leading
  // one ends the integer part.
  while (!s.empty()) {
    if (IsDigit(s.front())) {
      ascii.push_back(s.front());
      s.remove_prefix(1);
      anyDigit = integerDigit = true;
    } else if (integerDigit && Take(s, sym.groupSeparator)) {
      // group separators are dropped
    } else {
      break;
    }
  }
  if (Take(s, sym.decimalSeparator)) {
    ascii.push_back('.');
    while (!s.empty() && IsDigit(s.front())) {
      ascii.push_back(s.front());
      s.remove_prefix(1);
      anyDigit = true;
    }
  }
  // A lone sign or separator, with no digit before or after the decimal symbol, is no number.
  if (!anyDigit) return std::nullopt;
  // The exponent uses the culture's sign symbols and needs at least one digit, so "1e" gives none.
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    auto rest = s.substr(1);
    std::string exponent = "e";
    if (Take(rest, sym.negativeSign)) {
      exponent.push_back('-');
    } else {
      Take(rest, sym.positiveSign);
    }
    bool expDigit = false;
    while (!rest.empty() && IsDigit(rest.front())) {
      exponent.push_back(rest.front());
      rest.remove_prefix(1);
      expDigit = true;
    }
    if (!expDigit) return std::nullopt;
    ascii += exponent;
    s = rest;
  }
  if (!s.empty()) return std::nullopt;
  return ReadDecimal(ascii);
}

std::optional<bool> ParseTruthValue(std::string_view text) {
  auto s = Trim(text);
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  // Texts longer than "false" are refused before lowering, and only ASCII letters are folded, so "
  // TRUE " gives true.
  if (s.size() > 5) return std::nullopt;
  auto l = lower(s);
  if (l == "true") return true;
  if (l == "false") return false;
  return std::nullopt;
}

std::string FormatNumber(double value, const platform::Culture& culture) {
  const auto& sym = culture.Numbers();
  if (std::isnan(value)) return sym.notANumber;
  if (std::isinf(value)) return value > 0 ? sym.positiveInfinity : sym.negativeInfinity;

  // Shortest round-trip digits in scientific form: "-1.2345e+19".
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double:
  // 1234.5 gives "1.2345e+03", which is digits 12345 with exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto expText = sci.substr(ePos + 1);
  // from_chars accepts no leading '+', so it is skipped.
  std::from_chars(expText.data() + (expText.front() == '+' ? 1 : 0), expText.data() + expText.size(), exponent);

  std::string out;
  if (negative) out += sym.negativeSign;
  double magnitude = std::fabs(value);
  // Magnitudes from 1e-4 up to below 1e17 are written in fixed form: 0.00012 ("1.2e-04") becomes
  // 0, the separator, three zeros and 12.
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e17)) {
    if (magnitude == 0) {
      out += "0";
    } else if (exponent < 0) {
      out += "0";
      out += sym.decimalSeparator;
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // For 1234.5, intDigits is 4, giving 1234, the separator and 5; for 1.2e5 the digits 12 are
      // padded to 120000.
      auto intDigits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= intDigits) {
        out += digits;
        out.append(intDigits - digits.size(), '0');
      } else {
        out += digits.substr(0, intDigits);
        out += sym.decimalSeparator;
        out += digits.substr(intDigits);
      }
    }
    return out;
  }
  // Other magnitudes get one leading digit, the culture's exponent sign and at least two exponent
  // digits: 1e20 gives 1E+20 and 1.5e-5 gives 1.5E-05.
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += sym.decimalSeparator;
    out += digits.substr(1);
  }
  out += "E";
  out += exponent < 0 ? sym.negativeSign : sym.positiveSign;
  char expDigits[16];
  std::snprintf(expDigits, sizeof expDigits, "%02d", std::abs(exponent));
  out += expDigits;
  return out;
}

}  // namespace norvane

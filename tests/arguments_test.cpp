/*
 * Tests command-line parsing and the culture-bound reading and writing of numbers. TextForms turns
 * a parsed argument set into name-to-text pairs, so each expectation checks the parse and the
 * culture's formatting together. Each test sets its culture through ScopedCulture or passes a
 * Culture directly, because separators and infinity symbols depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/culture.hpp"
#include "utilities/extensions.hpp"
#include "utilities/number_text.hpp"

namespace norvane {
namespace {

using platform::ScopedCulture;

// Number and truth values come back as text, which is why "007" is expected as "7" and "TRUE" as
// "True".
std::map<std::string, std::string> TextForms(const std::vector<std::string>& argv) {
  auto dict = Extensions::ParseCommandLineArgs(argv);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : dict.All()) out[name] = *Extensions::GetValue<std::string>(dict, name);
  return out;
}

TEST(ParseCommandLineArgs, Syntax) {
  ScopedCulture culture("en_US");
  struct Case { std::vector<std::string> argv; std::map<std::string, std::string> expected; };
  // The en_US cases expect the following. Stray words and single-dash words are dropped, and a
  // name with no value is true. An "=" value stops at the next "=" and loses any "--" inside it. A
  // separate value is kept as it is unless it reads as a number or a truth value. The comma is a
  // group separator here, so "1,5" reads as 15.
  const Case cases[] = {
      {{}, {}},
      {{"mode", "client", "-x"}, {}},
      {{"--a", "--b"}, {{"a", "True"}, {"b", "True"}}},
      {{"--a", "-5"}, {{"a", "-5"}}},
      {{"--"}, {{"", "True"}}},
      {{"---a"}, {{"-a", "True"}}},
      {{"----"}, {{"", "True"}}},
      {{"--a="}, {{"a", ""}}},
      {{"--a=1=2", "ignored"}, {{"a", "1"}}},
      {{"--a=x--y"}, {{"a", "xy"}}},
      {{"--a", "x--y"}, {{"a", "x--y"}}},
      {{"--a", "b=c"}, {{"a", "b=c"}}},
      {{"junk", "--a", "v", "w", "--b"}, {{"a", "v"}, {"b", "True"}}},
      {{"--a", "007"}, {{"a", "7"}}},
      {{"--a", " +12 "}, {{"a", "12"}}},
      {{"--a", "1.50"}, {{"a", "1.5"}}},
      {{"--a", "1,5", "--b", "2.5"}, {{"a", "15"}, {"b", "2.5"}}},
      {{"--a", "10.0.0.1", "--b", "/tmp/x", "--c", "word"}, {{"a", "10.0.0.1"}, {"b", "/tmp/x"}, {"c", "word"}}},
      {{"--a", "TRUE", "--b", " false ", "--c", "tRuE"}, {{"a", "True"}, {"b", "False"}, {"c", "True"}}},
      {{"--a", "0x10"}, {{"a", "0x10"}}},
      {{"--a", "12345678901234567890"}, {{"a", "1.2345678901234567E+19"}}},
      {{"--a", "10000000000000000"}, {{"a", "10000000000000000"}}},
      {{"--a", "100000000000000000"}, {{"a", "1E+17"}}},
      {{"--a", "0.00009", "--b", "0.0001"}, {{"a", "9E-05"}, {"b", "0.0001"}}},
      {{"--a", "-0"}, {{"a", "-0"}}},
      {{"--a", "1e400", "--b", "-1e400", "--c", "nan"}, {{"a", "∞"}, {"b", "-∞"}, {"c", "NaN"}}},
      {{"--a", "1e-400"}, {{"a", "0"}}},
      {{"--camName", "x", "--camname", "y"}, {{"camName", "x"}, {"camname", "y"}}},
      // A soft hyphen is ignorable: the argument still begins with "--".
      {{"\xC2\xAD--a", "v"}, {{"\xC2\xAD" "a", "v"}}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make blank and padded arguments visible in a failure message.
    for (const auto& a : c.argv) shown += "[" + a + "]";
    EXPECT_EQ(TextForms(c.argv), c.expected) << shown;
  }
}

TEST(ParseCommandLineArgs, CultureDecidesSeparatorsAndSymbols) {
  // In de_DE the comma is the decimal separator and the dot a group separator. So "2.5" reads as
  // 25, and the exponent is written with two digits, as in "-1,25E-07".
  ScopedCulture culture("de_DE");
  auto got = TextForms({"--a", "1,5", "--b", "2.5", "--c", "1e400", "--x", "-1,25E-7"});
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"a", "1,5"}, {"b", "25"}, {"c", "∞"}, {"x", "-1,25E-07"}}));
}

TEST(ParseCommandLineArgs, ValuesAreTyped) {
  ScopedCulture culture("en_US");
  auto dict = Extensions::ParseCommandLineArgs({"--n", "42", "--t", "--s", "abc"});
  EXPECT_TRUE(dict.At("n").IsNumber());
  EXPECT_TRUE(dict.At("t").IsTruth());
  EXPECT_TRUE(dict.At("s").IsText());
  EXPECT_THROW(dict.At("missing"), MissingArgumentError);
  dict.Set("id", "abc");
  EXPECT_TRUE(dict.At("id").IsText());
  EXPECT_EQ(Extensions::GetValue<std::string>(dict, "id"), "abc");
}

TEST(ParseCommandLineArgs, DuplicateNameFailsInAnyForm) {
  ScopedCulture culture("en_US");
  const std::vector<std::vector<std::string>> cases = {
      {"--id=1", "--id", "2"}, {"--id", "--id"}, {"--id", "x", "--id=y"}, {"--=1", "--"}};
  for (const auto& argv : cases) {
    try {
      Extensions::ParseCommandLineArgs(argv);
      ADD_FAILURE() << "no failure for " << argv[0];
    } catch (const DuplicateArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + e.name + "'"), std::string::npos);
      // The expected name is the first argument without its "--" and without any "=value".
      // "--id=1" gives "id", and "--=1" gives the empty name.
      EXPECT_EQ(e.name, argv[0].substr(2, argv[0].find('=') == std::string::npos ? std::string::npos : argv[0].find('=') - 2));
    }
  }
}

TEST(GetValue, CoolingPeriodAsWholeNumber) {
  for (const char* locale : {"en_US", "de_DE"}) {
    ScopedCulture culture(locale);
    // The half value uses the locale's decimal separator, so the same cases run under both
    // cultures.
    const std::string half = std::string(locale) == "de_DE" ? "90,5" : "90.5";
    struct Case { std::vector<std::string> argv; std::optional<int> expected; const char* failure; };
    // Conversion to int32 rounds halves to even: 90.5 gives 90, 91.5 gives 92 and -0.5 gives 0. A
    // bare flag reads as 1 and false as 0. Values outside the int32 range, NaN and infinity throw
    // overflow_error, text throws FormatError, and an absent name gives none.
    const Case cases[] = {
        {{"--coolingPeriod", "90"}, 90, nullptr},
        {{"--coolingPeriod", half}, 90, nullptr},
        {{"--coolingPeriod", "91" + half.substr(2)}, 92, nullptr},
        {{"--coolingPeriod", "1e2"}, 100, nullptr},
        {{"--coolingPeriod"}, 1, nullptr},
        {{"--coolingPeriod", "false"}, 0, nullptr},
        {{"--coolingPeriod", "-0" + half.substr(2)}, 0, nullptr},
        {{"--coolingPeriod", "2147483647"}, 2147483647, nullptr},
        {{"--coolingPeriod", "-2147483648"}, -2147483648, nullptr},
        {{"--coolingPeriod", "word"}, std::nullopt, "format"},
        {{"--coolingPeriod", "3e9"}, std::nullopt, "overflow"},
        {{"--coolingPeriod", "2147483648"}, std::nullopt, "overflow"},
        {{"--coolingPeriod", "NaN"}, std::nullopt, "overflow"},
        {{"--coolingPeriod", "1e999"}, std::nullopt, "overflow"},
        {{"--other", "1"}, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
      auto dict = Extensions::ParseCommandLineArgs(c.argv);
      auto shown = c.argv.size() > 1 ? c.argv[1] : c.argv[0];
      if (!c.failure) {
        EXPECT_EQ(Extensions::GetValue<std::int32_t>(dict, "coolingPeriod"), c.expected) << locale << " " << shown;
      } else if (std::string(c.failure) == "format") {
        EXPECT_THROW(Extensions::GetValue<std::int32_t>(dict, "coolingPeriod"), FormatError) << shown;
      } else {
        EXPECT_THROW(Extensions::GetValue<std::int32_t>(dict, "coolingPeriod"), std::overflow_error) << shown;
      }
    }
  }
}

// The values include 9.999999999999999e16 (plain) and 1e17 (exponent form), which lie on either
// side of the notation boundary. They also include the smallest subnormal and the largest finite
// double, and each must read back exactly.
TEST(NumberText, ShortestFormRoundTrips) {
  ScopedCulture culture("en_US");
  const auto& current = *platform::Culture::Current();
  for (double v : {0.1, 1.0 / 3, 2.5e-5, 123456789.125, 9.999999999999999e16, 1e17, 5e-324, 1.7976931348623157e308,
                   -42.0, 1e-4, 0.00011}) {
    auto text = FormatNumber(v, current);
    auto back = ParseCultureNumber(text, current);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v) << text;
  }
  // The largest finite double needs seventeen significant digits to read back exactly.
  EXPECT_EQ(FormatNumber(1.7976931348623157e308, current), "1.7976931348623157E+308");
  EXPECT_EQ(FormatNumber(123.0, current), "123");
}

TEST(NumberText, WhatIsNotANumber) {
  const auto& en = platform::Culture("en_US");
  // A sign, separator or exponent without digits is refused, and so are a space inside digits,
  // hexadecimal and doubled signs.
  for (const char* text : {"", " ", "+", "-", ".", "e5", "1e", "1e+", ",5", "1 2", "0x1A", "1.2.3", "--1", "∞∞", "1_000"})
    EXPECT_FALSE(ParseCultureNumber(text, en)) << "[" << text << "]";
  // Doubled group separators and a leading or trailing decimal separator are accepted. White space
  // around the number may include a tab and a newline.
  for (const char* text : {"∞", "+∞", "-∞", " nan ", "-NaN", "1,,2", "1.", ".5", "1E-5", "\t7\n"})
    EXPECT_TRUE(ParseCultureNumber(text, en)) << "[" << text << "]";
  // The invariant culture's own infinity symbol also reads as infinity.
  EXPECT_TRUE(std::isinf(*ParseCultureNumber("Infinity", platform::Culture::Invariant())));
}

}  // namespace
}  // namespace norvane

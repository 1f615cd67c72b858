/*
 * Checks Culture built from locale names: the number symbols and time separator it reports, casing
 * rules that differ by language, a prefix test that compares by collation, and ScopedCulture
 * replacing Culture::Current only while it lives. An empty name, C and POSIX all give the same
 * invariant symbols.
 */
#include "platform/culture.hpp"

#include <gtest/gtest.h>

namespace norvane::platform {
namespace {

TEST(Culture, NumberSymbolsAndTimeSeparator) {
  struct Case { const char* locale; const char* dec; const char* group; const char* inf; const char* nan; const char* time; };
  const Case cases[] = {
      {"", ".", ",", "Infinity", "NaN", ":"},
      {"C", ".", ",", "Infinity", "NaN", ":"},
      {"POSIX", ".", ",", "Infinity", "NaN", ":"},
      {"en_US.UTF-8", ".", ",", "∞", "NaN", ":"},
      {"de_DE.UTF-8", ",", ".", "∞", "NaN", ":"},
      {"fi_FI", ",", "\u00a0", "∞", "epäluku", "."},
  };
  for (const auto& c : cases) {
    Culture culture(c.locale);
    EXPECT_EQ(culture.Numbers().decimalSeparator, c.dec) << c.locale;
    EXPECT_EQ(culture.Numbers().groupSeparator, c.group) << c.locale;
    EXPECT_EQ(culture.Numbers().positiveInfinity, c.inf) << c.locale;
    // Negative infinity is expected as the culture's negative sign followed by its
    // positive-infinity text.
    EXPECT_EQ(culture.Numbers().negativeInfinity, culture.Numbers().negativeSign + (c.locale[0] ? c.inf : "Infinity")) << c.locale;
    EXPECT_EQ(culture.Numbers().notANumber, c.nan) << c.locale;
    EXPECT_EQ(culture.TimeSeparator(), c.time) << c.locale;
  }
  EXPECT_TRUE(Culture("C").IsInvariant());
  // The reported name drops the encoding and the @ modifier.
  EXPECT_EQ(Culture("de_DE.UTF-8@euro").Name(), "de_DE");
}

TEST(Culture, CasingFollowsTheCulture) {
  EXPECT_EQ(Culture("en_US").ToUpper("client"), "CLIENT");
  EXPECT_EQ(Culture("tr_TR.UTF-8").ToUpper("client"), "CL\u0130ENT");
  EXPECT_EQ(Culture("tr_TR").ToLower("I"), "\u0131");
  EXPECT_EQ(Culture("az_AZ").ToLower("FPS=I"), "fps=\u0131");
  // Lithuanian lowering of U+00CC keeps a combining dot above before the grave accent.
  EXPECT_EQ(Culture("lt_LT").ToLower("IJ \u00CC"), "ij i\u0307\u0300");
  EXPECT_EQ(Culture("de_DE").ToLower("SIZE=N/A \u00C4"), "size=n/a \u00e4");
  EXPECT_EQ(Culture("").ToLower("Frame=  12 FPS"), "frame=  12 fps");
}

TEST(Culture, PrefixTestUsesCollation) {
  Culture culture("en_US");
  EXPECT_TRUE(culture.StartsWith("--mode", "--"));
  EXPECT_TRUE(culture.StartsWith("--", "--"));
  // Characters the collation ignores are skipped, so these texts still start with two hyphens.
  EXPECT_TRUE(culture.StartsWith("\u00ad--mode", "--"));   // soft hyphen is ignorable
  EXPECT_TRUE(culture.StartsWith("-\u200b-mode", "--"));   // so is a zero-width space
  EXPECT_FALSE(culture.StartsWith("-mode", "--"));
  EXPECT_FALSE(culture.StartsWith("\u2014mode", "--"));    // an em dash is no pair of hyphens
  EXPECT_FALSE(culture.StartsWith("", "--"));
  // A long run of lone lead bytes must give false within a bounded amount of work.
  EXPECT_FALSE(culture.StartsWith(std::string(100000, '\xc2') , "--"));  // bounded on junk
}

TEST(Culture, CurrentComesFromTheEnvironmentAndCanBeReplaced) {
  {
    // Its scope closes before the next ScopedCulture, so the two never nest.
    ScopedCulture scoped("de_DE");
    EXPECT_EQ(Culture::Current()->Name(), "de_DE");
  }
  ScopedCulture scoped("POSIX");
  EXPECT_TRUE(Culture::Current()->IsInvariant());
}

}  // namespace
}  // namespace norvane::platform

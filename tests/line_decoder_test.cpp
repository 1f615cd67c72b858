#include "platform/line_decoder.hpp"

#include <gtest/gtest.h>

namespace norvane::platform {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  std::optional<std::string> last;
};

TEST(LineDecoder, SplitsAndDecodesReads) {
  const DecodeCase cases[] = {
      {"lf", {"a\nb\n"}, {"a", "b"}, std::nullopt},
      {"crlf then rest", {"a\r\nb"}, {"a"}, "b"},
      {"cr and lf in separate reads", {"a\r", "\nb\r", "\n"}, {"a", "b"}, std::nullopt},
      {"progress updates by lone cr", {"frame=1\rframe=2\r", "frame=3\r"}, {"frame=1", "frame=2", "frame=3"}, std::nullopt},
      {"empty lines", {"\n\r\n\r"}, {"", "", ""}, std::nullopt},
      {"cr cr lf", {"a\r\r\n"}, {"a", ""}, std::nullopt},
      {"lf cr", {"a\n\rb\n"}, {"a", "", "b"}, std::nullopt},
      {"line across reads", {"ab", "c", "d\n"}, {"abcd"}, std::nullopt},
      {"no line end", {"tail"}, {}, "tail"},
      {"nothing", {}, {}, std::nullopt},
      {"utf-8 mark", {"\xEF\xBB\xBFhi\n"}, {"hi"}, std::nullopt},
      {"utf-8 mark split", {"\xEF", "\xBB", "\xBFhi\n"}, {"hi"}, std::nullopt},
      {"mark only in front", {"a\n\xEF\xBB\xBF" "b\n"}, {"a", "\xEF\xBB\xBF" "b"}, std::nullopt},
      {"utf-8 split inside a character", {"gr\xC3", "\xBC\xC3\x9F\n"}, {"gr\xC3\xBC\xC3\x9F"}, std::nullopt},
      {"invalid bytes", {"bad \xFF byte \xC3\n"}, {"bad \xEF\xBF\xBD byte \xEF\xBF\xBD"}, std::nullopt},
      {"lone lead byte at end", {"\xFF"}, {}, "\xEF\xBF\xBD"},
      {"utf-16le", {"\xFF\xFEh\0i\0\r\0\n\0x\0"s}, {"hi"}, "x"},
      {"utf-16le split units", {"\xFF", "\xFEh", "\0\n"s, "\0"s}, {"h"}, std::nullopt},
      {"utf-16be", {"\xFE\xFF\0h\0\n"s}, {"h"}, std::nullopt},
      {"utf-16 surrogate pair", {"\xFF\xFE\x3D\xD8", "\x00\xDE\n\0"s}, {"\xF0\x9F\x98\x80"}, std::nullopt},
      {"utf-16 lone surrogate", {"\xFF\xFE\x3D\xD8" "a\0\n\0"s}, {"\xEF\xBF\xBD" "a"}, std::nullopt},
      {"utf-32le", {"\xFF\xFE\0\0h\0\0\0\n\0\0\0"s}, {"h"}, std::nullopt},
      {"utf-32be", {"\0\0\xFE\xFF\0\0\0h\0\0\0\n"s}, {"h"}, std::nullopt},
  };
  for (const auto& c : cases) {
    LineDecoder decoder;
    std::vector<std::string> lines;
    for (const auto& read : c.reads) decoder.Feed(read, [&](std::string&& line) { lines.push_back(line); });
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(decoder.Finish(), c.last) << c.name;
  }
}

TEST(LineDecoder, DeliversALineAsSoonAsItEnds) {
  // A short first read must not wait for more bytes to rule out a byte-order mark.
  LineDecoder decoder;
  std::vector<std::string> lines;
  decoder.Feed("a\n", [&](std::string&& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace norvane::platform

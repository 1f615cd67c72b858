/*
 * Tests LineDecoder, whose Feed takes successive reads of a byte stream and passes each finished
 * line to a callback as UTF-8, and whose Finish returns the unended remainder, or none. LF, CR LF
 * and a lone CR each end a line, even when CR and LF arrive in different reads. A byte-order mark
 * at the very start selects UTF-8, UTF-16 or UTF-32 decoding and is dropped, and invalid bytes
 * become replacement characters. A decoder built with a bound cuts longer lines and drops the rest
 * up to the next line end. The last test checks that the output does not depend on where the reads
 * are cut.
 */
#include "platform/line_decoder.hpp"

#include <gtest/gtest.h>

#include <random>

namespace norvane::platform {
namespace {

using namespace std::string_literals;

// The reads are fed in order. The lines are what the callback must receive, and last is what
// Finish must return.
struct DecodeCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  std::optional<std::string> last;
};

TEST(LineDecoder, SplitsAndDecodesReads) {
  // "cr cr lf" gives "a" and then "": the first CR ends "a", and the following CR LF ends an empty
  // line. A mark that is not at the start stays as text.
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

// Two bytes are fewer than a byte-order mark might need, yet the line comes out during this same
// Feed.
TEST(LineDecoder, DeliversALineAsSoonAsItEnds) {
  // A short first read must not wait for more bytes to rule out a byte-order mark.
  LineDecoder decoder;
  std::vector<std::string> lines;
  decoder.Feed("a\n", [&](std::string&& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

TEST(LineDecoder, CutsALineLongerThanTheBoundAndDropsItsRest) {
  // A bound of 8 bytes; the cut never splits a character.
  const DecodeCase cases[] = {
      {"exactly the bound", {"12345678\n"}, {"12345678"}, std::nullopt},
      {"one byte beyond", {"123456789\nnext\n"}, {"12345678", "next"}, std::nullopt},
      {"cut before the line end arrives", {"1234", "56789abc"}, {"12345678"}, std::nullopt},
      {"rest dropped across reads", {"123456789", "abcdef", "gh\r", "\nx\n"}, {"12345678", "x"}, std::nullopt},
      {"cr lf after a cut is one end", {"123456789\r\n\n"}, {"12345678", ""}, std::nullopt},
      {"character at the bound", {"1234567\xC3\xBC\n"}, {"1234567"}, std::nullopt},
      {"four-byte character at the bound", {"12345\xF0\x9F\x98\x80x\n"}, {"12345"}, std::nullopt},
      {"invalid bytes at the bound", {"1234\x80\x80\x80\x80\x80\n"}, {"1234\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, std::nullopt},
      {"last line cut", {"123456789abc"}, {"12345678"}, std::nullopt},
      {"utf-16 counted as utf-8", {"\xFF\xFE" "a\0b\0c\0d\0e\0f\0g\0h\0i\0\n\0"s}, {"abcdefgh"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The bound counts decoded output. In the UTF-16 case, 16 input bytes give "abcdefgh", which
    // is exactly 8.
    LineDecoder decoder(8);
    std::vector<std::string> lines;
    for (const auto& read : c.reads) decoder.Feed(read, [&](std::string&& line) { lines.push_back(line); });
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(decoder.Finish(), c.last) << c.name;
  }
}

TEST(LineDecoder, LinesDoNotDependOnHowReadsAreCut) {
  // Random streams of line ends, multi-byte characters, invalid bytes and long runs, decoded
  // whole and in random pieces, with a small bound so that cuts happen often.
  const std::string pieces[] = {"\r", "\n", "\r\n", "a", "bcdefghijk", "\xC3\xBC", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xEF\xBB\xBF", "\0"s};
  // The fixed seed makes every run use the same streams and cuts.
  std::mt19937 random(7);
  const auto decode = [](const std::string& bytes, const std::vector<std::size_t>& cuts) {
    LineDecoder decoder(16);
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t length : cuts) {
      decoder.Feed(std::string_view(bytes).substr(at, length), [&](std::string&& line) { lines.push_back(line); });
      at += length;
    }
    // The remainder is marked so that it cannot compare equal to a line that ended.
    if (auto last = decoder.Finish()) lines.push_back("<last>" + *last);
    return lines;
  };
  for (int round = 0; round < 2000; ++round) {
    // Every third round starts with a UTF-16LE mark, so the same pieces are also decoded as
    // UTF-16.
    std::string bytes = round % 3 == 0 ? "\xFF\xFE" : "";
    for (int k = std::uniform_int_distribution(0, 40)(random); k > 0; --k)
      bytes += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
    std::vector<std::size_t> cuts;
    // The cuts are random lengths from 1 to 9, and together they add up to the size of the stream.
    for (std::size_t left = bytes.size(); left > 0;) {
      std::size_t length = std::min(left, std::uniform_int_distribution<std::size_t>(1, 9)(random));
      cuts.push_back(length);
      left -= length;
    }
    // The reference is a single Feed of the whole stream, and every cut version must give exactly
    // the same lines.
    const auto whole = decode(bytes, {bytes.size()});
    ASSERT_EQ(decode(bytes, cuts), whole) << "round " << round;
    // This is a loose ceiling of 54 bytes. Since a replaced byte widens to three in the output, a
    // 16-byte bound does not limit the output to 16 bytes.
    for (const auto& line : whole) ASSERT_LE(line.size(), 16u * 3 + 6) << "round " << round;
  }
}

}  // namespace
}  // namespace norvane::platform

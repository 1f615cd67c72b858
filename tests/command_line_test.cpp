#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace norvane::platform {
namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> arguments;
};

TEST(SplitCommandLine, FollowsTheUsualRules) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"a b\t c  ", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"("unterminated b)", {"unterminated b"}},
      {R"("a""b")", {"a\"b"}},                      // doubled quote inside quotes
      {R"(\"a)", {"\"a"}},                          // 1 backslash: literal quote
      {R"(\\"a b")", {"\\a b"}},                    // 2 backslashes: one, quote toggles
      {R"(\\\"a)", {"\\\"a"}},                      // 3: one backslash and a literal quote
      {R"(\\\\"a b")", {"\\\\a b"}},                // 4: two, quote toggles
      {R"(a\\b c\d)", {"a\\\\b", "c\\d"}},          // backslashes without a quote stay
      {R"(a\)", {"a\\"}},
      {R"("C:\dir\\" x)", {"C:\\dir\\", "x"}},
      {R"($HOME;ls |x `y`)", {"$HOME;ls", "|x", "`y`"}},  // no shell: nothing is special
      {R"(-i "rtsp://10.0.0.5:554/live?a=1&b=2" -c copy -f flv "rtmp://host/app/key")",
       {"-i", "rtsp://10.0.0.5:554/live?a=1&b=2", "-c", "copy", "-f", "flv", "rtmp://host/app/key"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.arguments) << "text: " << c.text;
}

}  // namespace
}  // namespace norvane::platform

// libFuzzer target: any argument text splits without failing; a text without quotes and
// backslashes splits exactly at its blanks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto arguments = norvane::platform::SplitCommandLine(text);
  if (text.find_first_of("\"\\") != std::string::npos) return 0;
  std::vector<std::string> expected;
  std::string current;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (inWord) expected.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current.push_back(c);
      inWord = true;
    }
  }
  if (inWord) expected.push_back(current);
  if (arguments != expected) std::abort();
  return 0;
}

#include "platform/command_line.hpp"

namespace norvane::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument starting at text[i] (not a blank) and leaves i after it.
std::string NextArgument(std::string_view text, std::size_t& i) {
  std::string argument;
  bool quoted = false;
  while (i < text.size()) {
    std::size_t backslashes = 0;
    while (i < text.size() && text[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (backslashes > 0) {
      if (i < text.size() && text[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
          ++i;
        }
      } else {
        argument.append(backslashes, '\\');
      }
      continue;
    }
    char c = text[i];
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        argument.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
      ++i;
      continue;
    }
    if (IsBlank(c) && !quoted) break;
    argument.push_back(c);
    ++i;
  }
  return argument;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) break;
    arguments.push_back(NextArgument(text, i));
  }
  return arguments;
}

}  // namespace norvane::platform

// libFuzzer target: for any template and values, the encoder argument text of either mode splits
// into the template's own arguments with each value in its place as its own characters. Input:
// template, source and target separated by zero bytes; the bytes 1 and 2 stand for "{source}"
// and "{target}" in all three, so that placeholders come often. An absent value is checked in
// client mode, where it is the same as an empty one.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "supervisor/encoder_command_line.hpp"
#include "support/encoder_arguments.hpp"

namespace {

std::string Expand(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c == '\x01')
      result += "{source}";
    else if (c == '\x02')
      result += "{target}";
    else
      result += c;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string fields[3];
  for (auto& field : fields) {
    const std::size_t end = input.find('\0');
    field = Expand(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::string& commandTemplate = fields[0];
  const std::string& source = fields[1];
  const std::string& target = fields[2];
  const auto expected = norvane::test::ExpectedEncoderArguments(commandTemplate, source, target);
  using norvane::platform::SplitCommandLine;
  if (SplitCommandLine(norvane::ServerCommandLine(commandTemplate, source, target)) != expected) std::abort();
  if (SplitCommandLine(norvane::ClientCommandLine(commandTemplate, source, target)) != expected) std::abort();
  if (source.empty() &&
      norvane::ClientCommandLine(commandTemplate, std::nullopt, target) !=
          norvane::ClientCommandLine(commandTemplate, source, target))
    std::abort();
  if (target.empty() &&
      norvane::ClientCommandLine(commandTemplate, source, std::nullopt) !=
          norvane::ClientCommandLine(commandTemplate, source, target))
    std::abort();
  return 0;
}

#pragma once
// What an encoder command template with present values must start the encoder with, worked out
// without the rendering: the template's own arguments as the command-line split reads them, in
// which each placeholder is its value's characters (a "{target}" that the source holds being
// the target). A placeholder is plain text to the split, so the template is split with a mark
// in each placeholder's place and the values are put in after. Shared by the tests and the
// fuzz target; templates must not hold the marks \x01 and \x02 themselves.

#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.hpp"

namespace norvane::test {

inline std::vector<std::string> ExpectedEncoderArguments(std::string_view commandTemplate, std::string_view source,
                                                         std::string_view target) {
  constexpr std::string_view kSource = "{source}", kTarget = "{target}";
  auto replaceAll = [](std::string_view text, std::string_view what, std::string_view with) {
    std::string result;
    for (std::size_t at; (at = text.find(what)) != std::string_view::npos; text.remove_prefix(at + what.size()))
      result.append(text.substr(0, at)).append(with);
    return result.append(text);
  };
  std::string marked;
  for (std::size_t i = 0; i < commandTemplate.size();) {
    const std::string_view rest = commandTemplate.substr(i);
    if (rest.starts_with(kSource) || rest.starts_with(kTarget)) {
      marked += rest.starts_with(kSource) ? '\x01' : '\x02';
      i += kSource.size();
    } else {
      marked += commandTemplate[i++];
    }
  }
  const std::string sourceValue = replaceAll(source, kTarget, target);
  std::vector<std::string> arguments;
  for (const std::string& argument : platform::SplitCommandLine(marked)) {
    std::string value;
    for (char c : argument) {
      if (c == '\x01')
        value += sourceValue;
      else if (c == '\x02')
        value += target;
      else
        value += c;
    }
    arguments.push_back(std::move(value));
  }
  return arguments;
}

}  // namespace norvane::test

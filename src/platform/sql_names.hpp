#pragma once
// Names of connection-string keys and statement parameters, which compare as the server and
// the driver compare them.

#include <string_view>

namespace norvane::platform::detail {

inline bool SameNameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace norvane::platform::detail

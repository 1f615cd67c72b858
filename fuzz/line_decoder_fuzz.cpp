// libFuzzer target: the lines decoded from a child's output must not depend on how its bytes
// are cut into reads, and every line must be valid UTF-8 without a CR or an LF.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_decoder.hpp"

namespace {

bool ValidUtf8(std::string_view text) { return norvane::platform::SanitizeUtf8(text) == text; }

std::vector<std::string> Decode(std::string_view bytes, std::string_view cuts) {
  norvane::platform::LineDecoder decoder;
  std::vector<std::string> lines;
  const auto add = [&](std::string&& line) { lines.push_back(std::move(line)); };
  std::size_t at = 0, cut = 0;
  while (at < bytes.size()) {
    std::size_t length = cuts.empty() ? bytes.size() : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]) % 7;
    length = std::min(length, bytes.size() - at);
    decoder.Feed(bytes.substr(at, length), add);
    at += length;
  }
  if (auto last = decoder.Finish()) lines.push_back("<last>" + *last);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte says how many of the following bytes choose the cuts.
  std::size_t cutBytes = std::min<std::size_t>(data[0] % 8, size - 1);
  std::string_view cuts(reinterpret_cast<const char*>(data + 1), cutBytes);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1 + cutBytes), size - 1 - cutBytes);
  auto whole = Decode(bytes, {});
  auto pieces = Decode(bytes, cuts.empty() ? std::string_view("\x00", 1) : cuts);
  if (whole != pieces) std::abort();
  for (const auto& line : whole) {
    if (!ValidUtf8(line) || line.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}

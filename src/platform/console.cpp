#include "platform/console.hpp"

#include <iostream>
#include <mutex>

namespace norvane::platform {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}
std::ostream* g_out = nullptr;

std::ostream& Out() { return g_out ? *g_out : std::cout; }

// A C0 control character (TAB aside: it keeps the line one line and moves no more than the
// cursor) or DEL.
bool IsShownEscaped(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

void Console::WriteLine(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  auto& out = Out();
  out << text << '\n';
  out.flush();
}

void Console::Write(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  auto& out = Out();
  out << text;
  out.flush();
}

void Console::WriteErrorLine(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  std::cout.flush();
  std::cerr << text << '\n';
  std::cerr.flush();
}

std::optional<std::string> Console::ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Console::AppendEscapingControls(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < text.size();) {
    auto end = at;
    while (end < text.size() && !IsShownEscaped(text[end])) ++end;
    out.append(text.substr(at, end - at));
    if (end == text.size()) break;
    const auto u = static_cast<unsigned char>(text[end]);
    out += "\\x";
    out += hex[u >> 4];
    out += hex[u & 0x0f];
    at = end + 1;
  }
}

void Console::RedirectOutput(std::ostream* out) {
  std::lock_guard lock(ConsoleMutex());
  g_out = out;
}

}  // namespace norvane::platform

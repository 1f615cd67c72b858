#include "platform/console.hpp"

#include <stdio_ext.h>

#include <cstdio>
#include <iostream>
#include <mutex>

namespace norvane::platform {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}
std::ostream* g_out = nullptr;

// Writes the text and flushes it. A write that fails (the reader has gone, the disk is full)
// costs only itself: what is still buffered of it is dropped and the stream made good again,
// so that the next write is tried afresh; nothing of the failure reaches the caller. file is
// the C stream beneath out when there is one (std::cout and std::cerr write through it).
void WriteOut(std::ostream& out, std::FILE* file, std::string_view text, bool lineEnd) {
  try {
    out << text;
    if (lineEnd) out << '\n';
    out.flush();
  } catch (...) {
  }
  if (out.good()) return;
  if (file) {
    __fpurge(file);
    std::clearerr(file);
  }
  out.clear();
}

void WriteOut(std::string_view text, bool lineEnd) {
  if (g_out)
    WriteOut(*g_out, nullptr, text, lineEnd);
  else
    WriteOut(std::cout, stdout, text, lineEnd);
}

// A C0 control character (TAB aside: it keeps the line one line and moves no more than the
// cursor) or DEL.
bool IsShownEscaped(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

void Console::WriteLine(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  WriteOut(text, true);
}

void Console::Write(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  WriteOut(text, false);
}

void Console::WriteErrorLine(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  WriteOut(std::cout, stdout, {}, false);
  WriteOut(std::cerr, stderr, text, true);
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

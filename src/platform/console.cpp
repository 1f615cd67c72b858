#include "platform/console.hpp"

#include <stdio_ext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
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

// Printable ASCII and TAB (which keeps the line one line and moves no more than the cursor).
bool IsPlainAscii(unsigned char u) { return (u >= 0x20 && u < 0x7f) || u == '\t'; }

void AppendEscape(std::string& out, unsigned char u) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[u >> 4];
  out += hex[u & 0x0f];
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
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t kept = 0;  // text before this is in out
  for (std::size_t at = 0; at < text.size();) {
    const auto u = bytes[at];
    if (IsPlainAscii(u)) {
      ++at;
      continue;
    }
    // One character: a C0 control or DEL, or a sequence of UTF-8 (valid or not) at its lead.
    std::size_t length = 1;
    int shown = u < 0x80 ? u : -1;  // the control to show escaped, if any
    if (u >= 0x80) {
      int32_t end = 0;
      UChar32 c;
      U8_NEXT(bytes + at, end, static_cast<int32_t>(std::min<std::size_t>(text.size() - at, U8_MAX_LENGTH)), c);
      if (c >= 0) {
        length = static_cast<std::size_t>(end);
        if (c <= 0x9f) shown = c;  // an 8-bit control, U+0080 to U+009F
      } else if (u <= 0x9f) {
        shown = u;  // the same byte outside a valid sequence
      }
    }
    if (shown >= 0) {
      out.append(text.substr(kept, at - kept));
      AppendEscape(out, static_cast<unsigned char>(shown));
      kept = at + length;
    }
    at += length;
  }
  out.append(text.substr(kept));
}

void Console::RedirectOutput(std::ostream* out) {
  std::lock_guard lock(ConsoleMutex());
  g_out = out;
}

}  // namespace norvane::platform

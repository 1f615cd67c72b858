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

void Console::RedirectOutput(std::ostream* out) {
  std::lock_guard lock(ConsoleMutex());
  g_out = out;
}

}  // namespace norvane::platform

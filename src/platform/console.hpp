#pragma once
// The console: standard output, standard error and standard input behind one lock, so that
// text written from several threads never mixes within a line.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::platform {

class Console {
 public:
  // Writes text followed by a line end, in one piece.
  static void WriteLine(std::string_view text);
  // Writes text without a line end and flushes it.
  static void Write(std::string_view text);
  // Writes text followed by a line end to the error output.
  static void WriteErrorLine(std::string_view text);
  // Reads one line without its line end; none when the input has ended.
  static std::optional<std::string> ReadLine();

  // Sends the output somewhere else (tests); nullptr restores standard output.
  static void RedirectOutput(std::ostream* out);
};

}  // namespace norvane::platform

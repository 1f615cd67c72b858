#pragma once
// The console: standard output, standard error and standard input behind one lock, so that
// text written from several threads never mixes within a line. A write that fails (its reader
// has gone, the disk behind a redirection is full) is dropped without a word; the next one is
// tried afresh.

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

  // Appends text from outside (an encoder's output, a row's value) as a console line may show
  // it: each C0 control character but TAB, DEL, and each 8-bit control U+0080 to U+009F written
  // as "\x" and two hex digits of its code ("\x1b", "\x9b"), so that the text can neither end
  // the line nor drive the terminal. A byte 0x80 to 0x9F outside a valid UTF-8 sequence, which
  // a terminal of 8-bit characters takes as such a control, is written so as well. Everything
  // else is kept as it is, other bytes of invalid UTF-8 too.
  static void AppendEscapingControls(std::string& out, std::string_view text);
};

}  // namespace norvane::platform

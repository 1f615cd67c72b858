#include "platform/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/process_support.hpp"

namespace norvane::platform {
namespace {

using namespace std::string_literals;

std::string Escaped(std::string_view text) {
  std::string out = "<";  // appended to what is there
  Console::AppendEscapingControls(out, text);
  return out;
}

TEST(ConsoleEscaping, ControlsOfBothRangesAreShownEscapedAndAllElseKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, tab\tkept", "plain text, tab\tkept"},
      {"\x1b[2J\x07" "a\0b\x7f"s, "\\x1b[2J\\x07a\\x00b\\x7f"},
      {"line\r\nend", "line\\x0d\\x0aend"},
      // U+0080..U+009F as UTF-8: one escape of the code point for the two bytes.
      {"\xc2\x9b" "31m red \xc2\x80\xc2\x9f", "\\x9b31m red \\x80\\x9f"},
      // The same controls as bytes outside a valid sequence: each byte escaped.
      {"\x9b" "2J \x80\x85\x9f", "\\x9b2J \\x80\\x85\\x9f"},
      // A lead byte before something that does not continue it stays; what follows is seen alone.
      {"\xc2" "A \xc2\x9b", "\xc2" "A \\x9b"},
      {"\xc2\xc2\x9b", "\xc2\\x9b"},
      // Truncated sequences at the end: the lead stays, a lone 0x80..0x9F byte is escaped.
      {"end \xc2", "end \xc2"},
      {"end \xe2\x82", "end \xe2\\x82"},
      // An overlong form of U+009B and a surrogate are no valid sequences: their bytes are seen alone.
      {"\xe0\x82\x9b", "\xe0\\x82\\x9b"},
      {"\xc1\x9b", "\xc1\\x9b"},
      {"\xed\xa0\x80", "\xed\xa0\\x80"},
      // Valid text beyond ASCII is kept, also where its later bytes are 0x80..0x9F.
      {"p\u00e4ss \u00a0\u00ff \u20ac \u65e5\u672c \U0001F600",
       "p\u00e4ss \u00a0\u00ff \u20ac \u65e5\u672c \U0001F600"},
      // Bytes of other invalid sequences are kept as they are.
      {"\xff\xfe \xa9 \xf5\xbf", "\xff\xfe \xa9 \xf5\xbf"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(Escaped(text), "<" + shown) << shown;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the console's writes in a child whose standard output and error fail (a full disk, or
// a pipe whose reader has gone, as under a service that ignores SIGPIPE) and are then sent to
// files that take them; gives the child's status.
int WriteThroughFailingThenWorkingStreams(const std::string& target, const std::string& out, const std::string& err) {
  std::fflush(nullptr);  // nothing of this process's own output is left for the child to write
  const pid_t pid = ::fork();
  if (pid != 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int failing = -1;
  if (target == "pipe") {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(20);
    ::close(fds[0]);
    failing = fds[1];
  } else {
    failing = ::open(target.c_str(), O_WRONLY);
  }
  if (failing < 0 || ::dup2(failing, 1) < 0 || ::dup2(failing, 2) < 0) std::_Exit(21);
  Console::WriteLine("lost");
  Console::WriteLine(std::string(100000, 'x'));  // more than the stream buffers at once
  Console::Write("lost, no line end");
  Console::WriteErrorLine("lost error");
  const int outFile = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFile = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (outFile < 0 || errFile < 0 || ::dup2(outFile, 1) < 0 || ::dup2(errFile, 2) < 0) std::_Exit(22);
  Console::WriteLine("kept");
  Console::Write("prompt: ");
  Console::WriteErrorLine("kept error");
  std::_Exit(0);
}

// A failed write costs that write only: the next one, once writing can succeed again, comes
// out whole and alone, on standard output and on standard error.
TEST(ConsoleWriting, AFailedWriteCostsOnlyItself) {
  test::TempDir dir;
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  for (const std::string target : {"/dev/full", "pipe"}) {
    SCOPED_TRACE(target);
    const int status = WriteThroughFailingThenWorkingStreams(target, out, err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(out), "kept\nprompt: ");
    EXPECT_EQ(ReadFile(err), "kept error\n");
  }
}

}  // namespace
}  // namespace norvane::platform

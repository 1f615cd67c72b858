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

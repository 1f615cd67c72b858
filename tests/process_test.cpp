// test-sanitize: thread
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_support.hpp"

namespace norvane::platform {
namespace {

using test::LineLog;
using ::testing::ElementsAre;
using Lines = std::vector<std::optional<std::string>>;

// A Process whose output and error lines and exit notices are collected.
// The process is the last member: it is destroyed first, and waits for its handlers.
struct Watched {
  LineLog out, err;
  std::atomic<int> exits{0};
  std::atomic<int> exitedId{0};
  Process process;

  explicit Watched(std::string program, std::optional<std::string> arguments = std::nullopt,
                   std::string workingDirectory = {}) {
    process.StartInfo = {std::move(program), std::move(arguments), std::move(workingDirectory)};
    process.OutputDataReceived = [this](const std::optional<std::string>& line) { out.Add(line); };
    process.ErrorDataReceived = [this](const std::optional<std::string>& line) { err.Add(line); };
    process.Exited = [this](ProcessRun& run) {
      exitedId = run.Id();
      ++exits;
    };
  }
  ~Watched() {
    try {
      process.Kill(true);
    } catch (const ProcessError&) {
    }
  }
  void StartReading() {
    process.Start();
    process.BeginOutputReadLine();
    process.BeginErrorReadLine();
  }
};

std::string Helper() { return test::HelperPath("child_helper"); }

// Runs one process to its end, so that the reactor and its descriptors exist before a test
// counts descriptors or threads.
void WarmUp() {
  Watched w(Helper(), "exit 0");
  w.StartReading();
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1 && !test::HasChildren(); }));
}

// ---------------------------------------------------------------------------------------------
// Children of a program that runs on a terminal

constexpr const char* kTerminalRunVariable = "NORVANE_TEST_TERMINAL_RUN";

// Run in place of the tests when the test program is started again on a terminal (see
// AChildOfAProgramOnATerminalIsNotStoppedByIt): this program then leads the terminal's session,
// and its children, in process groups of their own, are in the terminal's background. Each
// child touches its input as ffmpeg does and must then go on writing lines. Gives 0 when all
// do.
int RunChildrenOnTheTerminal() {
  struct Case {
    const char* name;
    std::string program, arguments;
  } cases[] = {
      {"helper", Helper(), "terminal flood 3"},
      {"ffmpeg", "ffmpeg",
       "-hide_banner -stats_period 0.1 -re -f lavfi -i testsrc=size=32x32:rate=25 -f null -"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    Watched w(c.program, c.arguments);
    w.StartReading();
    // The helper writes "line <i>" to its output; ffmpeg its progress lines to its error.
    const auto written = [&] {
      int count = 0;
      for (const auto& line : w.out.Lines()) count += line && line->rfind("line ", 0) == 0;
      for (const auto& line : w.err.Lines()) count += line && line->rfind("frame=", 0) == 0;
      return count >= 3;
    };
    const bool wrote = test::WaitUntil(written, std::chrono::seconds(15));
    const auto state = test::ProcessState(w.process.Id());
    if (!wrote || state == 'T') {
      std::cout << c.name << ": " << (wrote ? "" : "no lines; ") << "state " << state.value_or('-') << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

[[maybe_unused]] const bool kTerminalRun = [] {
  if (std::getenv(kTerminalRunVariable)) std::_Exit(RunChildrenOnTheTerminal());
  return false;
}();

TEST(Process, AChildOfAProgramOnATerminalIsNotStoppedByIt) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> environment{std::string(kTerminalRunVariable) + "=1"};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), nullptr};

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The run's report comes on the terminal; it ends when the run has closed it.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[512];
      ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// ---------------------------------------------------------------------------------------------

TEST(Process, StartsTheProgramDirectlyWithSplitArguments) {
  Watched w(test::HelperPath("echo_args"), R"(plain "two words" a\"b $HOME;ls "")");
  w.StartReading();
  ASSERT_TRUE(w.out.WaitForEnd());
  EXPECT_THAT(w.out.Lines(), ElementsAre("<plain>", "<two words>", "<a\"b>", "<$HOME;ls>", "<>", std::nullopt));
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1; }));
}

TEST(Process, DeliversLinesOfBothStreamsAndTheirEnds) {
  // A CR and its LF in separate writes make one line end; the text after the last line end
  // comes as a last line.
  Watched w(Helper(), R"(out "a\r" sleep 50 out "\nb\r\rc\n\n" err "e1\r\ne2" out last exit 0)");
  w.StartReading();
  ASSERT_TRUE(w.out.WaitForEnd());
  ASSERT_TRUE(w.err.WaitForEnd());
  EXPECT_THAT(w.out.Lines(), ElementsAre("a", "b", "", "c", "", "last", std::nullopt));
  EXPECT_THAT(w.err.Lines(), ElementsAre("e1", "e2", std::nullopt));
}

TEST(Process, ReportsEachExitOnceWithTheIdOfTheEndedProcess) {
  Watched w(Helper(), "exit 7");
  w.StartReading();
  const int first = w.process.Id();
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1; }));
  EXPECT_EQ(w.exitedId, first);
  EXPECT_EQ(w.process.Id(), first);  // still readable after the end
  ASSERT_TRUE(test::WaitUntil([&] { return !test::HasChildren(); }));

  // The same process object starts and reads again.
  w.process.Start();
  w.process.BeginOutputReadLine();
  EXPECT_NE(w.process.Id(), first);
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 2; }));
  EXPECT_EQ(w.exitedId, w.process.Id());
}

TEST(Process, StartsInTheWorkingDirectory) {
  test::TempDir dir;
  Watched inDir(Helper(), "pwd exit 0", dir.path());
  inDir.StartReading();
  ASSERT_TRUE(inDir.out.WaitForEnd());
  EXPECT_EQ(inDir.out.Lines().front(), std::filesystem::canonical(dir.path()).string());

  Watched here(Helper(), "pwd exit 0", "");
  here.StartReading();
  ASSERT_TRUE(here.out.WaitForEnd());
  EXPECT_EQ(here.out.Lines().front(), std::filesystem::current_path().string());
}

TEST(Process, StartFailuresGoToTheCaller) {
  test::TempDir dir;
  const std::string plainFile = dir.path() + "/not-executable";
  std::ofstream(plainFile) << "data";
  struct Case {
    std::string program, directory;
  } cases[] = {
      {dir.path() + "/missing", ""},
      {Helper(), dir.path() + "/no-such-directory"},
      {plainFile, ""},
  };
  for (const auto& c : cases) {
    Process process;
    process.StartInfo = {c.program, std::nullopt, c.directory};
    EXPECT_THROW(process.Start(), ProcessStartError) << c.program << " in " << c.directory;
    EXPECT_THROW(process.Id(), ProcessError);
  }
}

TEST(Process, TheChildInheritsNoOtherDescriptor) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  Watched w(Helper(), "fds exit 0");
  w.StartReading();
  ASSERT_TRUE(w.out.WaitForEnd());
  ::close(leaked);
  EXPECT_THAT(w.out.Lines(), ElementsAre("", std::nullopt));
}

// A process that ignores SIGPIPE (the service does) and a starting thread that blocks
// signals pass neither on: an ignored disposition and the mask would survive the exec, and an
// encoder must see a broken pipe and every other signal as a program normally does.
TEST(Process, TheChildStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  Watched w(Helper());
  w.StartReading();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  // The sets of /proc/<pid>/status, which the kernel shows in hex, bit n - 1 for signal n.
  std::ifstream status("/proc/" + std::to_string(w.process.Id()) + "/status");
  std::map<std::string, unsigned long long> sets;
  for (std::string name, value; status >> name && std::getline(status >> std::ws, value);)
    if (name == "SigIgn:" || name == "SigBlk:") sets[name] = std::stoull(value, nullptr, 16);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets["SigBlk:"], 0u);
  // Every signal that a program can use; the C library keeps the two below SIGRTMIN for itself
  // (and its spawn leaves them ignored: no program sees them).
  for (int signal = 1; signal <= SIGRTMAX; signal = signal == 31 ? SIGRTMIN : signal + 1)
    EXPECT_EQ(sets["SigIgn:"] >> (signal - 1) & 1, 0u) << "signal " << signal << " is ignored";
}

TEST(Process, ReadingRulesOfBeginAndCancel) {
  Watched w(Helper());
  EXPECT_THROW(w.process.BeginOutputReadLine(), ProcessError);  // nothing started
  w.process.Start();
  EXPECT_THROW(w.process.CancelOutputRead(), ProcessError);  // never begun
  w.process.BeginOutputReadLine();
  EXPECT_THROW(w.process.BeginOutputReadLine(), ProcessError);  // already active
  w.process.CancelOutputRead();
  EXPECT_NO_THROW(w.process.CancelOutputRead());  // stopping twice is harmless
  // A start while the process runs is refused and keeps the run: it is still read and stopped.
  const int running = w.process.Id();
  EXPECT_THROW(w.process.Start(), ProcessError);
  EXPECT_EQ(w.process.Id(), running);
  w.process.Kill(true);
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1; }));
  EXPECT_EQ(w.exitedId, running);
  // Once it has ended, a new start leaves the reading free.
  w.process.Start();
  EXPECT_NE(w.process.Id(), running);
  EXPECT_NO_THROW(w.process.BeginOutputReadLine());
}

TEST(Process, NothingIsDeliveredAfterTheReadingStops) {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  Watched w(Helper(), "flood 200000 exit 0");
  WarmUp();
  w.process.OutputDataReceived = [&](const std::optional<std::string>& line) {
    if (stopped) ++late;
    w.out.Add(line);
  };
  const int fdsBefore = test::SettledFdCount();
  w.StartReading();
  ASSERT_TRUE(w.out.WaitForCount(10));
  w.process.CancelOutputRead();
  stopped = true;
  // The pipe is still drained to its end (its descriptor then closes), but nothing arrives.
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1 && test::CountOpenFds() == fdsBefore; }));
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(w.out.Lines().back().has_value());  // no end-of-stream either
}

TEST(Process, KillsTheWholeTree) {
  // Descendants started by the main thread, and by a second thread that keeps running.
  for (auto [arguments, count] : {std::pair{"fork 3 chain 3", 6u}, std::pair{"threadfork 2 chain 2", 4u}}) {
    SCOPED_TRACE(arguments);
    Watched w(Helper(), arguments);
    w.StartReading();
    ASSERT_TRUE(w.out.WaitForCount(count));
    auto descendants = test::ChildPids(w.out.Lines());
    ASSERT_EQ(descendants.size(), count);
    const int root = w.process.Id();
    w.process.Kill(true);
    EXPECT_TRUE(test::WaitUntil([&] {
      for (int pid : descendants)
        if (!test::ProcessEnded(pid)) return false;
      return test::ProcessEnded(root);
    }));
    ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1; }));
    EXPECT_NO_THROW(w.process.Kill(true));  // an ended tree is no failure
    test::ReapDescendants(descendants);
  }
}

TEST(Process, TheTreeKillSparesTheRestOfAJobThatIsNoDescendant) {
  // A job-control shell runs "cam-encoder-<id>.exe | sleep 1001" as one process group led by
  // the encoder; the sleep is the shell's child, not the encoder's.
  test::TempDir dir;
  const std::string name = "cam-encoder-job" + std::to_string(::getpid());
  Watched shell(Helper(), "job " + test::CopyHelper("child_helper", dir.path(), name + ".exe"));
  shell.StartReading();
  ASSERT_TRUE(shell.out.WaitForCount(2));
  const auto pids = test::ChildPids(shell.out.Lines());
  ASSERT_EQ(pids.size(), 2u);
  const int encoder = pids[0], sleep = pids[1];
  ASSERT_TRUE(test::WaitUntil([&] { return ProcessNameOf(encoder) == name && ProcessNameOf(sleep) == "sleep"; }));

  ProcessHandle::Open(encoder).KillTree();
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(encoder); }));
  EXPECT_FALSE(test::WaitUntil([&] { return test::ProcessEnded(sleep); }, std::chrono::milliseconds(300)));
  EXPECT_NE(test::ProcessState(sleep), 'T');

  shell.process.Kill(true);  // the sleep is the shell's descendant
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(sleep); }));
  ASSERT_TRUE(test::WaitUntil([&] { return shell.exits == 1; }));
  test::ReapDescendants(pids);
}

TEST(Process, AReleasedProcessIsStillReaped) {
  Watched w(Helper());
  w.StartReading();
  const int released = w.process.Id();
  w.process.Close();  // releases the process without stopping it
  EXPECT_FALSE(test::ProcessEnded(released));
  ::kill(released, SIGKILL);
  // Gone from the table means reaped: a child that is not reaped stays as a zombie.
  EXPECT_TRUE(test::WaitUntil([&] { return !test::ProcessState(released); }));
  EXPECT_EQ(w.exits, 0);  // no notice for a released process
}

TEST(Process, NamesAndLookups) {
  test::TempDir dir;
  const std::string name = "cam-encoder-t" + std::to_string(::getpid());
  Watched w(test::CopyHelper("child_helper", dir.path(), name + ".exe"));
  EXPECT_THROW(w.process.ProcessName(), ProcessError);
  w.StartReading();
  const int pid = w.process.Id();
  EXPECT_EQ(w.process.ProcessName(), name);
  EXPECT_EQ(ProcessNameOf(pid), name);

  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(AnyProcessNamed(upper));
  EXPECT_THAT(ProcessIdsNamed(name), ElementsAre(pid));
  EXPECT_FALSE(AnyProcessNamed(name + ".exe"));
  EXPECT_FALSE(AnyProcessNamed(name.substr(0, name.size() - 1)));

  auto handle = ProcessHandle::Open(pid);
  EXPECT_EQ(handle.Name(), name);
  handle.KillTree();
  ASSERT_TRUE(test::WaitUntil([&] { return w.exits == 1; }));
  EXPECT_THROW(w.process.ProcessName(), ProcessError);
  EXPECT_THROW(handle.Name(), ProcessError);
  EXPECT_NO_THROW(handle.KillTree());
  EXPECT_FALSE(AnyProcessNamed(name));
  EXPECT_THROW(ProcessHandle::Open(0), ProcessNotFoundError);
  ASSERT_TRUE(test::WaitUntil([&] { return !test::ProcessState(pid); }));  // reaped
  EXPECT_THROW(ProcessHandle::Open(pid), ProcessNotFoundError);
}

TEST(ProcessNameEquals, IgnoresLetterCase) {
  EXPECT_TRUE(ProcessNameEquals("Cam-Encoder-A1", "cam-encoder-a1"));
  EXPECT_TRUE(ProcessNameEquals("cam-encoder-ÄÖ", "CAM-ENCODER-äö"));
  EXPECT_FALSE(ProcessNameEquals("cam-encoder-1", "cam-encoder-11"));
  EXPECT_FALSE(ProcessNameEquals("cam-encoder-1", "cam-encoder-2"));
}

}  // namespace
}  // namespace norvane::platform

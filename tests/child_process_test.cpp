// test-sanitize: thread
#include "utilities/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_support.hpp"

namespace norvane {
namespace {

using test::LineLog;
using ::testing::ElementsAre;

struct ExitNotice {
  std::string name;
  std::int32_t id;
};

// A wrapper around the child helper with its events collected.
struct Wrapped {
  LineLog out, err;
  std::mutex mutex;
  std::vector<ExitNotice> exits;
  ChildProcess child;  // destroyed first: no event reaches the members above once they are gone

  explicit Wrapped(std::optional<std::string> arguments, std::string name = "cam1",
                   std::string program = test::HelperPath("child_helper"),
                   std::optional<std::string> workingDirectory = std::string())
      : child(std::move(name), std::move(program), std::move(arguments), std::move(workingDirectory)) {
    child.add_onData([this](ChildProcess& sender, const LineEvent& line) {
      EXPECT_EQ(&sender, &child);
      out.Add(line);
    });
    child.add_onError([this](ChildProcess&, const LineEvent& line) { err.Add(line); });
    child.onExit = [this](const std::string& n, std::int32_t id) {
      std::lock_guard lock(mutex);
      exits.push_back({n, id});
    };
  }
  ~Wrapped() { child.Kill(); }
  void Start() {
    child.SystemProcess.Start();
    child.SystemProcess.BeginOutputReadLine();
    child.SystemProcess.BeginErrorReadLine();
  }
  std::size_t ExitCount() {
    std::lock_guard lock(mutex);
    return exits.size();
  }
  bool WaitForExits(std::size_t n) {
    return test::WaitUntil([&] { return ExitCount() >= n; });
  }
};

TEST(ChildProcess, KillOnAWrapperNeverStartedDoesNothing) {
  Wrapped w("exit 0");
  EXPECT_NO_THROW(w.child.Kill());
  EXPECT_EQ(w.child.Id(), 0);
  EXPECT_EQ(w.child.ProcessName(), std::nullopt);
  EXPECT_EQ(w.ExitCount(), 0u);
}

TEST(ChildProcess, ProgressLinesEmptyLinesAndTheEnd) {
  Wrapped w(R"(out "frame=1\rframe=2\rframe=3\r" out "a\n\nb\n" err "warn\r\n" close)");
  w.Start();
  ASSERT_TRUE(w.out.WaitForEnd());
  ASSERT_TRUE(w.err.WaitForEnd());
  EXPECT_THAT(w.out.Lines(), ElementsAre("frame=1", "frame=2", "frame=3", "a", "", "b", std::nullopt));
  EXPECT_THAT(w.err.Lines(), ElementsAre("warn", std::nullopt));
}

TEST(ChildProcess, AnOwnEndGivesOneNoticeAndTheWrapperRunsAgain) {
  test::TempDir dir;
  const std::string go = dir.path() + "/go";
  Wrapped w("out \"first run\\n\" waitfile " + go + " exit 3");
  w.Start();
  const std::int32_t first = w.child.Id();
  EXPECT_GT(first, 0);
  ASSERT_TRUE(w.out.WaitForCount(1));
  std::ofstream(go).close();
  ASSERT_TRUE(w.WaitForExits(1));
  ASSERT_TRUE(test::WaitUntil([] { return !test::HasChildren(); }));
  {
    std::lock_guard lock(w.mutex);
    ASSERT_EQ(w.exits.size(), 1u);
    EXPECT_EQ(w.exits[0].name, "cam1");
    EXPECT_EQ(w.exits[0].id, first);
  }
  EXPECT_EQ(w.child.Id(), first);  // the ended process's id stays readable

  // The second run waits for the file again: lines that are still in the pipe when the exit
  // handling stops the reading are dropped, so the run may end only after its line arrived.
  std::filesystem::remove(go);
  w.Start();  // the exit handling stopped the reading, so it can begin again
  EXPECT_NE(w.child.Id(), first);
  ASSERT_TRUE(test::WaitUntil([&] {
    auto lines = w.out.Lines();
    return std::count(lines.begin(), lines.end(), std::optional<std::string>("first run")) == 2;
  }));
  std::ofstream(go).close();
  ASSERT_TRUE(w.WaitForExits(2));
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.exits[1].id, w.child.Id());
}

TEST(ChildProcess, AfterKillNoLineArrivesAndTheNoticeFollows) {
  std::atomic<bool> killed{false};
  std::atomic<int> late{0};
  Wrapped w("flood 1000000");
  w.child.add_onData([&](ChildProcess&, const LineEvent&) {
    if (killed) ++late;
  });
  w.Start();
  ASSERT_TRUE(w.out.WaitForCount(100));
  const std::int32_t id = w.child.Id();
  w.child.Kill();
  killed = true;
  ASSERT_TRUE(w.WaitForExits(1));
  ASSERT_TRUE(test::WaitUntil([] { return !test::HasChildren(); }));
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(w.out.Lines().back().has_value());  // no end-of-stream event
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.exits[0].id, id);
  EXPECT_EQ(w.exits.size(), 1u);
}

TEST(ChildProcess, KillTakesTheGrandchildren) {
  Wrapped w("fork 2 chain 2");
  w.Start();
  ASSERT_TRUE(w.out.WaitForCount(4));
  auto pids = test::ChildPids(w.out.Lines());
  pids.push_back(w.child.Id());
  w.child.Kill();
  EXPECT_TRUE(test::WaitUntil([&] {
    return std::all_of(pids.begin(), pids.end(), [](int pid) { return test::ProcessEnded(pid); });
  }));
  EXPECT_TRUE(w.WaitForExits(1));
  test::ReapDescendants(pids);
}

TEST(ChildProcess, AnOwnEndKillsWhatIsLeftOfTheTree) {
  test::TempDir dir;
  const std::string go = dir.path() + "/go";
  Wrapped w("fork 2 waitfile " + go + " exit 0");
  w.Start();
  ASSERT_TRUE(w.out.WaitForCount(2));
  auto orphans = test::ChildPids(w.out.Lines());
  std::ofstream(go).close();
  ASSERT_TRUE(w.WaitForExits(1));
  EXPECT_TRUE(test::WaitUntil([&] {
    return std::all_of(orphans.begin(), orphans.end(), [](int pid) { return test::ProcessEnded(pid); });
  }));
  test::ReapDescendants(orphans);
}

// Resident memory of this process, in bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(ChildProcess, OutputWithoutLineEndsKeepsMemoryBounded) {
  // A line longer than the bound is cut and the rest of it dropped, so a child that writes
  // bytes without a line end gives one cut line; once the reading stops, bytes are dropped
  // unread.
  Wrapped w("/dev/zero", "zeros", "/bin/cat");
  {
    Wrapped warm("exit 0");  // the reactor and its threads exist before the first measure
    warm.Start();
    ASSERT_TRUE(warm.WaitForExits(1));
  }
  const long before = ResidentBytes();
  w.Start();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long running = ResidentBytes();
  w.child.Kill();
  ASSERT_TRUE(w.WaitForExits(1));
  const long after = ResidentBytes();
  constexpr long kSlack = 8 << 20;
  EXPECT_LT(running - before, kSlack) << "while it runs";
  EXPECT_LT(after - before, kSlack) << "after the kill";
  const auto lines = w.out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(64 * 1024, '\0'));  // the bound of a line
}

TEST(ChildProcess, ABlockingOutputHandlerHoldsUpNoErrorLineAndNoExit) {
  // One child's output-line handler blocks (at most 3 s). Its child then ends, and its exit
  // handling stops the reading while that handler is still under way; meanwhile another
  // child's error lines and exit must come: they have threads of their own.
  test::TempDir dir;
  const std::string go = dir.path() + "/go";
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false, returned = false;
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  struct Releaser {
    std::function<void()> release;
    ~Releaser() { release(); }
  };

  Wrapped slow("out \"first\\n\" waitfile " + go + " exit 0", "slow");
  Releaser releaser{release};  // destroyed before the wrappers, which wait for their handlers
  slow.child.add_onData([&](ChildProcess&, const LineEvent& line) {
    if (line != "first") return;
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(3), [&] { return released; });
    returned = true;
  });
  slow.Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::ofstream(go).close();
  ASSERT_TRUE(slow.WaitForExits(1));  // its exit handling has begun

  // The second child ends only once its lines have come: the exit handling drops what is
  // still in the pipe.
  const std::string fastGo = dir.path() + "/fast-go";
  Wrapped fast("err \"a\\nb\\n\" waitfile " + fastGo + " exit 0", "fast");
  fast.Start();
  ASSERT_TRUE(fast.err.WaitForCount(2));
  std::ofstream(fastGo).close();
  ASSERT_TRUE(fast.WaitForExits(1));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(returned) << "the other child's exit came only after the blocked handler returned";
  }
  const auto lines = fast.err.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  release();
}

TEST(ChildProcess, WorkingDirectoryDefaultsToTheProgramsDirectory) {
  test::TempDir dir;
  const std::string program = test::CopyHelper("child_helper", dir.path(), "cam-encoder-wd.exe");
  Wrapped byDefault("pwd close", "wd", program, std::nullopt);
  byDefault.Start();
  ASSERT_TRUE(byDefault.out.WaitForEnd());
  EXPECT_EQ(byDefault.out.Lines().front(), std::filesystem::canonical(dir.path()).string());

  Wrapped empty("pwd close", "wd", program, std::string());
  empty.Start();
  ASSERT_TRUE(empty.out.WaitForEnd());
  EXPECT_EQ(empty.out.Lines().front(), std::filesystem::current_path().string());
}

TEST(ChildProcess, AStartWhileTheProcessRunsIsRefusedAndTheProcessStaysInHand) {
  Wrapped w("out ready\\n");  // then sleeps until it is killed
  w.Start();
  ASSERT_TRUE(w.out.WaitForCount(1));
  const std::int32_t first = w.child.Id();
  EXPECT_THROW(w.child.SystemProcess.Start(), platform::ProcessError);
  EXPECT_EQ(w.child.Id(), first);
  EXPECT_FALSE(test::ProcessEnded(first));
  // The wrapper still reaches it: its kill ends it and its exit notice comes.
  w.child.Kill();
  ASSERT_TRUE(w.WaitForExits(1));
  EXPECT_TRUE(test::ProcessEnded(first));
  {
    std::lock_guard lock(w.mutex);
    EXPECT_EQ(w.exits[0].id, first);
  }
  w.Start();  // the ended process is no hindrance
  EXPECT_NE(w.child.Id(), first);
  w.child.Kill();
  EXPECT_TRUE(w.WaitForExits(2));
}

TEST(ChildProcess, AFailedStartLeavesTheWrapperStartable) {
  test::TempDir dir;
  const std::string program = dir.path() + "/cam-encoder-late.exe";
  Wrapped w("out \"up\\n\" close", "late", program);
  EXPECT_THROW(w.child.SystemProcess.Start(), platform::ProcessStartError);
  EXPECT_EQ(w.child.Id(), 0);
  EXPECT_NO_THROW(w.child.Kill());
  test::CopyHelper("child_helper", dir.path(), "cam-encoder-late.exe");
  w.Start();
  ASSERT_TRUE(w.out.WaitForEnd());
  EXPECT_EQ(w.out.Lines().front(), "up");
}

TEST(ChildProcess, HandlersRunInOrderAndConcurrentAddsAreKept) {
  Event<int&> event;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) event.Add([](int& calls) { ++calls; });
    });
  for (auto& t : threads) t.join();
  int calls = 0;
  event.Raise(calls);
  EXPECT_EQ(calls, 800);

  Event<std::vector<int>&> ordered;
  for (int i = 0; i < 5; ++i) ordered.Add([i](std::vector<int>& seen) { seen.push_back(i); });
  ordered.Add([](std::vector<int>&) { throw std::runtime_error("a failing handler"); });
  ordered.Add([](std::vector<int>& seen) { seen.push_back(5); });
  std::vector<int> seen;
  ordered.Raise(seen);
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(ChildProcess, AThousandStartKillCyclesLeaveNothingBehind) {
  // Warm up: the reactor's threads and descriptors exist from the first start on.
  {
    Wrapped warm("exit 0");
    warm.Start();
    ASSERT_TRUE(warm.WaitForExits(1));
  }
  ASSERT_TRUE(test::WaitUntil([] { return !test::HasChildren(); }));
  const int fds = test::SettledFdCount();
  const int threads = test::CountThreads();

  std::atomic<int> notices{0};
  ChildProcess child("cycles", test::HelperPath("child_helper"), "out \"running\\n\"", std::string());
  child.onExit = [&](const std::string&, std::int32_t) { ++notices; };
  for (int i = 0; i < 1000; ++i) {
    child.SystemProcess.Start();
    child.SystemProcess.BeginOutputReadLine();
    child.SystemProcess.BeginErrorReadLine();
    child.Kill();
  }
  EXPECT_TRUE(test::WaitUntil([] { return !test::HasChildren(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(test::WaitUntil([&] { return test::CountOpenFds() == fds; }));
  EXPECT_EQ(test::CountOpenFds(), fds);
  EXPECT_EQ(test::CountThreads(), threads);
  EXPECT_GT(notices, 0);
}

}  // namespace
}  // namespace norvane

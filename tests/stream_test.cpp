// test-sanitize: thread
#include "supervisor/stream.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_support.hpp"

namespace norvane {
namespace {

// A stream whose id is unique to this test process, so that parallel test runs never see each
// other's encoders.
std::unique_ptr<Stream> MakeStream(const std::string& suffix) {
  // The id decides ExecutableProcessName, which the tests give the helper copy so that
  // ProcessExists and Kill find it by that name.
  return std::make_unique<Stream>("t" + std::to_string(::getpid()) + suffix, "rtsp://source", "rtmp://target",
                                  "/tmp", CamAdditionalDetails{"Centre", "uid-1"},
                                  CamLocalAddress{"10.0.0.5", 554});
}

// Runs the child helper under a given file name with the given commands, read by a wrapper.
struct Encoder {
  test::TempDir dir;
  test::LineLog out;
  std::atomic<int> exits{0};
  ChildProcess child;

  // The helper is copied into dir under fileName, so the running process carries that name;
  // commands are the helper's input and decide what it does.
  Encoder(const std::string& fileName, std::optional<std::string> commands)
      : child("encoder", test::CopyHelper("child_helper", dir.path(), fileName), std::move(commands),
              std::nullopt) {
    // The line and exit handlers are attached before Start, so no output line or exit notice can
    // arrive unhandled; exits counts the exit notices.
    child.add_onData([this](ChildProcess&, const LineEvent& line) { out.Add(line); });
    child.onExit = [this](const std::string&, std::int32_t) { ++exits; };
    child.SystemProcess.Start();
    child.SystemProcess.BeginOutputReadLine();
    child.SystemProcess.BeginErrorReadLine();
  }
  // Killing at destruction stops a helper that is still running when a test ends early.
  ~Encoder() { child.Kill(); }
  int Id() const { return child.Id(); }
};

// The id of a process that has ended and been reaped.
int EndedProcessId() {
  // The child exits at once and is reaped here, so the returned id names no live process.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Stream, IsMadeWithItsStartingState) {
  Stream stream("7", std::nullopt, "out", "/srv/7", {}, {"192.168.1.7"});
  // The executable name is "cam-encoder-" followed by the stream id.
  EXPECT_EQ(stream.ExecutableProcessName(), "cam-encoder-7");
  // Only an address is given, and the port still reads 554.
  EXPECT_EQ(stream.LocalAddress.Port, 554);
  EXPECT_EQ(stream.ProcessId, 0);
  EXPECT_EQ(stream.FreezeCount, 0);
  EXPECT_FALSE(stream.TimeOff);
  EXPECT_FALSE(stream.Cooling);
  EXPECT_EQ(stream.LastMessage.Load(), std::nullopt);
  EXPECT_EQ(stream.Process(), nullptr);
  stream.SetProcess(std::make_unique<ChildProcess>("7", "/bin/true", std::nullopt, std::nullopt));
  EXPECT_EQ(stream.Process()->Name, "7");
  // A stream takes one process; a second SetProcess throws.
  EXPECT_THROW(stream.SetProcess(std::make_unique<ChildProcess>("7", "/bin/true", std::nullopt, std::nullopt)),
               std::logic_error);
}

TEST(Stream, ProcessExistsIgnoresLetterCase) {
  auto stream = MakeStream("ab");
  EXPECT_FALSE(stream->ProcessExists());
  std::string upper = stream->ExecutableProcessName();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uppercase letters and an ".exe" ending on the file name still count as the stream's encoder.
  Encoder encoder(upper + ".exe", std::nullopt);
  EXPECT_TRUE(stream->ProcessExists());
  EXPECT_FALSE(MakeStream("a")->ProcessExists());  // a prefix of the name is another name
  encoder.child.Kill();
  // The exit is seen asynchronously, so the test polls instead of checking once.
  EXPECT_TRUE(test::WaitUntil([&] { return !stream->ProcessExists(); }));
}

TEST(Stream, KillWithoutARecordedIdOnlyResetsTheCount) {
  auto stream = MakeStream("none");
  Encoder encoder(stream->ExecutableProcessName() + ".exe", std::nullopt);
  stream->FreezeCount = 5;
  // With ProcessId 0, Kill does not search by name: the matching helper keeps running and only
  // FreezeCount goes back to zero.
  stream->Kill();
  EXPECT_EQ(stream->FreezeCount, 0);
  EXPECT_EQ(stream->ProcessId, 0);
  EXPECT_TRUE(stream->ProcessExists());
}

TEST(Stream, KillLeavesAProcessOfAnotherNameAlone) {
  auto stream = MakeStream("other");
  Encoder other("cam-encoder-someone-else.exe", std::nullopt);
  stream->ProcessId = other.Id();
  stream->FreezeCount = 3;
  // Kill checks the name behind the recorded id; on a mismatch it leaves the process alone but
  // still clears the id and the count.
  stream->Kill();
  EXPECT_FALSE(test::ProcessEnded(other.Id()));
  EXPECT_EQ(stream->ProcessId, 0);
  EXPECT_EQ(stream->FreezeCount, 0);
}

TEST(Stream, KillTakesTheEncoderWithItsDescendants) {
  auto stream = MakeStream("tree");
  Encoder encoder(stream->ExecutableProcessName() + ".exe", "fork 2 chain 2");
  // Waits for four lines, from which ChildPids takes the ids of the descendants.
  ASSERT_TRUE(encoder.out.WaitForCount(4));
  auto pids = test::ChildPids(encoder.out.Lines());
  pids.push_back(encoder.Id());
  stream->ProcessId = encoder.Id();
  stream->Kill();
  EXPECT_EQ(stream->ProcessId, 0);
  EXPECT_TRUE(test::WaitUntil([&] {
    return std::all_of(pids.begin(), pids.end(), [](int pid) { return test::ProcessEnded(pid); });
  }));
  // The helper's exit notice arrives exactly once after the tree is killed.
  EXPECT_TRUE(test::WaitUntil([&] { return encoder.exits == 1; }));
  test::ReapDescendants(pids);
}

TEST(Stream, KillOfAnIdWithoutProcessKeepsTheId) {
  auto stream = MakeStream("gone");
  const int ended = EndedProcessId();
  stream->ProcessId = ended;
  stream->FreezeCount = 2;
  // No process has the id, so Kill keeps ProcessId as it was but still resets FreezeCount.
  stream->Kill();
  EXPECT_EQ(stream->ProcessId, ended);
  EXPECT_EQ(stream->FreezeCount, 0);
}

TEST(Stream, AnIdRecordedDuringAKillSurvivesIt) {
  // The kill stops the tree before it kills it; the test records a newer id once it sees the
  // encoder stopped, that is after the kill has read the old id and before it clears it.
  auto stream = MakeStream("race");
  Encoder encoder(stream->ExecutableProcessName() + ".exe", "fork 150");
  ASSERT_TRUE(encoder.out.WaitForCount(150));
  const int old = encoder.Id();
  const int newer = old + 1000000;  // a value no process has
  stream->ProcessId = old;
  std::thread recorder([&] {
    // Waits until the encoder leaves the sleeping state 'S'; a missing state counts as 'T', so the
    // wait also ends if the process is gone.
    test::WaitUntil([&] { return test::ProcessState(old).value_or('T') != 'S'; });
    stream->ProcessId = newer;
  });
  stream->Kill();
  recorder.join();
  // Kill clears the id only if it still holds the value it read, so the newer id set mid-kill
  // stays.
  EXPECT_EQ(stream->ProcessId, newer);
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(old); }));
  test::ReapDescendants(test::ChildPids(encoder.out.Lines()));
}

TEST(Stream, ProcessExitedClearsOnlyTheRecordedId) {
  struct Case {
    std::int32_t recorded, exited, after;
  } cases[] = {{42, 42, 0}, {42, 41, 42}, {42, 0, 42}, {0, 0, 0}, {0, 42, 0}};
  for (const auto& c : cases) {
    auto stream = MakeStream("exit");
    stream->ProcessId = c.recorded;
    stream->ProcessExited(c.exited);
    EXPECT_EQ(stream->ProcessId, c.after) << c.recorded << " / " << c.exited;
  }
}

TEST(Stream, AnEncoderEndingByItselfClearsItsIdThroughTheNotice) {
  auto stream = MakeStream("self");
  test::TempDir dir;
  auto child = std::make_unique<ChildProcess>(
      stream->Id, test::CopyHelper("child_helper", dir.path(), stream->ExecutableProcessName() + ".exe"),
      "exit 0", std::nullopt);
  Stream* s = stream.get();
  // The exit notice carries the child's id, which ProcessExited clears only when it is the
  // recorded one.
  child->onExit = [s](const std::string&, std::int32_t id) { s->ProcessExited(id); };
  stream->SetProcess(std::move(child));
  stream->Process()->SystemProcess.Start();
  stream->ProcessId = stream->Process()->Id();
  stream->Process()->SystemProcess.BeginOutputReadLine();
  stream->Process()->SystemProcess.BeginErrorReadLine();
  EXPECT_TRUE(test::WaitUntil([&] { return stream->ProcessId == 0; }));
}

TEST(Stream, SharedFieldsUnderConcurrentUse) {
  // Overlapping kills of one stream, line writers and readers: run under ThreadSanitizer.
  auto stream = MakeStream("conc");
  Encoder encoder(stream->ExecutableProcessName() + ".exe", "fork 3");
  ASSERT_TRUE(encoder.out.WaitForCount(3));
  stream->ProcessId = encoder.Id();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Every third value (i divisible by 3) stores nullopt, the others a "frame=" text, so readers
    // see both states.
    for (int i = 0; !done; ++i) stream->LastMessage.Store(i % 3 ? std::optional<std::string>("frame=" + std::to_string(i)) : std::nullopt);
  });
  std::thread reader([&] {
    while (!done) {
      auto text = stream->LastMessage.Load();
      // Any text read must be whole, starting with "frame=", so a Load never yields a mix of two
      // stores.
      if (text) EXPECT_EQ(text->rfind("frame=", 0), 0u);
      (void)stream->ProcessExists();
    }
  });
  std::vector<std::thread> killers;
  // Four overlapping kills of one stream must together leave id and count at zero and end the
  // encoder exactly once.
  for (int i = 0; i < 4; ++i) killers.emplace_back([&] { stream->Kill(); });
  for (auto& k : killers) k.join();
  // done is set only after the kills, so the writer and reader overlap every kill.
  done = true;
  writer.join();
  reader.join();
  EXPECT_EQ(stream->ProcessId, 0);
  EXPECT_EQ(stream->FreezeCount, 0);
  EXPECT_TRUE(test::WaitUntil([&] { return encoder.exits == 1; }));
  test::ReapDescendants(test::ChildPids(encoder.out.Lines()));
}

}  // namespace
}  // namespace norvane

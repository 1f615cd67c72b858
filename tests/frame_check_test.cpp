// test-label: integration
// test-sanitize: thread
// ProcessWatcher::FrameCheck driven check by check on streams whose encoders print changing or
// frozen lines, with a scripted media-server API on 127.0.0.1.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "platform/http_client.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_watcher.hpp"
#include "supervisor/stream.hpp"
#include "support/console_capture.hpp"
#include "support/coroutine_runner.hpp"
#include "support/encoder_stream.hpp"
#include "support/http_fixture.hpp"

namespace norvane {
namespace {

// An entry of PreviousMessages as Find gives it.
std::optional<std::optional<std::string>> Entry(std::optional<std::string> line) { return line; }

using test::EncoderStream;
using test::HttpFixture;
using test::RecordedRequest;
using test::UniqueCameraId;
using Lines = std::vector<std::string>;

// Options for the test encoder: the tests treat kFrozen as one whose line stops changing and
// kChanging as one that keeps printing new lines.
constexpr const char* kFrozen = "--interval 20 --freeze-after 1";
constexpr const char* kChanging = "--interval 20";

// Freeze carries the count before the check raises it: the second identical line logs Freeze(0)
// and leaves FreezeCount at 1.
std::string Freeze(int count) { return "[" + std::to_string(count) + "] Frame Freeze Detected"; }
std::string KillLine(int count, int pid) {
  return std::to_string(count) + " Killing Process " + std::to_string(pid) + " due to Frame Freeze";
}
// Logged in client mode when the media server answers 404 for the stream's path.
const std::string kNoPath = "Stream Path Doesn't Exists";

class FrameCheckTest : public ::testing::Test {
 protected:
  // The fake media server reads present_ at each request, so a test can make the path exist or
  // vanish between checks.
  FrameCheckTest()
      : media_([this](const RecordedRequest&) {
          return present_ ? HttpFixture::Json(R"({"source":{"type":"rtspSession","id":"x"}})")
                          : HttpFixture::Answer(404, R"({"error":"path not found"})");
        }) {}

  // Server mode by default, records sent to a loopback port, a 5-second HTTP limit, and a 5 ms
  // watcher pause so that a dozen checks take little time; TearDown undoes each of these.
  void SetUp() override {
    Logger::ResetForTesting();
    Vars::Mode = ExecuteMode::Server;
    Vars::CenterId = "centre";
    // Records go to a loopback port where nobody listens.
    Vars::Installation.client.gelfHost.value = "127.0.0.1";
    Vars::Installation.server.gelfHost.value = "127.0.0.1";
    Vars::Installation.mediaServer.user.value = "watcher";
    Vars::Installation.mediaServer.password.value = "media-pass";
    Vars::StreamingServer = streaming_server{"media-1", media_.BaseUrl()};
    platform::HttpOptions options;
    options.timeLimit = std::chrono::seconds(5);
    platform::SetDefaultHttpOptions(options);
    ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(1000));
    platform::SetDefaultHttpOptions({});
    Logger::ResetForTesting();
    Vars::StreamingServer.reset();
    Vars::Mode = ExecuteMode::Client;
    Vars::Installation.client.gelfHost.value.reset();
    Vars::Installation.server.gelfHost.value.reset();
    Vars::Installation.mediaServer.user.value.reset();
    Vars::Installation.mediaServer.password.value.reset();
  }

  // One frame check; gives the lines it logged after the stream's latest line, which it checks.
  Lines Check(Stream& stream) {
    console_.Clear();
    const auto line = stream.LastMessage.Load();
    // FrameCheck runs to completion here; the console lines tagged with the stream's id are what
    // it logged.
    test::RunCoroutine([&](auto) { return ProcessWatcher::FrameCheck(stream); });
    auto messages = console_.Messages(stream.Id);
    EXPECT_FALSE(messages.empty());
    if (messages.empty()) return {};
    // A live encoder may print during the check, so the first line is compared only when
    // LastMessage did not change meanwhile.
    if (stream.LastMessage.Load() == line) {
      EXPECT_EQ(messages.front(), line.value_or("")) << "the latest line comes first";
    }
    return Lines(messages.begin() + 1, messages.end());
  }
  // Waits until the encoder has printed a line other than the one recorded at its last check.
  static void WaitForChange(const EncoderStream& encoder) {
    // Find gives an outer empty value when the stream was never recorded, which is waited on like
    // an absent line.
    auto recorded = ProcessWatcher::PreviousMessages.Find(encoder->Id);
    ASSERT_TRUE(encoder.WaitForLineOtherThan(recorded ? *recorded : std::nullopt));
  }

  test::ConsoleCapture console_;
  std::atomic<bool> present_{true};
  HttpFixture media_;
};

// Check 1 records the line, checks 2 to 11 raise the count to 10, and check 12 logs Freeze(10) and
// the kill, ends the process and clears FreezeCount and ProcessId.
TEST_F(FrameCheckTest, AFrozenEncoderIsKilledAtItsTwelfthCheck) {
  EncoderStream encoder(UniqueCameraId("frozen"), kFrozen);
  const int pid = encoder.Start();
  ASSERT_TRUE(encoder.WaitForLineOtherThan(std::nullopt));

  EXPECT_EQ(Check(*encoder), Lines{});
  EXPECT_EQ(encoder->FreezeCount, 0);
  for (int check = 2; check <= 11; ++check) {
    EXPECT_EQ(Check(*encoder), Lines{Freeze(check - 2)}) << check;
    EXPECT_EQ(encoder->FreezeCount, check - 1);
  }
  // After eleven checks the count is 10 and the encoder still runs.
  EXPECT_FALSE(test::ProcessEnded(pid));
  EXPECT_EQ(Check(*encoder), (Lines{Freeze(10), KillLine(11, pid)}));
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(pid); }));
  EXPECT_EQ(encoder->FreezeCount, 0);
  EXPECT_EQ(encoder->ProcessId, 0);
  EXPECT_TRUE(media_.Requests().empty()) << "server mode asks no media server";
}

// A missing path counts as one freeze even on a new line, so the count runs one ahead and the kill
// comes at check 11, after one path request per check.
TEST_F(FrameCheckTest, ClientModeAFrozenEncoderWithoutPathIsKilledOneCheckEarlier) {
  Vars::Mode = ExecuteMode::Client;
  present_ = false;
  EncoderStream encoder(UniqueCameraId("nopath"), kFrozen);
  const int pid = encoder.Start();
  ASSERT_TRUE(encoder.WaitForLineOtherThan(std::nullopt));

  EXPECT_EQ(Check(*encoder), Lines{kNoPath});
  EXPECT_EQ(encoder->FreezeCount, 1);
  for (int check = 2; check <= 10; ++check) EXPECT_EQ(Check(*encoder), (Lines{Freeze(check - 1), kNoPath})) << check;
  EXPECT_FALSE(test::ProcessEnded(pid));
  EXPECT_EQ(Check(*encoder), (Lines{Freeze(10), kNoPath, KillLine(11, pid)}));
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(pid); }));
  EXPECT_EQ(encoder->FreezeCount, 0);

  const auto requests = media_.Requests();
  // Eleven checks, eleven path requests, the first naming the stream as cam- followed by its id.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[0].target, "/paths/get/cam-" + encoder->Id);
}

// A changing line resets the count at each check and the missing path brings it back to 1, so it
// never grows; with the path present it stays 0.
TEST_F(FrameCheckTest, AnEncoderWhoseLinesChangeIsNeverKilled) {
  Vars::Mode = ExecuteMode::Client;
  EncoderStream encoder(UniqueCameraId("changing"), kChanging);
  const int pid = encoder.Start();
  ASSERT_TRUE(encoder.WaitForLineOtherThan(std::nullopt));

  // The path absent at every check: the count never gets past 1.
  present_ = false;
  for (int check = 1; check <= 14; ++check) {
    WaitForChange(encoder);
    EXPECT_EQ(Check(*encoder), Lines{kNoPath}) << check;
    EXPECT_EQ(encoder->FreezeCount, 1) << check;
  }
  present_ = true;
  WaitForChange(encoder);
  EXPECT_EQ(Check(*encoder), Lines{"[Stream] x"});
  EXPECT_EQ(encoder->FreezeCount, 0);
  EXPECT_FALSE(test::ProcessEnded(pid));
  // The same encoder runs throughout: ProcessId still holds its pid.
  EXPECT_EQ(encoder->ProcessId, pid);
}

TEST_F(FrameCheckTest, ARepeatCountsUntilTheLineChanges) {
  // Lines set by hand: the comparison is exact, and two absent lines are equal.
  Stream stream(UniqueCameraId("repeat"), std::nullopt, std::nullopt, "/tmp", {}, {});
  struct Step {
    std::optional<std::string> line;
    Lines logged;
    int count;
  };
  // A change of case restarts the count, two absent lines count as a repeat, and an empty line
  // differs from an absent one.
  const Step steps[] = {
      {"frame=1", {}, 0},
      {"frame=1", {Freeze(0)}, 1},
      {"frame=1", {Freeze(1)}, 2},
      {"Frame=1", {}, 0},
      {"Frame=1", {Freeze(0)}, 1},
      {std::nullopt, {}, 0},
      {std::nullopt, {Freeze(0)}, 1},
      {std::nullopt, {Freeze(1)}, 2},
      {"", {}, 0},
      {"", {Freeze(0)}, 1},
  };
  int n = 0;
  for (const auto& step : steps) {
    stream.LastMessage.Store(step.line);
    EXPECT_EQ(Check(stream), step.logged) << n;
    EXPECT_EQ(stream.FreezeCount, step.count) << n;
    // PreviousMessages holds the line each check saw, absent lines included.
    EXPECT_EQ(ProcessWatcher::PreviousMessages.Find(stream.Id), Entry(step.line)) << n;
    ++n;
  }
}

TEST_F(FrameCheckTest, AKillWithoutARecordedIdKillsNothingAndResetsTheCount) {
  // An encoder of the stream's name runs, but its id was never recorded.
  EncoderStream encoder(UniqueCameraId("noid"), kFrozen);
  const int pid = encoder.Start();
  // With ProcessId 0 the kill line names pid 0 and the running encoder survives.
  encoder->ProcessId = 0;
  ASSERT_TRUE(encoder.WaitForLineOtherThan(std::nullopt));
  // Check 1 records the line and the other ten raise the count to 10.
  for (int check = 1; check <= 11; ++check) Check(*encoder);
  EXPECT_EQ(encoder->FreezeCount, 10);
  EXPECT_EQ(Check(*encoder), (Lines{Freeze(10), KillLine(11, 0)}));
  EXPECT_EQ(encoder->FreezeCount, 0);
  EXPECT_FALSE(test::ProcessEnded(pid));
  // The recorded line stays: the next check counts on from 0.
  EXPECT_EQ(Check(*encoder), Lines{Freeze(0)});
}

TEST_F(FrameCheckTest, TimeOffAndCoolingStreamsOnlyLogTheirLineAndResetTheCount) {
  Vars::Mode = ExecuteMode::Client;
  present_ = false;
  Stream stream(UniqueCameraId("off"), std::nullopt, std::nullopt, "/tmp", {}, {});
  stream.LastMessage.Store("frame=1");
  EXPECT_EQ(Check(stream), Lines{kNoPath});
  ASSERT_EQ(media_.Requests().size(), 1u);

  // While TimeOff or Cooling is set a check logs only the line, drops the count from 7 to 0, and
  // neither records frame=2 nor asks for the path.
  for (auto* flag : {&stream.TimeOff, &stream.Cooling}) {
    *flag = true;
    stream.FreezeCount = 7;
    stream.LastMessage.Store("frame=2");
    EXPECT_EQ(Check(stream), Lines{});
    EXPECT_EQ(stream.FreezeCount, 0);
    EXPECT_EQ(ProcessWatcher::PreviousMessages.Find(stream.Id), Entry("frame=1"));
    *flag = false;
  }
  EXPECT_EQ(media_.Requests().size(), 1u) << "no path request while time-off or cooling";
}

}  // namespace
}  // namespace norvane

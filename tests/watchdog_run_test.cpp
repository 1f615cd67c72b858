// test-label: integration
// The watchdog beside the schedule cycle inside the test process: a Worker loaded from the TDS
// server fixture in client mode, the time service and the media-server API on HTTP fixtures,
// the fake encoder as every camera's encoder, and a GELF receiver where the records go.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "platform/clock.hpp"
#include "platform/culture.hpp"
#include "platform/process.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_watcher.hpp"
#include "supervisor/worker.hpp"
#include "support/client_run.hpp"
#include "support/console_capture.hpp"
#include "support/database_settings.hpp"
#include "support/encoder_stream.hpp"
#include "support/gelf_receiver.hpp"
#include "support/http_fixture.hpp"
#include "support/process_support.hpp"
#include "support/tds_fixture.hpp"

namespace norvane {
namespace {

namespace asio = boost::asio;
using platform::DateTime;
using test::HttpFixture;
using test::WaitUntil;

const std::string kPid = std::to_string(getpid());
const std::string kCentre = "watch-centre-" + kPid;

// A camera id unique to this test process.
std::string Cam(const std::string& name) { return "w" + kPid + "-" + name; }

std::string SqlText(const std::string& value) {
  std::string quoted = "N'";
  for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

struct Camera {
  std::string name;
  std::string code = "cam-code-1";
};

// Cameras that run all day (no holidays) under the given encoder template.
std::string Script(const std::vector<Camera>& cameras, const std::string& clientTemplate, const std::string& apiurl) {
  std::string script =
      "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));\n"
      "insert into dbo.app_config values (N'norvane', N'ffmpeg.client', " + SqlText(clientTemplate) + ");\n"
      "create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(100), stream_server nvarchar(50));\n"
      "insert into dbo.[training-centers] values (1, " + SqlText(kCentre) + ", N'Test Centre', N'media');\n"
      "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));\n"
      "insert into streaming_servers values (N'media', " + SqlText(apiurl) + ");\n"
      "create table dbo.cameras (id nvarchar(100), training_center_id int, start_time nvarchar(8), end_time nvarchar(8),\n"
      "  holidays nvarchar(100), enabled bit, force_start bit, code nvarchar(100), lanip nvarchar(50), publishurl nvarchar(200));\n";
  for (const auto& c : cameras)
    script += "insert into dbo.cameras values (" + SqlText(Cam(c.name)) + ", 1, N'00:30', N'23:30', NULL, 1, 0, " +
              SqlText(c.code) + ", N'127.0.0.1', N'rtmp://127.0.0.1:9/" + c.name + "');\n";
  return script;
}

// "yyyy-MM-ddTHH:mm:ss.fffffff" of today's local date at the given ticks of the day.
std::string TodayAt(int hour, int minute, int second) {
  const DateTime t = DateTime::Now().Date().AddTicks(hour * DateTime::TicksPerHour + minute * DateTime::TicksPerMinute +
                                                     second * DateTime::TicksPerSecond);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.0000000", t.Year(), t.Month(), t.Day(), t.Hour(),
                t.Minute(), t.Second());
  return text;
}

class WatchdogRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::ResetForTesting();
    ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(5));
  }

  void TearDown() override {
    // Every encoder ends, and its exit notice has come, before the streams and the Worker go.
    for (const auto& stream : Vars::Streams) {
      EXPECT_TRUE(test::EndEncodersOf(*stream));
      std::error_code ignored;
      std::filesystem::remove(BaseDirectory() + "/" + stream->ExecutableProcessName() + ".exe", ignored);
    }
    Vars::Streams.clear();
    worker_.reset();
    Logger::ResetForTesting();
    ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(1000));
    Vars::StreamingServer.reset();
    Vars::Installation.client.timeServiceUrl.value.reset();
    Vars::Installation.client.gelfHost.value.reset();
    Vars::Installation.mediaServer.user.value.reset();
    Vars::Installation.mediaServer.password.value.reset();
  }

  static std::string BaseDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

  // The database with these cameras, the time service, the media server, and the Worker and
  // the watchdog made from them as the start-up makes them.
  void StartRun(const std::vector<Camera>& cameras, const std::string& clientTemplate,
                const std::string& gelfHost = "127.0.0.1") {
    timeService_ = std::make_unique<HttpFixture>([this](const test::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return HttpFixture::Json("{\"datetime\":\"" + time_ + "\"}");
    });
    media_ = std::make_unique<HttpFixture>(
        [](const test::RecordedRequest&) { return HttpFixture::Json(R"({"source":{"type":"rtmpConn","id":"s1"}})"); });
    database_.Start(Script(cameras, clientTemplate, media_->BaseUrl()), {.user = "norvane", .password = "secret"});
    test::SetClientRunArguments(kCentre);
    Vars::Installation.client.database = test::DatabaseSettingsFor(database_, "norvane", "secret");
    Vars::Installation.client.timeServiceUrl.value = timeService_->BaseUrl();
    Vars::Installation.client.gelfHost.value = gelfHost;
    Vars::Installation.mediaServer.user.value = "watcher";
    Vars::Installation.mediaServer.password.value = "media-pass";
    worker_ = std::make_unique<Worker>();
    watcher_ = std::make_unique<ProcessWatcher>();
  }

  void SetTime(const std::string& datetime) {
    std::lock_guard lock(mutex_);
    time_ = datetime;
  }

  // One schedule cycle, until every operation it started has ended.
  void ScheduleCycle() {
    asio::io_context io;
    asio::co_spawn(io, worker_->CheckStream(), asio::detached);
    io.run();
  }
  // One watchdog cycle, until every operation it started has ended.
  void WatchdogCycle() {
    asio::io_context io;
    asio::co_spawn(io, watcher_->CheckStream(), asio::detached);
    io.run();
  }

  Stream& StreamOf(const std::string& name) const {
    for (const auto& stream : Vars::Streams)
      if (stream->Id == Cam(name)) return *stream;
    throw std::runtime_error("no stream " + name);
  }

  test::ConsoleCapture console_;
  test::TdsServerFixture database_;
  std::unique_ptr<HttpFixture> timeService_;
  std::unique_ptr<HttpFixture> media_;
  std::mutex mutex_;
  std::string time_ = TodayAt(12, 30, 0);
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<ProcessWatcher> watcher_;
};

TEST_F(WatchdogRunTest, CoolingKillsEveryRestartOfTheScheduleCycleUntilTheWindowEnds) {
  StartRun({{"cool"}}, "-i {source} --interval 100 {target}");
  Stream& stream = StreamOf("cool");
  SetTime(TodayAt(1, 0, 10));
  std::vector<int> killed;
  for (int round = 0; round < 2; ++round) {
    ScheduleCycle();
    const int pid = stream.ProcessId;
    ASSERT_NE(pid, 0) << round;
    ASSERT_TRUE(std::find(killed.begin(), killed.end(), pid) == killed.end()) << "a new encoder each time";
    WatchdogCycle();
    EXPECT_TRUE(stream.Cooling);
    EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(pid); })) << round;
    EXPECT_EQ(stream.ProcessId, 0);
    killed.push_back(pid);
  }
  int coolingLines = 0;
  for (const auto& m : console_.Messages(stream.Id)) coolingLines += m == "COOLING MODE ON for 60s";
  EXPECT_EQ(coolingLines, 2);

  // After the window the encoder runs on.
  SetTime(TodayAt(1, 1, 1));
  ScheduleCycle();
  const int pid = stream.ProcessId;
  ASSERT_NE(pid, 0);
  WatchdogCycle();
  EXPECT_FALSE(stream.Cooling);
  EXPECT_FALSE(test::ProcessEnded(pid));
  EXPECT_EQ(stream.ProcessId, pid);
}

TEST_F(WatchdogRunTest, AFrozenEncoderIsKilledAndStartedAgainByTheScheduleCycle) {
  StartRun({{"frozen"}, {"moving"}}, "-i {source} --interval 2 {target}");
  // The first camera's encoder freezes after its first progress line: the template is the
  // same for both, so the freeze comes from an argument text of its own.
  Stream& frozen = StreamOf("frozen");
  Stream& moving = StreamOf("moving");
  frozen.Process()->SystemProcess.StartInfo.Arguments = "--interval 20 --freeze-after 1";
  ScheduleCycle();
  const int first = frozen.ProcessId;
  const int movingPid = moving.ProcessId;
  ASSERT_NE(first, 0);
  ASSERT_NE(movingPid, 0);
  ASSERT_TRUE(WaitUntil([&] { return frozen.LastMessage.Load().value_or("").rfind("frame=", 0) == 0; }));

  for (int cycle = 1; cycle <= 11; ++cycle) {
    WatchdogCycle();
    EXPECT_EQ(frozen.FreezeCount, cycle - 1) << cycle;
  }
  EXPECT_FALSE(test::ProcessEnded(first));
  WatchdogCycle();
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(first); }));
  const auto messages = console_.Messages(frozen.Id);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[10] Frame Freeze Detected"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "11 Killing Process " + std::to_string(first) + " due to Frame Freeze"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[Stream] s1"), 12);

  ScheduleCycle();
  EXPECT_NE(frozen.ProcessId, 0);
  EXPECT_NE(frozen.ProcessId, first);
  EXPECT_FALSE(test::ProcessEnded(movingPid));
  EXPECT_EQ(moving.FreezeCount, 0);
  EXPECT_EQ(moving.ProcessId, movingPid);
}

// Whether text shows secret, or one of the forms of it that a log line might carry.
std::string Shown(const std::string& text, const std::vector<std::string>& forms) {
  for (const auto& form : forms)
    if (text.find(form) != std::string::npos) return form;
  return "";
}

TEST_F(WatchdogRunTest, NoCameraCodeReachesTheConsoleOrARecordThroughTheWatchdog) {
  // Codes as cameras have them, with the characters that end or split an address.
  const std::vector<Camera> cameras = {
      {"hash", "Pa#ss9Word"}, {"slash", "a/b?c#dEFG"}, {"at", "x@y:z@W00t"}, {"blank", "Two Words"},
      {"quote", "q\"uo'te77"},  {"umlaut", "ÄÖÜßcode"}, {"upper", "UPPERCASE42"},
  };
  auto gelf = test::GelfReceiver::AtFreeLoopbackAddress(12201);
  StartRun(cameras, "-i {source} --silent-after 0 {target}", gelf->Address());
  ScheduleCycle();
  for (const auto& c : cameras)
    ASSERT_TRUE(WaitUntil([&] { return StreamOf(c.name).LastMessage.Load().value_or("").rfind("input #0", 0) == 0; }))
        << c.name;
  WatchdogCycle();

  // ffmpeg's other shapes of the address, lower-cased as the latest line keeps them, and cut.
  for (const auto& c : cameras) {
    Stream& stream = StreamOf(c.name);
    const auto line = *stream.LastMessage.Load();
    const auto lower = line.substr(line.find("rtsp://"));
    const auto address = lower.substr(0, lower.rfind('\''));
    for (const auto& shape : {address + ": invalid data found when processing input",
                              "[rtsp @ 0x55d0c1] could not open " + address,
                              line.substr(0, line.rfind("@127.0.0.1:554") - 1)}) {
      stream.LastMessage.Store(shape);
      asio::io_context io;
      asio::co_spawn(io, ProcessWatcher::FrameCheck(stream), asio::detached);
      io.run();
    }
    // What the stream keeps is unmasked: the comparison sees the encoder's own line.
    EXPECT_NE(ProcessWatcher::PreviousMessages.Find(stream.Id).value().value_or("").find("rtsp://admin:"),
              std::string::npos);
  }

  // Every log call has written its console line; its record follows.
  const auto lines = console_.Lines();
  const auto messages = gelf->WaitForMessages(lines.size());
  EXPECT_GE(messages.size(), lines.size());
  for (const auto& c : cameras) {
    const std::string lower = platform::Culture::Current()->ToLower(c.code);
    const std::vector<std::string> forms = {c.code, lower, lower.substr(0, lower.size() - 1)};
    int logged = 0;
    for (const auto& line : lines) {
      if (line.find(Cam(c.name)) == std::string::npos) continue;
      ++logged;
      EXPECT_EQ(Shown(line, forms), "") << line;
    }
    EXPECT_GE(logged, 8) << c.name;  // 1 + 3 frame checks, each with its line and "[Stream] s1"
    for (const auto& m : messages) {
      const auto record = boost::json::parse(m.json).as_object();
      if (!record.at("camName").is_string() || record.at("camName").as_string() != Cam(c.name)) continue;
      if (!record.at("message").is_string()) continue;
      const std::string message(record.at("message").as_string());
      EXPECT_EQ(Shown(message, forms), "") << message;
      EXPECT_EQ(Shown(m.json, forms), "") << m.json;
    }
  }
}

}  // namespace
}  // namespace norvane

// test-label: integration
// test-sanitize: thread
// The schedule cycle inside the test process: a Worker loaded from the TDS server fixture, the
// time service on the HTTP fixture (client mode, so that each cycle's time is the test's
// choice), and the fake encoder as every camera's encoder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/culture.hpp"
#include "platform/process.hpp"
#include "platform/sql.hpp"
#include "shared/vars.hpp"
#include "support/camera_port.hpp"
#include "support/client_run.hpp"
#include "support/database_settings.hpp"
#include "support/encoder_stream.hpp"
#include "support/http_fixture.hpp"
#include "support/process_support.hpp"
#include "support/tds_fixture.hpp"
#include "supervisor/worker.hpp"

namespace norvane {
namespace {

using test::HttpFixture;
using test::TdsServerFixture;
using test::WaitUntil;

const std::string kPid = std::to_string(getpid());
const std::string kCentre = "centre-" + kPid;

// A camera id unique to this test process.
std::string Cam(const std::string& name) { return kPid + "-" + name; }

struct CameraRow {
  std::string name;
  std::string start = "08:00";
  std::string end = "18:00";
  std::optional<std::string> holidays;
  bool enabled = true;
  bool forceStart = false;
  std::optional<std::string> lanip;
};

std::string SqlText(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  std::string quoted = "N'";
  for (char c : *value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::string Script(const std::vector<CameraRow>& rows, const std::string& clientTemplate) {
  std::string script =
      "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));\n"
      "insert into dbo.app_config values (N'norvane', N'ffmpeg.client', " + SqlText(clientTemplate) + ");\n"
      "create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(100), stream_server nvarchar(50));\n"
      "insert into dbo.[training-centers] values (1, " + SqlText(kCentre) + ", N'Test Centre', N'media');\n"
      "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));\n"
      "insert into streaming_servers values (N'media', N'http://127.0.0.1:9/v3');\n"
      "create table dbo.cameras (id nvarchar(100), training_center_id int, start_time nvarchar(8), end_time nvarchar(8),\n"
      "  holidays nvarchar(100), enabled bit, force_start bit, lanip nvarchar(50), publishurl nvarchar(200));\n";
  for (const auto& row : rows)
    script += "insert into dbo.cameras values (" + SqlText(Cam(row.name)) + ", 1, " + SqlText(row.start) + ", " +
              SqlText(row.end) + ", " + SqlText(row.holidays) + ", " + (row.enabled ? "1" : "0") + ", " +
              (row.forceStart ? "1" : "0") + ", " + SqlText(row.lanip) + ", N'rtmp://media/" + row.name + "');\n";
  return script;
}

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One logged event: the tag and the message of a console line.
struct LogLine {
  std::string tag;
  std::string message;
};

class ScheduleCycleTest : public ::testing::Test {
 protected:
  static constexpr const char* kTemplate = "-i {source} --interval 200 {target}";

  void SetUp() override { platform::Console::RedirectOutput(&console_); }

  void TearDown() override {
    // Every encoder ends, and its exit notice has come, before the streams and the Worker go.
    for (const auto& stream : Vars::Streams) {
      EXPECT_TRUE(test::EndEncodersOf(*stream));
    }
    for (const auto& stream : Vars::Streams) {
      std::error_code ignored;
      std::filesystem::remove(BaseDirectory() + "/" + stream->ExecutableProcessName() + ".exe", ignored);
    }
    // No handler of any encoder runs once its wrapper is closed; only then do the list and its
    // streams go.
    for (const auto& stream : Vars::Streams)
      if (stream->Process()) stream->Process()->SystemProcess.Close();
    Vars::Streams.clear();
    worker_.reset();
    platform::Console::RedirectOutput(nullptr);
  }

  static std::string BaseDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

  // The database with these cameras, the time service, and the Worker loaded from them.
  void StartRun(const std::vector<CameraRow>& rows, const std::string& clientTemplate = kTemplate) {
    database_.Start(Script(rows, clientTemplate), {.user = "norvane", .password = "secret"});
    timeService_ = std::make_unique<HttpFixture>([this](const test::RecordedRequest&) -> std::optional<std::string> {
      std::lock_guard lock(timeMutex_);
      return HttpFixture::Json("{\"datetime\":\"" + time_ + "\"}");
    });
    test::SetClientRunArguments(kCentre);
    Vars::Installation.client.database = test::DatabaseSettingsFor(database_, "norvane", "secret");
    Vars::Installation.client.timeServiceUrl.value = timeService_->BaseUrl();
    Vars::Installation.client.gelfHost.value = "127.0.0.1";
    worker_ = std::make_unique<Worker>();
    TakeLog();
  }

  void SetTime(const std::string& datetime) {
    std::lock_guard lock(timeMutex_);
    time_ = datetime;
  }

  // Runs a statement on the fixture's database, as the service's own connection would.
  void Execute(const std::string& statement) {
    platform::SqlConnection connection(BuildOdbcConnectionString(Vars::Installation.client.database));
    connection.Open();
    platform::SqlCommand command(connection, statement);
    command.ExecuteReader();
  }

  // One cycle on an io_context of its own, until every operation it started has ended (their
  // pauses included).
  void Cycle() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, worker_->CheckStream(), boost::asio::detached);
    io.run();
  }

  // The events logged since the last call.
  std::vector<LogLine> TakeLog() {
    static const std::regex line(R"(^\[(.*)\]\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] (.*)$)");
    std::vector<LogLine> lines;
    std::istringstream in(console_.str());
    console_.str("");
    std::string text;
    std::smatch match;
    while (std::getline(in, text))
      if (std::regex_match(text, match, line)) lines.push_back({match[1], match[2]});
    return lines;
  }

  static int Count(const std::vector<LogLine>& lines, const std::string& tag, const std::string& message) {
    int n = 0;
    for (const auto& l : lines) n += l.tag == tag && l.message == message;
    return n;
  }

  const Stream& StreamOf(const std::string& name, std::size_t nth = 0) const {
    for (const auto& stream : Vars::Streams)
      if (stream->Id == Cam(name) && nth-- == 0) return *stream;
    throw std::runtime_error("no stream " + name);
  }

  static std::vector<int> Encoders(const std::string& name) {
    return platform::ProcessIdsNamed("cam-encoder-" + Cam(name));
  }

  std::ostringstream console_;
  TdsServerFixture database_;
  std::unique_ptr<HttpFixture> timeService_;
  std::mutex timeMutex_;
  std::string time_ = "2026-12-14T10:00:00";  // a Monday
  std::unique_ptr<Worker> worker_;
};

TEST_F(ScheduleCycleTest, DecisionTableStartsAndStopsEncoders) {
  StartRun({
      {.name = "window", .holidays = "sunday"},
      {.name = "holiday", .holidays = "monday"},
      {.name = "forced", .holidays = "14-12-2026 monday", .enabled = false, .forceStart = true},
      {.name = "off", .enabled = false},
      {.name = "all-day", .start = "00:00", .end = "00:00"},
      {.name = "midnight-start", .start = "00:00", .holidays = "sunday"},
      {.name = "midnight-end", .end = "00:00", .holidays = "sunday"},
  });
  // For every cycle: the time, and the cameras that should run then.
  struct Step {
    std::string time;
    std::vector<std::string> running;
    std::string changeBefore;
  };
  const std::vector<std::string> all = {"window", "holiday", "forced", "off", "all-day", "midnight-start", "midnight-end"};
  const Step steps[] = {
      {"2026-12-14T10:00:00", {"window", "forced", "all-day"}, ""},
      {"2026-12-14T18:00:00", {"window", "forced", "all-day"}, ""},
      {"2026-12-14T18:00:01", {"forced", "all-day"}, ""},
      {"2026-12-14T03:00:00", {"forced", "all-day"}, ""},
      {"2026-12-14T19:00:00", {"forced", "all-day", "off", "window"},
       "update dbo.cameras set force_start = 1 where id = " + SqlText(Cam("off")) +
           "; update dbo.cameras set end_time = N'20:00' where id = " + SqlText(Cam("window"))},
      {"2026-12-14T19:00:00", {"forced", "window"},
       "update dbo.cameras set holidays = N'monday' where id = " + SqlText(Cam("all-day")) +
           "; update dbo.cameras set force_start = 0 where id = " + SqlText(Cam("off"))},
  };
  std::map<std::string, int> lastPid;
  for (const auto& step : steps) {
    if (!step.changeBefore.empty()) {
      std::istringstream statements(step.changeBefore);
      for (std::string statement; std::getline(statements, statement, ';');) Execute(statement);
    }
    SetTime(step.time);
    Cycle();
    auto log = TakeLog();
    for (const auto& name : all) {
      const bool run = std::find(step.running.begin(), step.running.end(), name) != step.running.end();
      const Stream& stream = StreamOf(name);
      SCOPED_TRACE(step.time + " " + name);
      EXPECT_EQ(Count(log, Cam(name), "TIME OFF"), run ? 0 : 1);
      EXPECT_EQ(Count(log, Cam(name), "[TELNET] NOT OK"), run ? 1 : 0);
      EXPECT_EQ(stream.TimeOff.load(), !run);
      // A stopped encoder has been killed; it leaves the process table once it is reaped.
      if (!run) {
        EXPECT_TRUE(WaitUntil([&] { return Encoders(name).empty(); }));
      }
      auto pids = Encoders(name);
      ASSERT_EQ(pids.size(), run ? 1u : 0u);
      if (run) {
        EXPECT_EQ(stream.ProcessId.load(), pids[0]);
        // A running encoder is left alone: the same process as in the cycle before.
        if (lastPid.count(name)) EXPECT_EQ(lastPid[name], pids[0]);
        lastPid[name] = pids[0];
      } else {
        EXPECT_EQ(stream.ProcessId.load(), 0);
        lastPid.erase(name);
      }
    }
    EXPECT_EQ(log.size(), all.size()) << "one line per camera";
  }
}

TEST_F(ScheduleCycleTest, OneEncoderPerStreamIdRecordedAfterThePauseAndRestartedAfterAKill) {
  StartRun({{.name = "twin", .forceStart = true}, {.name = "twin", .forceStart = true}});
  ASSERT_EQ(Vars::Streams.size(), 2u);
  const Stream& first = StreamOf("twin", 0);
  const Stream& second = StreamOf("twin", 1);

  int previous = 0;
  for (int round = 0; round < 2; ++round) {
    boost::asio::thread_pool pool(2);
    boost::asio::co_spawn(pool, worker_->CheckStream(), boost::asio::use_future).get();
    // The cycle is complete, the pause after the start is not: no id yet.
    EXPECT_EQ(first.ProcessId.load(), 0);
    auto pids = Encoders("twin");
    ASSERT_EQ(pids.size(), 1u) << "two streams of one id start one encoder between them";
    EXPECT_NE(pids[0], previous);
    EXPECT_TRUE(WaitUntil([&] { return first.ProcessId.load() == pids[0]; }));
    pool.join();
    EXPECT_EQ(second.ProcessId.load(), 0);
    EXPECT_EQ(Encoders("twin").size(), 1u);

    // Killed from outside: its exit clears the id, and the next cycle starts a new one.
    previous = pids[0];
    kill(previous, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return first.ProcessId.load() == 0 && Encoders("twin").empty(); }));
  }
}

TEST_F(ScheduleCycleTest, EncoderThatEndsByItselfIsStartedAgainWithoutLeaks) {
  // Each encoder ends on its own after two progress lines, within the pause after its start.
  StartRun({{.name = "short", .forceStart = true}}, "-i {source} --interval 100 --exit-after 2 {target}");
  const Stream& stream = StreamOf("short");
  std::vector<int> pids;
  int fds = 0, threads = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    Cycle();
    pids.push_back(stream.Process()->Id());
    // Ended before its id was recorded: the id does not outlive it.
    EXPECT_EQ(stream.ProcessId.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !test::ProcessState(pids.back()); })) << "reaped, no zombie";
    if (cycle == 2) {
      fds = test::SettledFdCount();
      threads = test::CountThreads();
    }
  }
  EXPECT_EQ(std::set<int>(pids.begin(), pids.end()).size(), pids.size()) << "a new encoder every cycle";
  EXPECT_EQ(test::SettledFdCount(), fds);
  EXPECT_EQ(test::CountThreads(), threads);
}

TEST_F(ScheduleCycleTest, FailedCycleHandlesNoStreamAndTheNextOneRecovers) {
  StartRun({{.name = "on", .enabled = false, .forceStart = true}, {.name = "stopped", .enabled = false}});
  Cycle();
  const int running = Encoders("on").at(0);
  TakeLog();
  // Both rows now say the opposite; no cycle may act on them while it fails.
  Execute("update dbo.cameras set force_start = 0 where id = " + SqlText(Cam("on")));
  Execute("update dbo.cameras set force_start = 1 where id = " + SqlText(Cam("stopped")));

  const auto database = Vars::Installation.client.database;
  const auto timeService = Vars::Installation.client.timeServiceUrl;
  struct Failure {
    const char* what;
    std::function<void()> make;
    const char* kind;
  };
  const Failure failures[] = {
      {"database unreachable", [&] { Vars::Installation.client.database.port.value = std::to_string(ClosedPort()); },
       "SqlError"},
      {"time service unreachable",
       [&] { Vars::Installation.client.timeServiceUrl.value = "http://127.0.0.1:" + std::to_string(ClosedPort()); },
       "HttpError"},
      {"process table unreadable",
       [&] {
         worker_->ListProcesses = [](bool) -> std::vector<platform::ProcessEntry> {
           throw platform::ProcessError("cannot read the process table: Too many open files");
         };
       },
       "ProcessError"},
      // In the invariant culture of a service started without a locale.
      {"time service names no such date", [&] { SetTime("2024-02-30 12:00:00"); }, "FormatError"},
  };
  const std::string time = time_;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    platform::ScopedCulture invariant("C");
    failure.make();
    for (int cycle = 0; cycle < 2; ++cycle) {
      Cycle();
      auto log = TakeLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].tag, "FATAL");
      EXPECT_NE(log[0].message.find(failure.kind), std::string::npos) << log[0].message;
      EXPECT_EQ(log[0].message.find("secret"), std::string::npos) << "no password in the failure text";
      EXPECT_EQ(Encoders("on"), std::vector<int>{running});
      EXPECT_TRUE(Encoders("stopped").empty());
      EXPECT_FALSE(StreamOf("on").TimeOff.load());
      EXPECT_TRUE(StreamOf("stopped").TimeOff.load());
    }
    Vars::Installation.client.database = database;
    Vars::Installation.client.timeServiceUrl = timeService;
    worker_->ListProcesses = platform::ListProcesses;
    SetTime(time);
  }

  // The peers are back: the changed rows take effect.
  Cycle();
  auto log = TakeLog();
  EXPECT_EQ(Count(log, Cam("on"), "TIME OFF"), 1);
  EXPECT_EQ(Count(log, Cam("stopped"), "[TELNET] NOT OK"), 1);
  EXPECT_TRUE(WaitUntil([&] { return Encoders("on").empty(); }));
  EXPECT_EQ(Encoders("stopped").size(), 1u);
}

TEST_F(ScheduleCycleTest, StreamWhoseRowVanishedFailsAloneAndKeepsItsState) {
  StartRun({{.name = "a", .forceStart = true}, {.name = "gone", .forceStart = true}, {.name = "c", .enabled = false}});
  Cycle();
  const int gonePid = Encoders("gone").at(0);
  TakeLog();
  Execute("delete from dbo.cameras where id = " + SqlText(Cam("gone")));
  Execute("update dbo.cameras set force_start = 1 where id = " + SqlText(Cam("c")));
  for (int cycle = 0; cycle < 2; ++cycle) {
    Cycle();
    auto log = TakeLog();
    EXPECT_EQ(Count(log, Cam("a"), "[TELNET] NOT OK"), 1);
    EXPECT_EQ(Count(log, Cam("c"), "[TELNET] NOT OK"), 1);
    EXPECT_EQ(Encoders("c").size(), 1u);
    int goneLines = 0;
    for (const auto& line : log)
      if (line.tag == Cam("gone")) {
        ++goneLines;
        EXPECT_NE(line.message.find("no schedule row"), std::string::npos) << line.message;
      }
    EXPECT_EQ(goneLines, 1);
    EXPECT_EQ(Encoders("gone"), std::vector<int>{gonePid});
    EXPECT_EQ(StreamOf("gone").ProcessId.load(), gonePid);
    EXPECT_FALSE(StreamOf("gone").TimeOff.load());
  }
}

TEST_F(ScheduleCycleTest, EachTurnSeesTheProcessesAsTheyAreAtThatTurn) {
  StartRun({{.name = "ended", .forceStart = true}, {.name = "appeared", .enabled = false}});
  Cycle();
  const int ended = Encoders("ended").at(0);
  ASSERT_TRUE(Encoders("appeared").empty());
  TakeLog();
  Execute("update dbo.cameras set force_start = 1 where id = " + SqlText(Cam("appeared")));

  // Once the cycle has read the table, before any stream's turn, one encoder ends and a
  // process of the other's name appears, as an encoder started by hand would.
  platform::Process byHand;
  byHand.StartInfo = {BaseDirectory() + "/cam-encoder-" + Cam("appeared") + ".exe", "--interval 200", ""};
  bool changed = false;
  worker_->ListProcesses = [&](bool withExecutables) {
    auto table = platform::ListProcesses(withExecutables);
    if (!std::exchange(changed, true)) {
      kill(ended, SIGKILL);
      EXPECT_TRUE(WaitUntil([&] { return !platform::ProcessNameOf(ended); }));
      byHand.Start();
    }
    return table;
  };
  Cycle();
  ASSERT_TRUE(changed);
  auto log = TakeLog();
  EXPECT_EQ(log.size(), 2u) << "no failure besides the probes' lines";

  auto restarted = Encoders("ended");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0], ended) << "started again at once";
  EXPECT_EQ(StreamOf("ended").ProcessId.load(), restarted[0]);
  EXPECT_EQ(Encoders("appeared"), std::vector<int>{byHand.Id()}) << "no second encoder of one name";
  EXPECT_EQ(StreamOf("appeared").ProcessId.load(), 0);
  byHand.Kill(true);
}

TEST_F(ScheduleCycleTest, StartWaitsForAnEncoderThatIsStillEnding) {
  // The encoder's main thread ends after about 1.2 s; its last thread ends the process 800 ms
  // later. In between it is no longer listed under its name, but it has not ended.
  StartRun({{.name = "ending", .forceStart = true}},
           "-i {source} --interval 100 --exit-after 12 --linger 800 {target}");
  Cycle();
  const int first = Encoders("ending").at(0);
  TakeLog();
  ASSERT_TRUE(WaitUntil([&] { return Encoders("ending").empty(); }, std::chrono::seconds(5)));

  Cycle();
  auto log = TakeLog();
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.size(), 1u) << "a failure besides the probe's line: " << log.back().message;
  EXPECT_EQ(log[0].message, "[TELNET] NOT OK");
  const Stream& stream = StreamOf("ending");
  EXPECT_NE(stream.Process()->Id(), first);
  EXPECT_TRUE(test::ProcessEnded(first) || !test::ProcessState(first)) << "started once the old one had ended";
}

TEST_F(ScheduleCycleTest, ProbesThatGetNoAnswerHoldOnlyTheCycleAndStillStart) {
  const std::string answering = test::CameraPort::LoopbackAddress(7);
  const std::string silent = test::CameraPort::LoopbackAddress(8);
  test::CameraPort up(answering, true), down(silent, false);
  if (!up.ok() || !down.ok()) GTEST_SKIP() << "port 554 cannot be bound here (needs the right to bind it)";

  StartRun({{.name = "up", .forceStart = true, .lanip = answering},
            {.name = "down-1", .forceStart = true, .lanip = silent},
            {.name = "down-2", .forceStart = true, .lanip = silent},
            {.name = "down-3", .forceStart = true, .lanip = silent},
            {.name = "down-4", .forceStart = true, .lanip = silent}});
  ASSERT_EQ(Vars::Streams.size(), 5u);
  boost::asio::thread_pool pool(2);
  boost::asio::co_spawn(pool, worker_->CheckStream(), boost::asio::use_future).get();
  // The first stream's encoder got its id 1000 ms after its start, while the cycle was still
  // waiting for the probes of the streams after it (at least three of which get no answer):
  // its pause held no thread.
  EXPECT_NE(Vars::Streams.front()->ProcessId.load(), 0);
  pool.join();

  // One probe after another, in list order, each logged before the next stream's turn.
  auto log = TakeLog();
  ASSERT_EQ(log.size(), Vars::Streams.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].tag, Vars::Streams[i]->Id);
    EXPECT_EQ(log[i].message, Vars::Streams[i]->Id == Cam("up") ? "[TELNET] OK" : "[TELNET] NOT OK");
  }
  for (const char* name : {"up", "down-1", "down-2", "down-3", "down-4"}) {
    auto pids = Encoders(name);
    ASSERT_EQ(pids.size(), 1u) << name;
    EXPECT_EQ(StreamOf(name).ProcessId.load(), pids[0]) << name;
  }
}

}  // namespace
}  // namespace norvane

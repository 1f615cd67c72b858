// test-label: integration
// The run of the real executable: the schedule loop keeps one encoder per camera going, starts
// it again after it has ended or was killed, and goes on at its pace (cycle plus 2000 ms) when
// its cycles fail. Peers: the TDS server fixture, the time service on the HTTP fixture, the fake
// encoder.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/http_fixture.hpp"
#include "support/process_support.hpp"
#include "support/tds_fixture.hpp"
#include "support/test_support.hpp"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::HttpFixture;
using test::TdsServerFixture;
using test::TdsServerOptions;
using test::WaitUntil;

const std::string kPid = std::to_string(getpid());

std::string Script(const std::string& cameraId, const std::string& serverTemplate) {
  std::string script =
      "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));\n"
      "insert into dbo.app_config values (N'norvane', N'ffmpeg.server', N'" + serverTemplate + "');\n"
      "create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(100), stream_server nvarchar(50));\n"
      "insert into dbo.[training-centers] values (1, N'centre-" + kPid + "', N'Test Centre', N'media');\n"
      "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));\n"
      "insert into streaming_servers values (N'media', N'http://127.0.0.1:9/v3');\n"
      "create table dbo.cameras (id nvarchar(100), training_center_id int, start_time nvarchar(8), end_time nvarchar(8),\n"
      "  holidays nvarchar(100), enabled bit, force_start bit, publicstream nvarchar(200));\n";
  if (!cameraId.empty())
    script += "insert into dbo.cameras values (N'" + cameraId + "', 1, N'00:00', N'00:00', NULL, 0, 1, N'rtsp://camera/1');\n";
  return script;
}

// Entries of a /proc/<pid> directory (fd, task).
int CountEntries(const std::string& path) {
  int count = 0;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The children of pid that have ended and wait to be reaped.
int ZombieChildren(int pid) {
  int zombies = 0;
  for (int child : test::ChildrenOf(pid)) zombies += test::ProcessState(child) == 'Z';
  return zombies;
}

struct ConsoleLine {
  std::string tag;
  std::string message;
  int secondOfDay;  // from the line's own time stamp
};

// The executable run with a settings file that points at the fixtures; killed with its whole
// tree (its encoders too) at the end.
class Service {
 public:
  Service(const std::string& settingsPath, const std::string& arguments) {
    setenv("NORVANE_SETTINGS", settingsPath.c_str(), 1);
    setenv("LANG", "C", 1);
    process_.StartInfo.FileName = NORVANE_BINARY;
    process_.StartInfo.Arguments = arguments;
    process_.OutputDataReceived = [this](const std::optional<std::string>& line) {
      if (line) Add(*line);
    };
    process_.ErrorDataReceived = process_.OutputDataReceived;
    process_.Start();
    process_.BeginOutputReadLine();
    process_.BeginErrorReadLine();
  }
  ~Service() {
    auto encoders = platform::ListProcesses();
    try {
      process_.Kill(true);
    } catch (...) {
    }
    std::vector<int> pids;
    for (const auto& entry : encoders)
      if (entry.name.rfind("cam-encoder-" + kPid, 0) == 0) pids.push_back(entry.pid);
    test::ReapDescendants(pids);
    for (int pid : pids) EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(pid); }));
    process_.Close();
  }

  int Pid() const { return process_.Id(); }

  std::vector<ConsoleLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<ConsoleLine> Tagged(const std::string& tag) const {
    std::vector<ConsoleLine> found;
    for (const auto& line : Lines())
      if (line.tag == tag) found.push_back(line);
    return found;
  }
  std::string Text() const {
    std::string text;
    for (const auto& line : Lines()) text += "[" + line.tag + "] " + line.message + "\n";
    return text;
  }

 private:
  void Add(const std::string& text) {
    static const std::regex format(R"(^\[(.*)\]\[\d\d-\d\d-\d{4} (\d\d):(\d\d):(\d\d)\] (.*)$)");
    std::smatch match;
    ConsoleLine line{"", text, -1};
    if (std::regex_match(text, match, format))
      line = {match[1], match[5], std::stoi(match[2]) * 3600 + std::stoi(match[3]) * 60 + std::stoi(match[4])};
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }

  platform::Process process_;
  mutable std::mutex mutex_;
  std::vector<ConsoleLine> lines_;
};

class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopTest()
      : timeService_([](const test::RecordedRequest&) -> std::optional<std::string> {
          return HttpFixture::Json(R"({"datetime":"2026-12-14T10:00:00"})");
        }) {}

  // The settings file for the mode's table, pointing at the database and the time service.
  std::string WriteSettings(const std::string& mode) {
    std::string path = dir_.path() + "/norvane.toml";
    std::ofstream file(path);
    file << "[" << mode << "]\n"
         << "database_server = \"127.0.0.1\"\n"
         << "database_port = " << database_.Port() << "\n"
         << "database = \"norvane\"\n"
         << "login = \"norvane\"\n"
         << "password = \"secret\"\n"
         << "ca_file = \"" << TdsServerFixture::CaFile() << "\"\n"
         << "time_service_url = \"" << timeService_.BaseUrl() << "\"\n"
         << "log_host = \"127.0.0.1\"\n";
    return path;
  }

  // A server-mode run of one camera, its copies and output below the test's directory.
  std::unique_ptr<Service> StartServerRun(const std::string& cameraId, const std::string& serverTemplate) {
    database_.Start(Script(cameraId, serverTemplate), {.user = "norvane", .password = "secret"});
    return std::make_unique<Service>(
        WriteSettings("server"), "--mode server --camName " + cameraId + " --liveOutput " + dir_.path() +
                                     "/live --serviceRoot " + dir_.path() + " --ffmpeg " +
                                     test::HelperPath("fake_encoder") + " --coolingPeriod 0");
  }

  // Waits until count lines of the tag have come.
  static bool WaitForTagged(const Service& service, const std::string& tag, std::size_t count,
                            std::chrono::milliseconds limit = 20s) {
    return WaitUntil([&] { return service.Tagged(tag).size() >= count; }, limit);
  }

  test::TempDir dir_;
  TdsServerFixture database_;
  HttpFixture timeService_;
};

TEST_F(RunLoopTest, OneEncoderAtATimeStartedAgainAfterItsEndOrAKillWithoutLeaks) {
  const std::string id = kPid + "-run";
  const std::string name = "cam-encoder-" + id;
  // The encoder ends by itself after about 1.6 s, before the next cycle.
  auto service = StartServerRun(id, "--interval 200 --exit-after 8 -i {source} {target}");

  std::vector<int> pids;
  std::size_t most = 0;
  int fds = 0, threads = 0;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (pids.size() < 7 && std::chrono::steady_clock::now() < deadline) {
    auto running = platform::ProcessIdsNamed(name);
    most = std::max(most, running.size());
    if (running.size() == 1 && (pids.empty() || pids.back() != running[0])) {
      pids.push_back(running[0]);
      std::this_thread::sleep_for(300ms);
      if (pids.size() == 2) {
        fds = CountEntries("/proc/" + std::to_string(service->Pid()) + "/fd");
        threads = CountEntries("/proc/" + std::to_string(service->Pid()) + "/task");
      }
      // One of them is killed from outside rather than left to end by itself.
      if (pids.size() == 4 && !killed) {
        kill(running[0], SIGKILL);
        killed = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pids.size(), 7u) << service->Text();
  EXPECT_EQ(most, 1u) << "never two encoders of one camera";
  EXPECT_EQ(std::set<int>(pids.begin(), pids.end()).size(), pids.size());
  EXPECT_LE(CountEntries("/proc/" + std::to_string(service->Pid()) + "/fd"), fds + 2);
  EXPECT_LE(CountEntries("/proc/" + std::to_string(service->Pid()) + "/task"), threads);
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(service->Pid()) == 0; }, 5s));
  EXPECT_TRUE(service->Tagged("FATAL").empty()) << service->Text();
}

// Three FATAL lines whose time stamps lie at least the loop's pause apart.
void ExpectFatalAtTheLoopsPace(const Service& service) {
  auto fatal = service.Tagged("FATAL");
  ASSERT_GE(fatal.size(), 3u) << service.Text();
  for (std::size_t i = 1; i < fatal.size(); ++i)
    EXPECT_GE((fatal[i].secondOfDay - fatal[i - 1].secondOfDay + 86400) % 86400, 2) << service.Text();
}

TEST_F(RunLoopTest, RunWithoutStreamsLogsFatalEveryCycleAndGoesOn) {
  database_.Start(Script("", ""), {.user = "norvane", .password = "secret"});
  Service service(WriteSettings("client"), "--mode client --id centre-" + kPid);
  ASSERT_TRUE(WaitForTagged(service, "FATAL", 3)) << service.Text();
  ExpectFatalAtTheLoopsPace(service);
  EXPECT_FALSE(test::ProcessEnded(service.Pid()));
}

TEST_F(RunLoopTest, DatabaseGoneLogsFatalEveryCycleAndLeavesTheEncoderRunning) {
  const std::string id = kPid + "-db";
  auto service = StartServerRun(id, "--interval 200 -i {source} {target}");
  std::vector<int> running;
  ASSERT_TRUE(WaitUntil([&] { return (running = platform::ProcessIdsNamed("cam-encoder-" + id)).size() == 1; }))
      << service->Text();
  database_.Stop();
  ASSERT_TRUE(WaitForTagged(*service, "FATAL", 3)) << service->Text();
  ExpectFatalAtTheLoopsPace(*service);
  EXPECT_EQ(platform::ProcessIdsNamed("cam-encoder-" + id), running);
  EXPECT_FALSE(test::ProcessEnded(service->Pid()));
}

TEST_F(RunLoopTest, OneLoginServesTheRunAndALinkTheServerClosedIsReplacedByTheNextCycle) {
  const std::string id = kPid + "-link";
  const std::string serverTemplate = "--interval 200 -i {source} {target}";
  auto service = StartServerRun(id, serverTemplate);
  const auto statements = [&] { return database_.LoggedStatements().size(); };
  // The start-up's four statements and three cycles.
  ASSERT_TRUE(WaitUntil([&] { return statements() >= 7; }, 30s)) << service->Text();
  EXPECT_EQ(database_.Logins(), 1);

  // The server closes the link: the next cycle logs in again, and no cycle fails.
  database_.DropConnections();
  const std::size_t beforeDrop = statements();
  ASSERT_TRUE(WaitUntil([&] { return statements() >= beforeDrop + 2; }, 30s)) << service->Text();
  EXPECT_EQ(database_.Logins(), 2);
  EXPECT_TRUE(service->Tagged("FATAL").empty()) << service->Text();

  // The server down: the cycles fail. Back on its port: the first cycle after works.
  const TdsServerOptions samePort{.user = "norvane", .password = "secret", .port = database_.Port()};
  database_.Stop();
  ASSERT_TRUE(WaitForTagged(*service, "FATAL", 2)) << service->Text();
  database_.Start(Script(id, serverTemplate), samePort);
  ASSERT_TRUE(WaitUntil([&] { return statements() >= 2; }, 30s)) << service->Text();
  const std::size_t failed = service->Tagged("FATAL").size();
  ASSERT_TRUE(WaitUntil([&] { return statements() >= 4; }, 30s)) << service->Text();
  EXPECT_EQ(service->Tagged("FATAL").size(), failed) << service->Text();
  EXPECT_EQ(database_.Logins(), 1);
  for (const auto& line : service->Tagged("FATAL"))
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
}

TEST_F(RunLoopTest, TheServiceRaisesItsOpenFileLimitToTheHardLimit) {
  // Started with a soft limit far below what 200 cameras need.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to show a raise";
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto service = StartServerRun(kPid + "-limit", "-i {source} {target}");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  const auto softLimit = [&]() -> std::string {
    std::ifstream limits("/proc/" + std::to_string(service->Pid()) + "/limits");
    for (std::string line; std::getline(limits, line);)
      if (line.rfind("Max open files", 0) == 0) {
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
      }
    return "";
  };
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  EXPECT_TRUE(WaitUntil([&] { return softLimit() == hard; }, 10s)) << softLimit();
}

}  // namespace
}  // namespace norvane

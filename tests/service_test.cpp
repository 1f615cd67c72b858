// test-label: integration
// The whole service: the real executable with its schedule and watchdog loops against the TDS
// server fixture, a time service and a media-server API on loopback, a GELF receiver, and as
// encoders the real ffmpeg or the test encoder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/gelf_logger.hpp"
#include "platform/process.hpp"
#include "platform/sql.hpp"
#include "shared/installation_settings.hpp"
#include "support/camera_port.hpp"
#include "support/database_settings.hpp"
#include "support/gelf_receiver.hpp"
#include "support/http_fixture.hpp"
#include "support/process_support.hpp"
#include "support/tds_fixture.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GelfReceiver;
using test::HttpFixture;
using test::TdsServerFixture;
using test::TempDir;
using test::WaitUntil;

const std::string kUser = "norvane";
const std::string kPassword = "Db-Pa55word";
const std::string kMediaUser = "media";
const std::string kMediaPassword = "Media-Pa55word";

// Camera ids unique to this test process, so that encoder names never meet another test's.
std::string Unique(const std::string& name) { return "svc" + std::to_string(::getpid()) + "-" + name; }
std::string EncoderName(const std::string& id) { return "cam-encoder-" + id; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Today's local date at the given time of day, as the time service writes it without offset
// (which the service takes as local time).
std::string TodayAt(const std::string& timeOfDay) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string(date) + "T" + timeOfDay;
}

std::vector<int> EncoderPids(const std::string& id) { return platform::ProcessIdsNamed(EncoderName(id)); }

// The arguments that the process was started with, after its program name (read once they are
// there: a process just past its exec may not show them yet); none when they never show.
std::optional<std::vector<std::string>> EncoderArguments(int pid) {
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  if (!WaitUntil([&] { return !ReadFile(cmdline).empty(); }, 5s)) return std::nullopt;
  const std::string all = ReadFile(cmdline);
  std::vector<std::string> argv;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (argv.empty()) return std::nullopt;
  argv.erase(argv.begin());
  return argv;
}

// The parent process id from /proc/<pid>/stat, 0 when it cannot be read.
int ParentOf(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  int parent = 0;
  char state = 0;
  std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent);
  return parent;
}

// The running service with its console (standard output and error together) collected. With
// closeAfterLines, the console's reader goes away once that many lines have come, as "head -n"
// would: it closes its end of the pipe.
class Service {
 public:
  Service(const std::string& binary, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, std::size_t closeAfterLines = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argvp, envp;
    for (auto& a : argv) argvp.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argvp.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + binary);
    }
    reader_ = std::thread([this, fd = fds[0], closeAfterLines] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
        if (closeAfterLines > 0 &&
            static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n')) >= closeAfterLines)
          break;
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      consoleClosed_ = true;
    });
  }
  ~Service() { Kill(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Pid() const { return pid_; }

  std::string Output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return output_.size();
  }
  // Waits until the console output after offset contains text; gives where it ends, or none.
  std::optional<std::size_t> WaitFor(const std::string& text, std::chrono::milliseconds limit,
                                     std::size_t offset = 0) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      if (offset > output_.size()) return false;
      auto at = output_.find(text, offset);
      if (at != std::string::npos) found = at + text.size();
      return found.has_value();
    });
    return found;
  }
  // The console output after offset, once it holds a match of pattern (none on time-out).
  std::optional<std::smatch> WaitForMatch(const std::regex& pattern, std::chrono::milliseconds limit,
                                          std::size_t offset, std::string& text) const {
    std::optional<std::smatch> result;
    WaitUntil([&] {
      text = Output().substr(std::min(offset, Size()));
      std::smatch match;
      if (std::regex_search(text, match, pattern)) result = match;
      return result.has_value();
    }, limit);
    return result;
  }

  bool ConsoleClosed() const {
    std::lock_guard lock(mutex_);
    return consoleClosed_;
  }
  // Whether the process still runs; once it has ended, how it ended is in EndText().
  bool Running() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == 0) return pid_ > 0;
    endText_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "ended with status " + std::to_string(WEXITSTATUS(status));
    pid_ = -1;
    return false;
  }
  const std::string& EndText() const { return endText_; }

  // Ends the service at once, as a crash or SIGKILL would; its encoders keep running.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = -1;
  std::string endText_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  bool consoleClosed_ = false;
};

// A time service whose answer the test sets: a local date and time without offset, or the
// real current time when empty.
class TimeService {
 public:
  TimeService()
      : http_([this](const test::RecordedRequest&) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          std::string datetime = datetime_;
          if (datetime.empty()) {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
            datetime = text;
          }
          return HttpFixture::Json("{\"datetime\": \"" + datetime + "\", \"timezone\": \"Asia/Kolkata\"}");
        }) {}
  void Set(const std::string& datetime) {
    std::lock_guard lock(mutex_);
    datetime_ = datetime;
  }
  std::string BaseUrl() const { return http_.BaseUrl(); }

 private:
  std::mutex mutex_;
  std::string datetime_;
  HttpFixture http_;
};

std::string CameraRow(const std::string& id, const std::string& code, const std::string& lanIp,
                      const std::string& publicStream, const std::string& publishUrl, bool forceStart) {
  auto text = [](const std::string& value) {
    std::string quoted = "N'";
    for (char c : value) {
      quoted.push_back(c);
      if (c == '\'') quoted.push_back('\'');
    }
    return quoted + "'";
  };
  return "insert into dbo.cameras values (" + text(id) + ", 1, N'Camera', N'ip', " + text(code) +
         ", N'25-12-2025', N'00:00:00', N'00:00:00', " + text(publicStream) + ", 1, " + text(lanIp) + ", " +
         text(publishUrl) + ", 0, " + (forceStart ? "1" : "0") + ");\n";
}

std::string Script(const std::string& cameraRows, const std::string& clientTemplate,
                   const std::string& serverTemplate, const std::string& mediaUrl) {
  return "create table dbo.cameras (id nvarchar(100), training_center_id int, name nvarchar(50),"
         " ip_address nvarchar(50), code nvarchar(100), holidays nvarchar(100), start_time nvarchar(8),"
         " end_time nvarchar(8), public_stream nvarchar(200), static_ip bit, lan_ip nvarchar(50),"
         " publish_url nvarchar(200), enabled bit, force_start bit);\n" +
         cameraRows +
         "GO\n"
         "create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(100),"
         " stream_server nvarchar(50));\n"
         "insert into dbo.[training-centers] values (1, N'" + Unique("centre") + "', N'Service Centre', N'media-1');\n"
         "GO\n"
         "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));\n"
         "insert into streaming_servers values (N'media-1', N'" + mediaUrl + "');\n"
         "GO\n"
         "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));\n"
         "insert into dbo.app_config values (N'norvane', N'ffmpeg.client', N'" + clientTemplate + "');\n"
         "insert into dbo.app_config values (N'norvane', N'ffmpeg.server', N'" + serverTemplate + "');\n";
}

class WholeService : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
    base_ = dir_.path() + "/base";
    live_ = dir_.path() + "/live";
    root_ = dir_.path() + "/encoders";
    fs::create_directories(base_);
    // Client mode puts its copies beside the program: run a link of it from our own directory.
    binary_ = base_ + "/norvane";
    std::error_code ec;
    fs::create_hard_link(NORVANE_BINARY, binary_, ec);
    if (ec) fs::copy_file(NORVANE_BINARY, binary_);
  }

  void TearDown() override {
    service_.reset();
    // The service leaves its encoders running by design: end every one of this test's (all
    // processes of these names are this test's), again until none is left, so that one that
    // was still being started when the service was killed is caught as well.
    for (const auto& id : ids_) {
      std::vector<int> ended;
      WaitUntil([&] {
        const auto pids = EncoderPids(id);
        for (int pid : pids) {
          ::kill(pid, SIGKILL);
          ended.push_back(pid);
        }
        return pids.empty();
      }, 10s);
      test::ReapDescendants(ended);
    }
    // And whatever else runs a file of this test's directory.
    std::vector<int> rest;
    for (const auto& entry : platform::ListProcesses(true))
      if (entry.executable.starts_with(dir_.path() + "/") && ::kill(entry.pid, SIGKILL) == 0) rest.push_back(entry.pid);
    test::ReapDescendants(rest);
  }

  void StartDatabase(const std::string& script) {
    database_.Start(script, {.user = kUser, .password = kPassword});
    std::ofstream out(settings_);
    for (const char* mode : {"client", "server"}) {
      out << "[" << mode << "]\n"
          << "database_server = \"127.0.0.1\"\n"
          << "database_port = " << database_.Port() << "\n"
          << "database = \"norvane\"\n"
          << "login = \"" << kUser << "\"\n"
          << "password = \"" << kPassword << "\"\n"
          << "ca_file = \"" << TdsServerFixture::CaFile() << "\"\n"
          << "time_service_url = \"" << time_.BaseUrl() << "\"\n"
          << "log_host = \"" << receiver_->Address() << "\"\n";
    }
    out << "[media_server]\nuser = \"" << kMediaUser << "\"\npassword = \"" << kMediaPassword << "\"\n";
  }

  void Execute(const std::string& statement) {
    platform::SqlConnection connection(
        BuildOdbcConnectionString(test::DatabaseSettingsFor(database_, kUser, kPassword)));
    connection.Open();
    platform::SqlCommand command(connection, statement);
    command.ExecuteReader();
  }

  // A server-mode run of the camera, its output and copies in this test's directory.
  std::vector<std::string> ServerArguments(const std::string& camName,
                                           const std::string& ffmpeg = test::HelperPath("fake_encoder")) const {
    return {"--mode", "server", "--camName", camName, "--liveOutput", live_, "--serviceRoot", root_, "--ffmpeg", ffmpeg};
  }

  Service& StartService(const std::vector<std::string>& arguments, std::size_t closeConsoleAfterLines = 0) {
    service_ = std::make_unique<Service>(binary_, arguments,
                                         std::vector<std::string>{"NORVANE_SETTINGS=" + settings_, "LANG=C"},
                                         closeConsoleAfterLines);
    return *service_;
  }

  // Waits until exactly one encoder of the camera runs as a child of the service (an encoder's
  // own children bear its name too) and gives its id (0 on time-out).
  int WaitForOneEncoder(const std::string& id, int notThis = 0, std::chrono::milliseconds limit = 20s) {
    int pid = 0;
    WaitUntil([&] {
      std::vector<int> started;
      for (int candidate : EncoderPids(id))
        if (service_ && ParentOf(candidate) == service_->Pid()) started.push_back(candidate);
      pid = started.size() == 1 && started[0] != notThis ? started[0] : 0;
      return pid != 0;
    }, limit);
    return pid;
  }

  // A client-mode run of the centre with one always-on camera of that code and LAN address,
  // whose path the media server reports as published; the template lets the test encoder print
  // its input address and then keep still.
  Service& StartClientCamera(const std::string& id, const std::string& code, const std::string& lanIp = "127.0.0.1") {
    ids_.push_back(id);
    media_ = std::make_unique<HttpFixture>([](const test::RecordedRequest&) -> std::optional<std::string> {
      return HttpFixture::Json("{\"source\": {\"type\": \"rtspSession\", \"id\": \"src-1\"}}");
    });
    StartDatabase(Script(CameraRow(id, code, lanIp, "", "rtsp://127.0.0.1:1/cam-" + id, true),
                         "-i {source} --silent-after 0 {target}", "", media_->BaseUrl()));
    time_.Set(TodayAt("12:30:00"));
    return StartService({"--mode", "client", "--id", Unique("centre"), "--ffmpeg", test::HelperPath("fake_encoder")});
  }

  // Every record received, once at least count of them hold text (letter case ignored).
  std::vector<std::string> RecordsOnceSeen(const std::string& text, long count) {
    std::vector<std::string> records;
    EXPECT_TRUE(WaitUntil([&] {
      records = Records();
      return std::count_if(records.begin(), records.end(), [&](const std::string& record) {
               return Lower(record).find(Lower(text)) != std::string::npos;
             }) >= count;
    }, 10s)) << "fewer than " << count << " records hold " << text;
    return records;
  }

  std::vector<std::string> Records() {
    std::vector<std::string> texts;
    for (const auto& message : receiver_->WaitForMessages(0, 0ms)) texts.push_back(message.json);
    return texts;
  }

  TempDir dir_;
  std::unique_ptr<GelfReceiver> receiver_;
  TimeService time_;
  TdsServerFixture database_;
  std::string base_, live_, root_, binary_;
  std::unique_ptr<HttpFixture> media_;
  std::string settings_ = dir_.path() + "/norvane.toml";
  std::vector<std::string> ids_;
  std::unique_ptr<Service> service_;
};

// A setting whose type cannot serve stops the start-up with status 1 and a message naming the
// key and the file, before the database hears from the service; a password that is a text,
// only a wrong one, is presented to the database as usual.
TEST_F(WholeService, SettingOfATypeThatCannotServeStopsTheStartUpBeforeTheDatabase) {
  StartDatabase(Script("", "", "", "http://127.0.0.1:1"));
  const std::string good = ReadFile(settings_);
  // The file with one line of a set replaced.
  auto writeWith = [&](const std::string& table, const std::string& key, const std::string& value) {
    std::string text = good;
    const auto section = text.find("[" + table + "]\n");
    const auto line = text.find("\n" + key + " = ", section) + 1;
    text.replace(line, text.find('\n', line) - line, key + " = " + value);
    std::ofstream(settings_, std::ios::trunc) << text;
  };
  const std::vector<std::string> client = {"--mode", "client", "--id", Unique("centre")};
  const std::vector<std::string> server = {"--mode", "server"};
  struct Case {
    std::vector<std::string> arguments;
    const char* table;
    const char* key;
    std::string value;
  };
  const Case cases[] = {
      {client, "client", "password", "true"},
      {client, "client", "password", "[\"" + kPassword + "\"]"},
      {server, "server", "database_port", "\"db.local\""},
      {server, "client", "login", "1979-05-27"},  // the other mode's set is read as well
  };
  for (const auto& c : cases) {
    const std::string key = std::string(c.table) + "." + c.key;
    SCOPED_TRACE(key + " = " + c.value);
    writeWith(c.table, c.key, c.value);
    const auto result = test::RunProgram(binary_, c.arguments, "", {"NORVANE_SETTINGS=" + settings_, "LANG=C"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Start-up failed: norvane::InvalidSettingError: The setting '" + key + "'"),
              std::string::npos) << result.err;
    EXPECT_NE(result.err.find(settings_), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
    EXPECT_EQ(database_.LogText().find("prelogin"), std::string::npos) << "the database was contacted";
  }

  writeWith("client", "password", "\"not-the-password\"");
  const auto result = test::RunProgram(binary_, client, "", {"NORVANE_SETTINGS=" + settings_, "LANG=C"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("SqlError"), std::string::npos) << result.err;
  EXPECT_NE(database_.LogText().find("prelogin"), std::string::npos) << database_.LogText();
}

// Server mode with the real ffmpeg: the playlist appears and keeps changing; a cooling window
// kills the encoder and keeps it down while it lasts; after it the encoder runs again; a
// schedule that turns the camera off stops it.
TEST_F(WholeService, ServerModeWithRealFfmpegCoolsAndStopsByTheSchedule) {
  const std::string id = Unique("hls");
  ids_.push_back(id);
  const std::string serverTemplate =
      "-nostdin -hide_banner -loglevel warning -stats -re -f lavfi -i {source} -c:v libx264 -preset ultrafast "
      "-pix_fmt yuv420p -g 5 -f hls -hls_time 0.5 -hls_list_size 3 -hls_flags delete_segments {target}";
  StartDatabase(Script(CameraRow(id, "code", "127.0.0.1", "testsrc2=size=160x120:rate=10", "", true), "",
                       serverTemplate, "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  Service& service = StartService(ServerArguments(id, "/usr/bin/ffmpeg"));

  const std::string playlist = live_ + "/" + id + "/index.m3u8";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(playlist).find("#EXTINF") != std::string::npos; }, 30s))
      << service.Output();
  const std::string first = ReadFile(playlist);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(playlist) != first; }, 15s)) << "the playlist stopped changing";
  const int encoder = WaitForOneEncoder(id);
  ASSERT_NE(encoder, 0) << service.Output();
  // The encoder's progress lines reach the watchdog's check.
  EXPECT_TRUE(service.WaitFor("[" + id + "][", 10s).has_value());
  EXPECT_TRUE(service.WaitFor("frame=", 10s).has_value()) << service.Output();

  // Inside the cooling window after 01:00: the encoder is killed, and each restart by the
  // schedule cycle is killed again while the window lasts.
  time_.Set(TodayAt("01:00:10"));
  auto cooling = service.WaitFor("COOLING MODE ON for 60s", 15s, service.Size());
  ASSERT_TRUE(cooling.has_value()) << service.Output();
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(encoder); }, 10s));
  auto later = service.WaitFor("COOLING MODE ON for 60s", 15s, *cooling);
  ASSERT_TRUE(later.has_value());
  later = service.WaitFor("COOLING MODE ON for 60s", 15s, *later);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(WaitUntil([&] { return EncoderPids(id).empty(); }, 10s)) << "a restart outlived the cooling check";

  // After the window: running again, and the playlist moves on.
  time_.Set(TodayAt("12:30:00"));
  const int again = WaitForOneEncoder(id, encoder);
  ASSERT_NE(again, 0) << service.Output();
  const std::string beforeRestart = ReadFile(playlist);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(playlist) != beforeRestart; }, 20s));
  EXPECT_EQ(EncoderPids(id), std::vector<int>{again});

  // The schedule turns the camera off: "TIME OFF" in every cycle and no encoder.
  const std::size_t mark = service.Size();
  Execute("update dbo.cameras set force_start = 0, enabled = 0 where id = N'" + id + "'");
  auto off = service.WaitFor("TIME OFF", 15s, mark);
  ASSERT_TRUE(off.has_value()) << service.Output();
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(again) && EncoderPids(id).empty(); }, 10s));
  EXPECT_TRUE(service.WaitFor("TIME OFF", 15s, *off).has_value());
  EXPECT_TRUE(EncoderPids(id).empty());
}

// An encoder whose output freezes is counted at every check and killed after the eleventh bad
// one; the schedule cycle starts it again with a new id.
TEST_F(WholeService, FrozenEncoderKilledAfterItsEleventhBadCheckAndStartedAgain) {
  const std::string id = Unique("frozen");
  ids_.push_back(id);
  StartDatabase(Script(CameraRow(id, "code", "127.0.0.1", "frozen-source", "", true), "",
                       "-i {source} --interval 100 --freeze-after 3", "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  Service& service = StartService(ServerArguments(id));
  const int encoder = WaitForOneEncoder(id);
  ASSERT_NE(encoder, 0) << service.Output();

  auto first = service.WaitFor("[0] Frame Freeze Detected", 20s);
  ASSERT_TRUE(first.has_value()) << service.Output();
  auto tenth = service.WaitFor("[10] Frame Freeze Detected", 60s, *first);
  ASSERT_TRUE(tenth.has_value()) << service.Output();
  const std::string killLine = "11 Killing Process " + std::to_string(encoder) + " due to Frame Freeze";
  ASSERT_TRUE(service.WaitFor(killLine, 10s, *tenth).has_value()) << service.Output();
  // Every count from 0 to 10 came, one per check, before the kill.
  const std::string output = service.Output();
  for (int n = 0; n <= 10; ++n)
    EXPECT_NE(output.find("[" + std::to_string(n) + "] Frame Freeze Detected"), std::string::npos) << n;
  EXPECT_EQ(output.find("[11] Frame Freeze Detected"), std::string::npos);

  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(encoder); }, 10s));
  const int again = WaitForOneEncoder(id, encoder);
  EXPECT_NE(again, 0) << service.Output();
  test::ReapDescendants({encoder});
}

// Server mode under a template that quotes neither placeholder: a public stream that reads as
// encoder options reaches the encoder as its one input argument, and an output root with a
// blank leaves the playlist path whole.
TEST_F(WholeService, ServerModeKeepsEachValueOneArgument) {
  const std::string id = Unique("whole");
  ids_.push_back(id);
  const std::string publicStream = "pub -f mp4 -y " + dir_.path() + "/owned.mp4";
  const std::string live = dir_.path() + "/my live";
  StartDatabase(Script(CameraRow(id, "code", "127.0.0.1", publicStream, "", true), "",
                       "-i {source} --interval 100 {target}", "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  Service& service = StartService({"--mode", "server", "--camName", id, "--liveOutput", live, "--serviceRoot",
                                   root_, "--ffmpeg", test::HelperPath("fake_encoder")});
  const int encoder = WaitForOneEncoder(id);
  ASSERT_NE(encoder, 0) << service.Output();
  const std::vector<std::string> expected{"-i", publicStream, "--interval", "100", live + "/" + id + "/index.m3u8"};
  EXPECT_EQ(EncoderArguments(encoder), expected);
  EXPECT_TRUE(fs::is_directory(live + "/" + id));
}

// The console's reader goes away after the first lines, as under "norvane ... | head -n 5", and
// standard error goes with it (one pipe): the run goes on without a console. Its records keep
// coming, its encoder stays its own child, and the schedule still stops that encoder.
TEST_F(WholeService, ARunWhoseConsoleReaderHasGoneGoesOn) {
  const std::string id = Unique("headless");
  ids_.push_back(id);
  StartDatabase(Script(CameraRow(id, "code", "127.0.0.1", "source", "", true), "",
                       "-i {source} --interval 100", "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  Service& service = StartService(ServerArguments(id), 5);
  ASSERT_TRUE(WaitUntil([&] { return service.ConsoleClosed(); }, 20s)) << service.Output();
  const int encoder = WaitForOneEncoder(id);
  ASSERT_NE(encoder, 0) << service.Output();

  // Watchdog checks go on, each of which writes a console line before its record.
  const auto seen = Records().size();
  EXPECT_TRUE(WaitUntil([&] { return Records().size() >= seen + 3; }, 30s)) << "the records stopped";
  EXPECT_TRUE(service.Running()) << service.EndText();
  EXPECT_EQ(ParentOf(encoder), service.Pid());
  EXPECT_EQ(EncoderPids(id), std::vector<int>{encoder});

  // The schedule turns the camera off: the run stops its encoder and goes on saying so.
  Execute("update dbo.cameras set force_start = 0, enabled = 0 where id = N'" + id + "'");
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(encoder) && EncoderPids(id).empty(); }, 15s));
  RecordsOnceSeen("TIME OFF", 2);
  EXPECT_TRUE(service.Running()) << service.EndText();
}

// The service killed with SIGKILL leaves its encoder (and the encoder's child) running; the next
// start kills them both and then serves normally. The test encoder writes nothing after its
// first lines, so that nothing but the next start can end it.
TEST_F(WholeService, NextStartKillsWhatAKilledRunLeftBehind) {
  const std::string id = Unique("left");
  ids_.push_back(id);
  StartDatabase(Script(CameraRow(id, "code", "127.0.0.1", "source", "", true), "",
                       "-i {source} --child --silent-after 0", "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  const auto arguments = ServerArguments(id);
  Service& first = StartService(arguments);
  const int encoder = WaitForOneEncoder(id);
  ASSERT_NE(encoder, 0) << first.Output();
  int child = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream children("/proc/" + std::to_string(encoder) + "/task/" + std::to_string(encoder) + "/children");
    return static_cast<bool>(children >> child);
  }, 10s));
  first.Kill();
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(test::ProcessEnded(encoder)) << "the service has no shutdown step";
  ASSERT_FALSE(test::ProcessEnded(child));

  Service& second = StartService(arguments);
  ASSERT_TRUE(second.WaitFor("Service Centre: Cameras - " + id, 20s).has_value()) << second.Output();
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(encoder) && test::ProcessEnded(child); }, 10s));
  test::ReapDescendants({encoder, child});
  const int fresh = WaitForOneEncoder(id, encoder);
  EXPECT_NE(fresh, 0) << second.Output();
  EXPECT_TRUE(second.WaitFor("[" + id + "][", 10s).has_value());
}

// Client mode: a camera code with a double quote and blanks reaches the encoder inside its one
// source argument, and no console line and no GELF record shows it, although the encoder
// prints its input address (lower-cased by the line buffer) as its latest line all the time.
TEST_F(WholeService, ClientModeKeepsTheCameraCodeWholeAndOutOfTheLogs) {
  const std::string id = Unique("client");
  const std::string code = "Se\"cR et 7";
  Service& service = StartClientCamera(id, code);
  const int encoder = WaitForOneEncoder(id);
  ASSERT_NE(encoder, 0) << service.Output();

  const std::vector<std::string> expected{"-i", "rtsp://admin:" + code + "@127.0.0.1:554", "--silent-after", "0",
                                          "rtsp://127.0.0.1:1/cam-" + id};
  EXPECT_EQ(EncoderArguments(encoder), expected);

  // The watchdog logs the latest line (the input address) at its checks, and the path status.
  ASSERT_TRUE(service.WaitFor("input #0, rtsp, from", 20s).has_value()) << service.Output();
  ASSERT_TRUE(service.WaitFor("[Stream] src-1", 20s).has_value()) << service.Output();
  ASSERT_TRUE(service.WaitFor("[TELNET] ", 20s).has_value()) << service.Output();
  // Let a few more checks pass, until their records have come too.
  auto mark = service.WaitFor("input #0, rtsp, from", 10s, *service.WaitFor("[Stream] src-1", 1ms));
  ASSERT_TRUE(mark.has_value());
  const auto records = RecordsOnceSeen("input #0, rtsp, from", 2);  // the watchdog's line checks
  for (const std::string& piece : {std::string("cR et 7"), std::string("cr et 7")}) {
    EXPECT_EQ(Lower(service.Output()).find(Lower(piece)), std::string::npos) << service.Output();
    for (const auto& record : records) EXPECT_EQ(Lower(record).find(Lower(piece)), std::string::npos) << record;
  }
}

// Camera ids that are no plain file names: each such camera is left out with a line under its
// id, no copy lands outside the program's directory, and the other cameras run with one encoder
// each. Two ids that differ only in letter case are named at start-up.
TEST_F(WholeService, CameraIdsThatAreNoPlainFileNamesAreLeftOut) {
  const std::string good = Unique("good"), slash = Unique("p") + "/x", escape = Unique("t") + "/../../esc";
  const std::string upper = Unique("Twin"), lower = Unique("twin");
  ids_ = {good, upper};
  std::string rows;
  for (const auto& id : {good, slash, escape, std::string(), upper, lower})
    rows += CameraRow(id, "code", "127.0.0.1", "", "rtsp://127.0.0.1:1/cam", true);
  StartDatabase(Script(rows, "-i {source} {target}", "", "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  Service& service = StartService({"--mode", "client", "--id", Unique("centre"), "--ffmpeg",
                                   test::HelperPath("fake_encoder")});
  auto listed = service.WaitFor("Service Centre: Cameras - ", 20s);
  ASSERT_TRUE(listed.has_value()) << service.Output();
  ASSERT_TRUE(service.WaitFor("\n", 1s, *listed).has_value());
  std::string cameras = service.Output().substr(*listed);
  cameras = cameras.substr(0, cameras.find('\n'));
  for (const auto& id : {good, upper, lower}) EXPECT_NE(cameras.find(id), std::string::npos) << cameras;
  EXPECT_EQ(cameras.find('/'), std::string::npos) << cameras;
  for (const auto& id : {slash, escape, std::string()})
    EXPECT_TRUE(service.WaitFor("[" + id + "][", 1s).has_value()) << id << "\n" << service.Output();
  EXPECT_NE(service.Output().find("so this camera is left out of the run"), std::string::npos);
  EXPECT_TRUE(
      service.WaitFor("The camera ids '" + upper + "' and '" + lower + "' differ only in letter case", 5s).has_value())
      << service.Output();

  // Several cycles later: one encoder for the good camera and for the first twin, none else.
  const int encoder = WaitForOneEncoder(good);
  ASSERT_NE(encoder, 0) << service.Output();
  const std::regex probed("\\[" + good + "\\]\\[[^\\]]*\\] \\[TELNET\\]");
  EXPECT_TRUE(WaitUntil([&] {
    const std::string output = service.Output();
    return std::distance(std::sregex_iterator(output.begin(), output.end(), probed), std::sregex_iterator()) >= 4;
  }, 20s)) << "four cycles";
  EXPECT_EQ(EncoderPids(good), std::vector<int>{encoder});
  EXPECT_EQ(EncoderPids(upper).size(), 1u);  // either twin's: the lookup ignores letter case
  std::vector<int> fromHere;  // every process but the service that runs a file of this test's directory
  for (const auto& entry : platform::ListProcesses(true))
    if (entry.executable.starts_with(dir_.path() + "/") && entry.pid != service.Pid()) fromHere.push_back(entry.pid);
  std::sort(fromHere.begin(), fromHere.end());
  std::vector<int> expected{encoder, EncoderPids(upper).at(0)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fromHere, expected);
  EXPECT_FALSE(fs::exists(dir_.path() + "/esc.exe"));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(base_)) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{EncoderName(upper) + ".exe", EncoderName(good) + ".exe",
                                              EncoderName(lower) + ".exe", "norvane"}));
}

// Server mode: an id of ".." would put the camera's output directory outside "liveOutput".
TEST_F(WholeService, ServerCameraWhoseIdLeavesTheOutputDirectoryIsNotServed) {
  ids_.push_back("..");
  StartDatabase(Script(CameraRow("..", "code", "127.0.0.1", "source", "", true), "",
                       "-i {source} {target}", "http://127.0.0.1:9"));
  Service& service = StartService(ServerArguments(".."));
  ASSERT_TRUE(service.WaitFor("[..][", 20s).has_value()) << service.Output();
  ASSERT_TRUE(service.WaitFor("[FATAL][", 10s).has_value()) << service.Output();  // a run without streams
  EXPECT_TRUE(EncoderPids("..").empty());
  EXPECT_FALSE(fs::exists(root_ + "/" + EncoderName("..") + ".exe"));
}

// The operator deleted the copy to pick up a new encoder while a killed run's encoder still
// ran it: the next start kills that encoder and makes the copy anew; a process of the same name
// run from another file is none of this copy's and stays.
TEST_F(WholeService, NextStartKillsTheLeftoverOfADeletedCopy) {
  const std::string id = Unique("deleted");
  ids_.push_back(id);
  StartDatabase(Script(CameraRow(id, "code", "127.0.0.1", "source", "", true), "",
                       "-i {source} --silent-after 0", "http://127.0.0.1:9"));
  time_.Set(TodayAt("12:30:00"));
  const auto arguments = ServerArguments(id);
  Service& first = StartService(arguments);
  const int leftover = WaitForOneEncoder(id);
  ASSERT_NE(leftover, 0) << first.Output();
  first.Kill();
  ASSERT_TRUE(fs::remove(root_ + "/" + EncoderName(id) + ".exe"));

  fs::create_directories(dir_.path() + "/elsewhere");
  platform::Process foreign;
  foreign.StartInfo = {test::CopyHelper("fake_encoder", dir_.path() + "/elsewhere", EncoderName(id) + ".exe"),
                       "--silent-after 0", ""};
  foreign.Start();

  Service& second = StartService(arguments);
  ASSERT_TRUE(second.WaitFor("Service Centre: Cameras - " + id, 20s).has_value()) << second.Output();
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessEnded(leftover); }, 10s));
  test::ReapDescendants({leftover});
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_ + "/" + EncoderName(id) + ".exe"); }, 10s));  // made anew
  EXPECT_FALSE(test::ProcessEnded(foreign.Id()));
  // Once the other process has gone, the run starts its own encoder.
  foreign.Kill(true);
  EXPECT_NE(WaitForOneEncoder(id, leftover), 0) << second.Output();
}

// Client mode: the encoder prints its input address with a camera code that holds a line end,
// so that the address comes as two lines, and the second one stays its latest line, which the
// watchdog logs at every check. Neither piece of the code shows on the console or in a record.
TEST_F(WholeService, ClientModeMasksEachLineOfACameraCode) {
  const std::string id = Unique("twoline");
  Service& service = StartClientCamera(id, "Line-One-Part\nLine-Two-Part");
  ASSERT_NE(WaitForOneEncoder(id), 0) << service.Output();

  // Two checks of the watchdog log the latest line, the address's second line.
  const auto first = service.WaitFor("@127.0.0.1:554':", 20s);
  ASSERT_TRUE(first.has_value()) << service.Output();
  ASSERT_TRUE(service.WaitFor("@127.0.0.1:554':", 20s, *first).has_value()) << service.Output();
  const auto records = RecordsOnceSeen("@127.0.0.1:554':", 2);  // the watchdog's line checks
  for (const std::string piece : {"line-one-part", "line-two-part"}) {
    EXPECT_EQ(Lower(service.Output()).find(piece), std::string::npos) << service.Output();
    for (const auto& record : records) EXPECT_EQ(Lower(record).find(piece), std::string::npos) << record;
  }
}

// Client mode: a camera row's LAN address with control characters, C0 and 8-bit (U+009B, which
// terminals take as the start of a control sequence), stands in the encoder's input address,
// the latest line that the watchdog logs at every check. The console shows them escaped and
// holds no raw control; the record keeps them (JSON escapes the C0 ones).
TEST_F(WholeService, ClientModeConsoleShowsAnEncoderLinesControlCharactersEscaped) {
  const std::string id = Unique("control");
  Service& service = StartClientCamera(id, "code", "127.0.0.1\x1b[2J\x07\u009b" "1m");
  ASSERT_NE(WaitForOneEncoder(id), 0) << service.Output();

  const std::string shown = "@127.0.0.1\\x1b[2j\\x07\\x9b1m:554':";  // lower-cased as the line is stored
  ASSERT_TRUE(service.WaitFor(shown, 20s).has_value()) << service.Output();
  // The line check's record keeps the text as it is.
  RecordsOnceSeen("@127.0.0.1\\u001b[2j\\u0007\u009b" "1m:554':", 1);
  const auto output = service.Output();
  for (std::size_t at = 0; at < output.size(); ++at) {
    const auto u = static_cast<unsigned char>(output[at]);
    const auto next = at + 1 < output.size() ? static_cast<unsigned char>(output[at + 1]) : 0;
    const bool raw = (u < 0x20 && u != '\n' && u != '\t') || u == 0x7f || (u == 0xc2 && next >= 0x80 && next <= 0x9f);
    ASSERT_FALSE(raw) << "a raw control at " << at << " of the console: " << output;
  }
}

// Four cameras that are switched off (each probe waits its full 500 ms) stand ahead of one whose
// encoder ends 3 s after its start. Each schedule cycle then finds that encoder ended at its
// turn, about 4 s after the start, however fresh the process table was when the cycle began,
// and starts it again: one encoder for every turn.
TEST_F(WholeService, ClientModeStartsAnEncoderThatEndedWhileTheCamerasBeforeItWereProbed) {
  const std::string silent = test::CameraPort::LoopbackAddress(11);
  test::CameraPort switchedOff(silent, false);
  if (!switchedOff.ok()) GTEST_SKIP() << "port 554 cannot be bound here (needs the right to bind it)";

  std::string rows;
  for (int i = 1; i <= 4; ++i) {
    ids_.push_back(Unique("off-" + std::to_string(i)));
    rows += CameraRow(ids_.back(), "code", silent, "", "rtsp://127.0.0.1:1/off", true);
  }
  const std::string id = Unique("short");
  ids_.push_back(id);
  rows += CameraRow(id, "code", "127.0.0.1", "", "rtsp://127.0.0.1:1/short", true);
  media_ = std::make_unique<HttpFixture>([](const test::RecordedRequest&) -> std::optional<std::string> {
    return HttpFixture::Json("{\"source\": {\"id\": \"src\"}}");
  });
  StartDatabase(Script(rows, "-i {source} --interval 100 --exit-after 30 {target}", "", media_->BaseUrl()));
  time_.Set(TodayAt("12:30:00"));
  Service& service = StartService({"--mode", "client", "--id", Unique("centre"), "--ffmpeg", test::HelperPath("fake_encoder")});

  // Every encoder of the camera that the service starts, seen while it runs (each runs 3 s).
  std::set<int> started;
  const std::string turn = "[" + id + "][";
  auto turns = [&] {
    const auto output = service.Output();
    int n = 0;
    for (auto at = output.find(turn); at != std::string::npos; at = output.find(turn, at + 1))
      n += output.compare(output.find("] ", at) + 2, 8, "[TELNET]") == 0;
    return n;
  };
  auto collect = [&] {
    for (int pid : EncoderPids(id))
      if (ParentOf(pid) == service.Pid()) started.insert(pid);
  };
  ASSERT_TRUE(WaitUntil([&] {
    collect();
    return turns() >= 6;
  }, 60s)) << service.Output();
  WaitUntil([&] {
    collect();
    return false;
  }, 300ms);
  // A table read when the cycle began would still show the encoder (it ended 2 s later), and
  // it would be started at every other turn only: 3 of 6.
  EXPECT_GE(started.size(), 5u) << turns() << " turns\n" << service.Output();
}

}  // namespace
}  // namespace norvane

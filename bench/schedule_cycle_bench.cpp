// The schedule cycle's CPU cost with 200 streams whose encoders all run, beside 1000 unrelated
// processes. The Worker is loaded from the TDS server fixture (a process of its own, so its CPU
// is not counted) with every camera forced on; the first cycle starts the 200 encoders (the fake
// encoder, printing one line an hour), and the measured cycles then find every encoder running
// and change nothing. Measured: the CPU time of the thread that runs the cycle (statement, rows,
// process table, 200 decisions), and of the whole process over the same cycles.
//
// By default the cycles run in server mode (local clock, no probes), so that the turns follow
// each other at once. With "silent-probes" they run in client mode against a time service on
// loopback, and every camera's probe waits its full 500 ms for a LAN address that never answers
// (a listener on port 554 of a loopback address whose queue is full; binding port 554 needs
// root): a cycle then lasts about 100 s, and each turn sees what the rest of the machine
// created and ended meanwhile.
//
// Run: build/bench/schedule_cycle_bench [streams] [unrelated processes] [cycles] [silent-probes]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_lookup.hpp"
#include "supervisor/worker.hpp"
#include "support/camera_port.hpp"
#include "support/client_run.hpp"
#include "support/database_settings.hpp"
#include "support/http_fixture.hpp"
#include "support/process_support.hpp"
#include "support/tds_fixture.hpp"

extern char** environ;

namespace {

using namespace norvane;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Script(int streams, const std::string& centre, const std::string& lanip) {
  std::string script =
      "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));\n"
      "insert into dbo.app_config values (N'norvane', N'ffmpeg.client', N'--interval 3600000 {source} {target}');\n"
      "create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(100), stream_server nvarchar(50));\n"
      "insert into dbo.[training-centers] values (1, N'" + centre + "', N'Bench', N'media');\n"
      "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));\n"
      "insert into streaming_servers values (N'media', N'http://127.0.0.1:9/v3');\n"
      "create table dbo.cameras (id nvarchar(100), training_center_id int, start_time nvarchar(8), end_time nvarchar(8),\n"
      "  holidays nvarchar(100), enabled bit, force_start bit, lanip nvarchar(50));\n";
  for (int i = 0; i < streams; ++i)
    script += "insert into dbo.cameras values (N'" + centre + "-" + std::to_string(i) +
              "', 1, N'06:00', N'22:00', N'sunday', 1, 1, N'" + lanip + "');\n";
  return script;
}

void RunCycle(Worker& worker) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, worker.CheckStream(), boost::asio::detached);
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 200;
  const int unrelated = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 20;
  const bool silentProbes = argc > 4 && std::string(argv[4]) == "silent-probes";
  const std::string silentAddress = test::CameraPort::LoopbackAddress(9);
  std::unique_ptr<test::CameraPort> silent;
  if (silentProbes) {
    silent = std::make_unique<test::CameraPort>(silentAddress, false);
    if (!silent->ok()) {
      std::fprintf(stderr, "port 554 of %s cannot be bound\n", silentAddress.c_str());
      return 1;
    }
  }
  const std::string centre = "bench" + std::to_string(getpid());

  std::vector<pid_t> sleepers;
  for (int i = 0; i < unrelated; ++i) {
    char sleep[] = "sleep";
    char forever[] = "100000";
    char* args[] = {sleep, forever, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) == 0) sleepers.push_back(pid);
  }

  test::TdsServerFixture database;
  database.Start(Script(streams, centre, silentAddress), {.user = "norvane", .password = "secret"});
  test::HttpFixture timeService([](const test::RecordedRequest&) -> std::optional<std::string> {
    return test::HttpFixture::Json("{\"datetime\":\"2026-12-14T10:00:00\"}");
  });

  std::ostringstream console;
  platform::Console::RedirectOutput(&console);
  // Loaded as a client-mode run (a centre with its cameras), then run as server mode cycles.
  test::SetClientRunArguments(centre);
  for (auto* mode : {&Vars::Installation.client, &Vars::Installation.server}) {
    mode->database = test::DatabaseSettingsFor(database, "norvane", "secret");
    mode->gelfHost.value = "127.0.0.1";
    mode->timeServiceUrl.value = timeService.BaseUrl();
  }
  auto worker = std::make_unique<Worker>();
  if (!silentProbes) {
    Vars::Mode = ExecuteMode::Server;
    worker->IsServer = true;
  }

  RunCycle(*worker);  // starts every encoder and records its id
  int running = 0;
  for (const auto& stream : Vars::Streams) running += stream->ProcessExists();
  RunCycle(*worker);  // warm-up of the steady state

  const double wall0 = WallSeconds(), thread0 = ThreadCpuSeconds(), process0 = ProcessCpuSeconds();
  for (int i = 0; i < cycles; ++i) RunCycle(*worker);
  const double wall = (WallSeconds() - wall0) / cycles;
  const double thread = (ThreadCpuSeconds() - thread0) / cycles;
  const double process = (ProcessCpuSeconds() - process0) / cycles;

  // The part of it that the process table takes: the one pass when a cycle begins, and each
  // turn's lookup, when nothing was created since the last look and when something was.
  const double table0 = ThreadCpuSeconds();
  for (int i = 0; i < cycles; ++i) (void)ProcessLookup();
  const double table = (ThreadCpuSeconds() - table0) / cycles;
  ProcessLookup lookup;
  const double quiet0 = ThreadCpuSeconds();
  for (const auto& stream : Vars::Streams) (void)lookup.Exists(stream->ExecutableProcessName());
  const double quiet = (ThreadCpuSeconds() - quiet0) / Vars::Streams.size();
  double created = 0;
  for (const auto& stream : Vars::Streams) {
    pid_t pid;
    char truth[] = "true";
    char* args[] = {truth, nullptr};
    posix_spawnp(&pid, "true", nullptr, nullptr, args, environ);
    waitpid(pid, nullptr, 0);
    const double t0 = ThreadCpuSeconds();
    (void)lookup.Exists(stream->ExecutableProcessName());
    created += ThreadCpuSeconds() - t0;
  }
  created /= Vars::Streams.size();
  const double perStream0 = ThreadCpuSeconds();
  for (const auto& stream : Vars::Streams) (void)stream->ProcessExists();
  const double perStream = ThreadCpuSeconds() - perStream0;
  const int processes = static_cast<int>(platform::ListProcesses().size());

  platform::Console::RedirectOutput(nullptr);
  if (getenv("BENCH_LOG")) std::fputs(console.str().c_str(), stderr);
  std::printf("%d streams (%d encoders running), %d processes in the table, %d cycles, %s\n", streams, running,
              processes, cycles, silentProbes ? "client mode, every probe unanswered" : "server mode");
  std::printf("cycle: %.2f ms CPU on the cycle's thread, %.2f ms CPU of the whole process, %.2f ms wall\n",
              thread * 1e3, process * 1e3, wall * 1e3);
  std::printf("  of which the one pass over the process table: %.2f ms\n", table * 1e3);
  std::printf("  a turn's lookup: %.1f us with no process created since the last, %.1f us after one\n",
              quiet * 1e6, created * 1e6);
  std::printf("share of one core at the loop's pace (cycle + 2000 ms): %.3f %% (thread), %.3f %% (process)\n",
              100 * thread / (wall + 2.0), 100 * process / (wall + 2.0));
  std::printf("for comparison, one pass per stream (%d x Stream::ProcessExists): %.1f ms\n", streams,
              perStream * 1e3);

  for (const auto& stream : Vars::Streams) stream->Process()->Kill();
  std::vector<int> encoders;
  for (const auto& stream : Vars::Streams)
    for (int pid : platform::ProcessIdsNamed(stream->ExecutableProcessName())) encoders.push_back(pid);
  test::WaitUntil([&] {
    for (const auto& stream : Vars::Streams)
      if (stream->ProcessExists()) return false;
    return true;
  });
  const std::string base = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  for (const auto& stream : Vars::Streams) {
    std::error_code ignored;
    std::filesystem::remove(base + "/" + stream->ExecutableProcessName() + ".exe", ignored);
  }
  Vars::Streams.clear();
  worker.reset();
  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  return 0;
}

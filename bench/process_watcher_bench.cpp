// The watchdog's CPU cost per cycle with 200 streams: one time-service request per stream and
// cycle, and in client mode one media-server path request too, against local fixtures over
// HTTP and HTTPS. The fixtures run in a child process, so the process CPU time measured here
// (getrusage) is the watchdog's alone: requests, answers read, frame checks, log lines and
// their GELF records (sent to a loopback port where nobody listens). The closing pauses are
// shortened to 1 ms, which changes no CPU cost, so that the cycles can follow each other.
//
// Run: build/bench/process_watcher_bench [streams] [cycles]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_watcher.hpp"
#include "supervisor/stream.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace norvane;

// Counts the console lines instead of showing them.
class LineCounter : public std::streambuf {
 public:
  std::size_t Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void WaitFor(std::size_t lines) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_ >= lines; });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == '\n') Add(1);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::size_t lines = 0;
    for (std::streamsize i = 0; i < n; ++i) lines += s[i] == '\n';
    if (lines) Add(lines);
    return n;
  }

 private:
  void Add(std::size_t n) {
    std::lock_guard lock(mutex_);
    lines_ += n;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t lines_ = 0;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Peers {
  std::string timeHttp, timeHttps, mediaHttp, mediaHttps, caFile;
};

// The child: the four fixtures, until the parent closes its end of the pipe.
[[noreturn]] void ServeFixtures(int reportFd, int stopFd) {
  {
    // 12:30 of today: outside every cooling window.
    const auto now = platform::DateTime::Now();
    char datetime[64];
    std::snprintf(datetime, sizeof datetime, "%04d-%02d-%02dT12:30:00.0000000", now.Year(), now.Month(), now.Day());
    const std::string timeAnswer = test::HttpFixture::Json(std::string(R"({"abbreviation":"IST","datetime":")") +
                                                           datetime + R"(","timezone":"Asia/Kolkata"})");
    const std::string mediaAnswer =
        test::HttpFixture::Json(R"({"name":"cam","ready":true,"source":{"type":"rtmpConn","id":"a1b2"},"readers":[]})");
    auto time = [&](const test::RecordedRequest&) { return timeAnswer; };
    auto media = [&](const test::RecordedRequest&) { return mediaAnswer; };
    const auto& tls = test::TlsFiles::Loopback();
    test::HttpFixture timeHttp(time), timeHttps(time, &tls), mediaHttp(media), mediaHttps(media, &tls);
    const std::string report = timeHttp.BaseUrl() + "\n" + timeHttps.BaseUrl() + "\n" + mediaHttp.BaseUrl() + "\n" +
                               mediaHttps.BaseUrl() + "\n" + tls.certFile + "\n";
    if (write(reportFd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(1);
    close(reportFd);
    char byte;
    while (read(stopFd, &byte, 1) > 0) {
    }
  }
  _exit(0);
}

Peers StartFixtures(pid_t& child, int& stopFd) {
  int report[2], stop[2];
  if (pipe(report) != 0 || pipe(stop) != 0) std::abort();
  child = fork();
  if (child == 0) {
    close(report[0]);
    close(stop[1]);
    ServeFixtures(report[1], stop[0]);
  }
  close(report[1]);
  close(stop[0]);
  stopFd = stop[1];
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(report[0]);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (lines.size() != 5) {
    std::fprintf(stderr, "the fixtures did not start\n");
    std::exit(1);
  }
  return {lines[0], lines[1], lines[2], lines[3], lines[4]};
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 200;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 10;
  pid_t child = 0;
  int stopFd = -1;
  const Peers peers = StartFixtures(child, stopFd);  // before any thread of this process

  LineCounter counter;
  std::ostream console(&counter);
  platform::Console::RedirectOutput(&console);
  Vars::CenterId = "centre";
  Vars::CenterName = "Centre";
  Vars::Installation.client.gelfHost.value = "127.0.0.1";
  Vars::Installation.server.gelfHost.value = "127.0.0.1";
  Vars::Installation.mediaServer.user.value = "watcher";
  Vars::Installation.mediaServer.password.value = "media-pass";
  platform::HttpOptions options;
  options.caFile = peers.caFile;
  platform::SetDefaultHttpOptions(options);
  for (int i = 0; i < streams; ++i)
    Vars::Streams.push_back(std::make_shared<Stream>(std::to_string(100000 + i), std::nullopt, std::nullopt, "/tmp",
                                                     CamAdditionalDetails{}, CamLocalAddress{}));
  ProcessWatcher watcher;
  ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(1));
  asio::thread_pool pool(4);

  struct Config {
    const char* name;
    ExecuteMode mode;
    const std::string* time;
    const std::string* media;
  };
  const Config configs[] = {
      {"server mode, HTTP ", ExecuteMode::Server, &peers.timeHttp, &peers.mediaHttp},
      {"client mode, HTTP ", ExecuteMode::Client, &peers.timeHttp, &peers.mediaHttp},
      {"server mode, HTTPS", ExecuteMode::Server, &peers.timeHttps, &peers.mediaHttps},
      {"client mode, HTTPS", ExecuteMode::Client, &peers.timeHttps, &peers.mediaHttps},
  };
  std::printf("%d streams, %d cycles each; CPU of the whole process per cycle\n", streams, cycles);
  int frame = 0;
  for (const auto& config : configs) {
    Vars::Mode = config.mode;
    Vars::Installation.client.timeServiceUrl.value = *config.time;
    Vars::Installation.server.timeServiceUrl.value = *config.time;
    Vars::StreamingServer = streaming_server{"media-1", *config.media};
    // Every check logs the latest line, and in client mode "[Stream] a1b2".
    const std::size_t linesPerCycle = static_cast<std::size_t>(streams) * (config.mode == ExecuteMode::Client ? 2 : 1);
    auto cycle = [&] {
      ++frame;
      for (const auto& s : Vars::Streams) s->LastMessage.Store("frame=" + std::to_string(frame) + " fps=25 q=-1.0");
      const std::size_t target = counter.Lines() + linesPerCycle;
      asio::co_spawn(pool, watcher.CheckStream(), asio::use_future).get();
      counter.WaitFor(target);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the closing pauses
    };
    cycle();  // warm-up: certificates loaded, first allocations
    const double cpuStart = CpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) cycle();
    const double cpu = (CpuSeconds() - cpuStart) / cycles;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() / cycles - 0.020;
    const int requests = config.mode == ExecuteMode::Client ? 2 : 1;
    std::printf("%s: %7.1f ms CPU per cycle (%5.1f us per request), cycle done in %6.1f ms; "
                "%.2f %% of one core at one cycle per 2 s\n",
                config.name, cpu * 1e3, cpu * 1e6 / (streams * requests), wall * 1e3, cpu / 2.0 * 100);
  }

  // The frame checks alone (server mode: no request), to tell the watchdog's own work (the
  // comparison, the log line and its record) from the cost of the requests.
  {
    Vars::Mode = ExecuteMode::Server;
    auto checks = [&] {
      ++frame;
      for (const auto& s : Vars::Streams) s->LastMessage.Store("frame=" + std::to_string(frame) + " fps=25 q=-1.0");
      std::vector<std::future<void>> done;
      for (const auto& s : Vars::Streams) done.push_back(asio::co_spawn(pool, ProcessWatcher::FrameCheck(*s), asio::use_future));
      for (auto& f : done) f.get();
    };
    checks();
    const double cpuStart = CpuSeconds();
    for (int i = 0; i < cycles; ++i) checks();
    const double cpu = (CpuSeconds() - cpuStart) / cycles;
    std::printf("frame checks only  : %7.1f ms CPU per cycle (%5.1f us per stream)\n", cpu * 1e3, cpu * 1e6 / streams);
  }
  pool.join();
  platform::Console::RedirectOutput(nullptr);
  close(stopFd);
  waitpid(child, nullptr, 0);
}

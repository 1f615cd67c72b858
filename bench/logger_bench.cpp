// One log call of a 100-byte message with the console going to /dev/null and the records to a
// UDP socket on loopback that nobody reads, and the parts of that call: the JSON text and its
// compression.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "logging/gelf_logger.hpp"
#include "logging/logger.hpp"
#include "platform/console.hpp"
#include "shared/vars.hpp"

namespace {

using namespace norvane;

const std::string kMessage(100, 'm');

// Takes the GELF port on a loopback address of its own, so that sends have a peer.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(GelfLogger::GelfPort);
    inet_pton(AF_INET, "127.71.0.9", &address.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind 127.71.0.9:12201");
  }
  ~Sink() { close(fd_); }

 private:
  int fd_;
};

void SetUpRun() {
  static Sink sink;
  static std::ofstream devNull("/dev/null");
  platform::Console::RedirectOutput(&devNull);
  Vars::Mode = ExecuteMode::Client;
  Vars::CenterId = "7f3a9c";
  Vars::CenterName = "North Training Centre";
  Vars::StreamingServer = streaming_server{"media-1", "http://127.0.0.1:9997"};
  Vars::Installation.client.gelfHost.value = "127.71.0.9";
}

void BM_LoggerLog(benchmark::State& state) {
  SetUpRun();
  Logger::Log("cam-101", kMessage);  // creates the sender
  for (auto _ : state) Logger::Log("cam-101", kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLog);

void BM_ToJson(benchmark::State& state) {
  SetUpRun();
  const auto record = Logger::MakeRecord("cam-101", kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(record));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToJson);

void BM_GzipMessage(benchmark::State& state) {
  SetUpRun();
  const auto text = ToJson(Logger::MakeRecord("cam-101", kMessage));
  for (auto _ : state) benchmark::DoNotOptimize(GelfLogger::GzipMessage(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GzipMessage);

void BM_ConsoleLine(benchmark::State& state) {
  SetUpRun();
  const auto now = platform::DateTime::Now();
  for (auto _ : state) benchmark::DoNotOptimize(Logger::ConsoleLine("cam-101", kMessage, now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleLine);

}  // namespace

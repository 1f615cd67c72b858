// One log call of a 100-byte message with the console going to /dev/null and the records to a
// UDP socket on loopback that nobody reads, and the parts of that call: the masking of secrets
// (200 cameras' codes known), the JSON text and its compression. Also the making of the
// masking's matcher for very long camera codes, with the heap it keeps.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/gelf_logger.hpp"
#include "logging/logger.hpp"
#include "logging/redact.hpp"
#include "platform/culture.hpp"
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

// The codes of 200 cameras: 10 characters each, drawn from letters, digits and a few signs.
std::vector<std::string> CameraCodes() {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#!$-_.";
  std::vector<std::string> codes;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string code;
    for (int c = 0; c < 10; ++c) {
      seed = seed * 1103515245u + 12345u;
      code += alphabet[(seed >> 16) % alphabet.size()];
    }
    codes.push_back(code);
  }
  return codes;
}
const std::vector<std::string> kCodes = CameraCodes();

// ffmpeg's lines as the frame check logs them: a progress line, and an error line that holds
// a camera's address with its code, as printed and as stored (lower-cased).
const std::string kProgressLine =
    "frame= 1500 fps= 25 q=-1.0 size=   10240kB time=00:01:00.00 bitrate=1398.1kbits/s speed=1.00x";
const std::string kAddressLine = "rtsp://admin:" + kCodes[137] + "@10.20.1.137:554: Connection refused";
const std::string kStoredAddressLine =
    platform::Culture::Invariant().ToLower("rtsp://admin:" + kCodes[137] + "@10.20.1.137:554: Connection refused");
const std::string kEncodedLine = "Input #0, rtsp, from 'rtsp://admin:" + kCodes[42] + "@10.20.1.42:554/live?a=%41%42':";

// The codes as the start-up load adds them, and the installation's passwords.
void AddRunSecrets() {
  for (const auto& code : kCodes) AddKnownSecret(code);
  AddKnownSecret("database-Passw0rd");
  AddKnownSecret("media-Passw0rd");
}
void AddCameraCodes() {
  static const bool added = (AddRunSecrets(), true);
  (void)added;
}

void SetUpRun() {
  static Sink sink;
  AddCameraCodes();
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

void BM_LoggerLogAddressLine(benchmark::State& state) {
  SetUpRun();
  Logger::Log("cam-101", kAddressLine);
  for (auto _ : state) Logger::Log("cam-101", kAddressLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLogAddressLine);

// The masking alone, per line, under the culture of the run.
void BM_MaskSecrets(benchmark::State& state, const std::string& line) {
  SetUpRun();
  const auto culture = platform::Culture::Current();
  MaskSecrets(line, culture);  // builds the matcher
  for (auto _ : state) benchmark::DoNotOptimize(MaskSecrets(line, culture));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK_CAPTURE(BM_MaskSecrets, message100, kMessage);
BENCHMARK_CAPTURE(BM_MaskSecrets, progress, kProgressLine);
BENCHMARK_CAPTURE(BM_MaskSecrets, address, kAddressLine);
BENCHMARK_CAPTURE(BM_MaskSecrets, storedAddress, kStoredAddressLine);
BENCHMARK_CAPTURE(BM_MaskSecrets, encoded, kEncodedLine);

// The matcher for state.range(0) codes of 100,000 characters each; "heap" is what it keeps.
void BM_MatcherForLongCodes(benchmark::State& state) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#!$-_.";
  std::vector<std::string> codes(static_cast<std::size_t>(state.range(0)));
  std::uint32_t seed = 777;
  for (auto& code : codes) {
    for (int c = 0; c < 100'000; ++c) {
      seed = seed * 1103515245u + 12345u;
      code += alphabet[(seed >> 16) % alphabet.size()];
    }
  }
  const auto culture = platform::Culture::Current();
  const auto heap = [] {
    const auto info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
  };
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ForgetKnownSecretsForTesting();
    MaskSecrets("", culture);
    const auto before = heap();
    for (const auto& code : codes) AddKnownSecret(code);
    state.ResumeTiming();
    MaskSecrets("", culture);  // builds the matcher
    state.PauseTiming();
    kept = heap() - before - static_cast<double>(codes.size() * 100'000);
    state.ResumeTiming();
  }
  state.counters["heap"] = benchmark::Counter(kept, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  ForgetKnownSecretsForTesting();
  AddRunSecrets();
}
BENCHMARK(BM_MatcherForLongCodes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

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

// test-label: integration
// test-sanitize: thread
// The watchdog: its construction, the cooling check against a scripted time service, the
// per-stream operation and the cycle, overlapping operations of one stream.

#include "supervisor/process_watcher.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "platform/culture.hpp"
#include "platform/http_client.hpp"
#include "shared/vars.hpp"
#include "supervisor/stream.hpp"
#include "support/console_capture.hpp"
#include "support/coroutine_runner.hpp"
#include "support/encoder_stream.hpp"
#include "support/http_fixture.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

// An entry of PreviousMessages as Find gives it.
std::optional<std::optional<std::string>> Entry(std::optional<std::string> line) { return line; }

namespace asio = boost::asio;
using platform::DateTime;
using test::EncoderStream;
using test::HttpFixture;
using test::RecordedRequest;
using test::UniqueCameraId;

// "2024-03-05T01:00:00.0000000": a local reading at full precision, without offset.
std::string IsoText(DateTime t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", t.Year(), t.Month(), t.Day(), t.Hour(),
                t.Minute(), t.Second(), static_cast<long long>(t.FractionTicks()));
  return text;
}

// ticks since midnight from "hh:mm:ss.fffffff"
std::int64_t TimeOfDay(const std::string& text) {
  int h = 0, m = 0, s = 0;
  long long f = 0;
  std::sscanf(text.c_str(), "%d:%d:%d.%lld", &h, &m, &s, &f);
  return h * DateTime::TicksPerHour + m * DateTime::TicksPerMinute + s * DateTime::TicksPerSecond + f;
}

// A time service that answers every request with the instant it is told.
class TimeService {
 public:
  TimeService()
      : server_([this](const RecordedRequest&) {
          std::lock_guard lock(mutex_);
          if (status_ != 200) return HttpFixture::Answer(status_, "{}");
          return HttpFixture::Json(R"({"abbreviation":"IST","datetime":")" + IsoText(now_) + "\"}");
        }) {
    Vars::Installation.client.timeServiceUrl.value = server_.BaseUrl();
    Vars::Installation.server.timeServiceUrl.value = server_.BaseUrl();
  }
  ~TimeService() {
    Vars::Installation.client.timeServiceUrl.value.reset();
    Vars::Installation.server.timeServiceUrl.value.reset();
  }
  void Answer(DateTime now, int status = 200) {
    std::lock_guard lock(mutex_);
    now_ = now;
    status_ = status;
  }
  HttpFixture& Server() { return server_; }

 private:
  std::mutex mutex_;
  DateTime now_;
  int status_ = 200;
  HttpFixture server_;
};

DateTime Today() { return DateTime::Now().Date(); }
DateTime TodayAt(const std::string& timeOfDay) { return Today().AddTicks(TimeOfDay(timeOfDay)); }

void UseArguments(const std::vector<std::string>& arguments) {
  Vars::Args = Extensions::ParseCommandLineArgs(arguments);
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::ResetForTesting();
    Vars::Mode = ExecuteMode::Server;
    Vars::CenterId = "centre";
    // Records go to a loopback port where nobody listens.
    Vars::Installation.client.gelfHost.value = "127.0.0.1";
    Vars::Installation.server.gelfHost.value = "127.0.0.1";
    platform::HttpOptions options;
    options.timeLimit = std::chrono::seconds(10);
    platform::SetDefaultHttpOptions(options);
    Vars::Args.reset();
  }
  void TearDown() override {
    ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(1000));
    platform::SetDefaultHttpOptions({});
    Logger::ResetForTesting();
    Vars::Streams.clear();
    Vars::Args.reset();
    Vars::Mode = ExecuteMode::Client;
    Vars::Installation.client.gelfHost.value.reset();
    Vars::Installation.server.gelfHost.value.reset();
  }

  static void Cool(ProcessWatcher& watcher, Stream& stream) {
    test::RunCoroutine([&](auto) { return watcher.CoolingModeCheck(stream); });
  }

  test::ConsoleCapture console_;
};

TEST_F(WatchdogTest, CoolingPeriodComesFromTheArguments) {
  EXPECT_EQ(ProcessWatcher().CoolingPeriod, 60);  // no arguments at all
  struct Case {
    std::vector<std::string> arguments;
    std::int32_t period;
  };
  const Case cases[] = {
      {{"--mode", "server"}, 60},
      {{"--coolingPeriod", "90"}, 90},
      {{"--coolingPeriod=0"}, 0},
      {{"--coolingPeriod", "-30"}, -30},
      {{"--coolingPeriod", "3600"}, 3600},
  };
  for (const auto& c : cases) {
    UseArguments(c.arguments);
    EXPECT_EQ(ProcessWatcher().CoolingPeriod, c.period) << c.arguments.back();
  }
  for (const auto* bad : {"ninety", "3000000000"}) {
    UseArguments({"--coolingPeriod", bad});
    EXPECT_ANY_THROW(ProcessWatcher()) << bad;
  }
}

TEST_F(WatchdogTest, CoolingWindowsAfterEveryFullHourOfTheLocalDate) {
  struct Case {
    std::optional<std::string> period;  // none: no "coolingPeriod" argument
    std::string timeOfDay;
    int dayOffset;  // of the check time against the local date
    bool cooling;
  };
  const Case cases[] = {
      {{}, "00:59:59.9999999", 0, false},
      {{}, "01:00:00.0000000", 0, true},
      {{}, "01:01:00.0000000", 0, true},
      {{}, "01:01:00.0000001", 0, false},
      {{}, "23:00:30.0000000", 0, true},
      {{}, "00:00:30.0000000", 0, false},
      {{}, "12:30:00.0000000", 0, false},
      {{}, "01:00:30.0000000", 1, false},  // the windows lie on the local date
      {{}, "23:00:30.0000000", -1, false},
      {"0", "05:00:00.0000000", 0, true},
      {"0", "05:00:00.0000001", 0, false},
      {"0", "04:59:59.9999999", 0, false},
      {"90", "01:01:30.0000000", 0, true},
      {"90", "01:01:30.0000001", 0, false},
      {"3600", "01:00:00.0000000", 0, true},
      {"3600", "13:59:59.5000000", 0, true},
      {"3600", "23:59:59.9999999", 0, true},
      {"3600", "00:59:59.9999999", 0, false},
      {"-1", "01:00:00.0000000", 0, false},
      {"-1", "05:00:00.0000000", 0, false},
  };
  // The number stands without group separators in a culture that has them.
  platform::ScopedCulture culture("de_DE");
  TimeService service;
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.period.value_or("none") + " " + c.timeOfDay + " " + std::to_string(c.dayOffset);
    if (c.period)
      UseArguments({"--coolingPeriod", *c.period});
    else
      Vars::Args.reset();
    ProcessWatcher watcher;
    // A stream without process: the check kills nothing, so the count stays.
    Stream stream(UniqueCameraId("cool" + std::to_string(n++)), std::nullopt, std::nullopt, "/tmp", {}, {});
    for (int attempt = 0;; ++attempt) {
      const DateTime date = Today();
      service.Answer(date.AddTicks(TimeOfDay(c.timeOfDay) + c.dayOffset * DateTime::TicksPerDay));
      stream.Cooling = !c.cooling;
      stream.FreezeCount = 5;
      console_.Clear();
      Cool(watcher, stream);
      if (Today() == date) break;  // else the local date changed during the check: again
      ASSERT_LT(attempt, 2);
    }
    EXPECT_EQ(stream.Cooling, c.cooling) << label;
    EXPECT_EQ(stream.FreezeCount, 5) << label;
    const auto messages = console_.Messages(stream.Id);
    if (c.cooling)
      EXPECT_EQ(messages, std::vector<std::string>{"COOLING MODE ON for " + c.period.value_or("60") + "s"}) << label;
    else
      EXPECT_TRUE(messages.empty()) << label;
  }
}

TEST_F(WatchdogTest, CoolingKillsTheRecordedEncoderAndItsRestartsWhileTheWindowLasts) {
  TimeService service;
  ProcessWatcher watcher;
  EncoderStream encoder(UniqueCameraId("coolkill"), "--interval 50");
  service.Answer(TodayAt("01:00:10.0000000"));

  const int first = encoder.Start();
  ASSERT_TRUE(encoder.WaitForLineOtherThan(std::nullopt));
  encoder->FreezeCount = 3;
  Cool(watcher, *encoder);
  EXPECT_TRUE(encoder->Cooling);
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(first); }));
  EXPECT_EQ(encoder->ProcessId, 0);
  EXPECT_EQ(encoder->FreezeCount, 0);

  // The schedule cycle starts it again inside the window: the next check kills it again.
  const int second = encoder.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return encoder->ProcessExists(); }));
  service.Answer(TodayAt("01:00:50.0000000"));
  Cool(watcher, *encoder);
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(second); }));
  EXPECT_EQ(encoder->ProcessId, 0);

  // A process of the stream's name whose id is not recorded yet: the kill resets the count
  // only, and a later check kills it once its id is recorded.
  const int third = encoder.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return encoder->ProcessExists(); }));
  encoder->ProcessId = 0;
  encoder->FreezeCount = 4;
  Cool(watcher, *encoder);
  EXPECT_EQ(encoder->FreezeCount, 0);
  EXPECT_FALSE(test::ProcessEnded(third));
  encoder->ProcessId = third;
  Cool(watcher, *encoder);
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(third); }));

  // After the window: nothing is killed and nothing logged.
  const int fourth = encoder.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return encoder->ProcessExists(); }));
  service.Answer(TodayAt("01:01:00.0000001"));
  console_.Clear();
  Cool(watcher, *encoder);
  EXPECT_FALSE(encoder->Cooling);
  EXPECT_FALSE(test::ProcessEnded(fourth));
  EXPECT_EQ(encoder->ProcessId, fourth);
  EXPECT_TRUE(console_.Messages(encoder->Id).empty());
}

TEST_F(WatchdogTest, AFailingTimeServiceEndsOnlyThatOperation) {
  int closedPort;
  {
    HttpFixture gone([](const RecordedRequest&) { return std::nullopt; });
    closedPort = gone.Port();
  }
  Vars::Installation.server.timeServiceUrl.value = "http://127.0.0.1:" + std::to_string(closedPort);
  HttpFixture unreadable([](const RecordedRequest&) { return HttpFixture::Json(R"({"datetime":"soon"})"); });
  ProcessWatcher watcher;
  int n = 0;
  for (const auto& url : {"http://127.0.0.1:" + std::to_string(closedPort), unreadable.BaseUrl()}) {
    Vars::Installation.server.timeServiceUrl.value = url;
    for (const bool cooling : {true, false}) {
      auto stream = std::make_shared<Stream>(UniqueCameraId("down" + std::to_string(n++)), std::nullopt,
                                             std::nullopt, "/tmp", CamAdditionalDetails{}, CamLocalAddress{});
      stream->LastMessage.Store("frame=1");
      stream->Cooling = cooling;
      stream->FreezeCount = 2;
      EXPECT_THROW(Cool(watcher, *stream), std::exception);
      // The whole operation ends without its frame check: no line logged, nothing recorded.
      EXPECT_NO_THROW(test::RunCoroutine([&](auto) { return watcher.WatchStream(stream); }));
      EXPECT_EQ(stream->Cooling, cooling);
      EXPECT_EQ(stream->FreezeCount, 2);
      EXPECT_TRUE(console_.Messages(stream->Id).empty()) << url;
      EXPECT_FALSE(ProcessWatcher::PreviousMessages.Find(stream->Id));
    }
  }
  Vars::Installation.server.timeServiceUrl.value.reset();
}

TEST_F(WatchdogTest, ANonSuccessStatusOfTheTimeServiceMeansTheLocalClock) {
  UseArguments({"--coolingPeriod", "3600"});  // cooling from 01:00 to the end of the day
  TimeService service;
  service.Answer(TodayAt("12:30:00.0000000"), 503);
  ProcessWatcher watcher;
  Stream stream(UniqueCameraId("local"), std::nullopt, std::nullopt, "/tmp", {}, {});
  for (int attempt = 0;; ++attempt) {
    const int hour = DateTime::Now().Hour();
    stream.Cooling = hour < 1;
    Cool(watcher, stream);
    if (DateTime::Now().Hour() == hour) {
      EXPECT_EQ(stream.Cooling, hour >= 1);
      break;
    }
    ASSERT_LT(attempt, 2);
  }
}

// Runs cycles on a pool as the watchdog loop does (at a faster pace) and waits until every
// stream has had `checks` frame checks (each begins by logging the stream's latest line).
class Loop {
 public:
  Loop(ProcessWatcher& watcher) : watcher_(watcher) {}
  ~Loop() { pool_.join(); }
  void Cycle() { asio::co_spawn(pool_, watcher_.CheckStream(), asio::use_future).get(); }
  asio::thread_pool& Pool() { return pool_; }

 private:
  ProcessWatcher& watcher_;
  asio::thread_pool pool_{4};
};

TEST_F(WatchdogTest, ACycleStartsOneOperationPerStreamAndDoesNotWaitForThem) {
  TimeService service;
  service.Answer(TodayAt("12:30:00.0000000"));
  service.Server().DelayAnswers(std::chrono::milliseconds(3000));
  ProcessWatcher watcher;
  ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(50));
  Loop loop(watcher);

  loop.Cycle();  // no stream: nothing started
  EXPECT_TRUE(service.Server().Requests().empty());

  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_shared<Stream>(UniqueCameraId("cycle" + std::to_string(i)), std::nullopt,
                                               std::nullopt, "/tmp", CamAdditionalDetails{}, CamLocalAddress{}));
    streams.back()->LastMessage.Store("line " + std::to_string(i));
  }
  Vars::Streams = streams;
  loop.Cycle();
  // The cycle is complete while every operation still waits for its time.
  for (const auto& s : streams) EXPECT_TRUE(console_.Messages(s->Id).empty());
  ASSERT_TRUE(test::WaitUntil([&] { return service.Server().Requests().size() == 3; }));
  ASSERT_TRUE(console_.WaitFor([&](const auto& lines) {
    for (const auto& s : streams)
      if (test::ConsoleCapture::MessagesIn(lines, s->Id).empty()) return false;
    return true;
  }));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(console_.Messages(streams[i]->Id), std::vector<std::string>{"line " + std::to_string(i)});
    EXPECT_TRUE(test::WaitUntil(
        [&] { return ProcessWatcher::PreviousMessages.Find(streams[i]->Id) == Entry("line " + std::to_string(i)); }));
  }
}

TEST_F(WatchdogTest, OverlappingOperationsOfOneStreamStayCorrect) {
  // Every operation waits 3 s for its time while a cycle starts every 300 ms: about ten
  // operations of each stream are under way at once. The answers come in order, so the frozen
  // encoder's twelve checks count 0 to 11 and end in its kill; the changing one is never
  // counted.
  TimeService service;
  service.Answer(TodayAt("12:30:00.0000000"));
  service.Server().DelayAnswers(std::chrono::milliseconds(3000));
  ProcessWatcher watcher;
  EncoderStream frozen(UniqueCameraId("overlap-frozen"), "--interval 100 --freeze-after 1");
  EncoderStream changing(UniqueCameraId("overlap-changing"), "--interval 20");
  const int frozenId = frozen.Start();
  changing.Start();
  ASSERT_TRUE(frozen.WaitForLineOtherThan(std::nullopt));
  ASSERT_TRUE(changing.WaitForLineOtherThan(std::nullopt));
  Vars::Streams = {frozen.stream, changing.stream};

  constexpr int kCycles = 12;
  Loop loop(watcher);
  for (int i = 0; i < kCycles; ++i) {
    loop.Cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto checks = [&](const std::vector<std::string>& lines, const Stream& s) {
    int n = 0;
    for (const auto& m : test::ConsoleCapture::MessagesIn(lines, s.Id)) n += m.rfind("frame=", 0) == 0;
    return n;
  };
  ASSERT_TRUE(console_.WaitFor(
      [&](const auto& lines) { return checks(lines, *frozen) == kCycles && checks(lines, *changing) == kCycles; }));
  ASSERT_TRUE(console_.WaitFor([&](const auto& lines) {
    const auto m = test::ConsoleCapture::MessagesIn(lines, frozen->Id);
    return !m.empty() && m.back().find("Killing Process") != std::string::npos;
  }));

  std::vector<std::string> counted;
  for (const auto& m : console_.Messages(frozen->Id))
    if (m.rfind("frame=", 0) != 0) counted.push_back(m);
  std::vector<std::string> expected;
  for (int i = 0; i <= 10; ++i) expected.push_back("[" + std::to_string(i) + "] Frame Freeze Detected");
  expected.push_back("11 Killing Process " + std::to_string(frozenId) + " due to Frame Freeze");
  EXPECT_EQ(counted, expected);
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(frozenId); }));
  // The kill line comes before the kill, and the id may be cleared by the exit notice after
  // the process has ended: wait for both.
  EXPECT_TRUE(test::WaitUntil([&] { return frozen->FreezeCount == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return frozen->ProcessId == 0; })) << frozen->ProcessId.load();

  for (const auto& m : console_.Messages(changing->Id)) EXPECT_EQ(m.rfind("frame=", 0), 0u) << m;
  EXPECT_EQ(changing->FreezeCount, 0);
  EXPECT_FALSE(changing->Cooling);
  Vars::Streams.clear();
}

TEST_F(WatchdogTest, ConcurrentFirstFrameChecksOfOneStreamShareTheRecordedLine) {
  ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds(1));
  Stream stream(UniqueCameraId("first"), std::nullopt, std::nullopt, "/tmp", {}, {});
  stream.LastMessage.Store("frame=7");
  constexpr int kChecks = 8;
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kChecks; ++i)
    done.push_back(asio::co_spawn(pool, ProcessWatcher::FrameCheck(stream), asio::use_future));
  for (auto& f : done) EXPECT_NO_THROW(f.get());
  pool.join();
  EXPECT_EQ(ProcessWatcher::PreviousMessages.Find(stream.Id), Entry("frame=7"));
  // The check that recorded the line sets the count back to 0 when it ends, which may be after
  // other checks counted: overlapping checks of one stream race on the count, and the last
  // write stands. Only the bound is certain.
  EXPECT_LE(stream.FreezeCount, kChecks - 1);
  int freezes = 0;
  for (const auto& m : console_.Messages(stream.Id)) freezes += m.find("Frame Freeze Detected") != std::string::npos;
  EXPECT_EQ(freezes, kChecks - 1);
}

}  // namespace
}  // namespace norvane

/*
 * Runs the watchdog. Each cycle starts one detached operation per stream. The operation first sets
 * the stream's Cooling by comparing the time service's time with hourly windows on the local date,
 * killing the encoder while cooling. It then compares the stream's latest line with the one kept
 * in PreviousMessages and asks the media server whether the path has a source. Bad checks add up
 * in the stream's FreezeCount, and past kFreezeLimit the encoder is killed.
 */
#include "supervisor/process_watcher.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logger.hpp"
#include "platform/culture.hpp"
#include "shared/vars.hpp"
#include "supervisor/stream.hpp"
#include "supervisor/time_service.hpp"
#include "utilities/extensions.hpp"
#include "utilities/number_text.hpp"

namespace norvane {
namespace {

namespace asio = boost::asio;
using platform::DateTime;

constexpr std::int32_t kDefaultCoolingPeriod = 60;
// The encoder is killed when the count of bad checks exceeds this.
constexpr std::int32_t kFreezeLimit = 10;

// Atomic so that SetPauseForTesting can change it while operations on other threads read it in
// Pause.
std::atomic<std::chrono::milliseconds::rep> pauseMs{1000};

asio::awaitable<void> Pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(pauseMs.load()));
  co_await timer.async_wait(asio::use_awaitable);
}

// A whole number in decimal digits without group separators, led by the current culture's
// negative sign when negative.
std::string WholeNumber(std::int64_t value) {
  return FormatNumber(static_cast<double>(value), *platform::Culture::Current());
}

}  // namespace

ProcessWatcher::MessageMap ProcessWatcher::PreviousMessages;

// With no Args at all, an empty dictionary is searched, so CoolingPeriod falls back to 60.
ProcessWatcher::ProcessWatcher()
    : CoolingPeriod(Extensions::GetValue<std::int32_t>(Vars::Args.value_or(ArgumentDictionary{}), "coolingPeriod")
                        .value_or(kDefaultCoolingPeriod)) {}

void ProcessWatcher::SetPauseForTesting(std::chrono::milliseconds pause) { pauseMs = pause.count(); }

asio::awaitable<void> ProcessWatcher::CheckStream() {
  auto executor = co_await asio::this_coro::executor;
  // co_spawn runs each operation inline on this thread up to its first suspension (the time
  // request), one stream after another.
  for (const auto& stream : Vars::Streams) asio::co_spawn(executor, WatchStream(stream), asio::detached);
}

asio::awaitable<void> ProcessWatcher::WatchStream(std::shared_ptr<Stream> stream) {
  try {
    co_await CoolingModeCheck(*stream);
    co_await FrameCheck(*stream);
    co_await Pause();
  } catch (...) {
    // Ends this stream's operation only; the next cycle starts a new one.
  }
}

CoolingWindow ProcessWatcher::CreateCoolingWindow(int h, DateTime localDate) const {
  const DateTime start = localDate.AddHours(h);
  return {start, start.AddSeconds(CoolingPeriod)};
}

bool ProcessWatcher::InsideCoolingWindow(const CoolingWindow& window, DateTime checkTime) {
  return window.start <= checkTime && checkTime <= window.end;
}

asio::awaitable<void> ProcessWatcher::CoolingModeCheck(Stream& stream) {
  const DateTime checkTime = co_await Vars::GetCurrentServerTime();
  // The windows lie on the local clock's date, whatever date the check time carries.
  const DateTime today = DateTime::Now().Date();
  bool cooling = false;
  // The loop stops at the first window that holds the time; midnight (h 0) has none. Example: with
  // CoolingPeriod 60, a check at 14:00:30 falls inside hour 14's window [14:00:00, 14:01:00], but
  // one at 14:01:01 falls in no window.
  for (int h = 1; h <= 23 && !cooling; ++h) cooling = InsideCoolingWindow(CreateCoolingWindow(h, today), checkTime);
  stream.Cooling = cooling;
  if (!cooling) co_return;

  // The kill happens only when a process of the encoder's name is found.
  if (stream.ProcessExists()) stream.Kill();
  Logger::Log(stream.Id, "COOLING MODE ON for " + WholeNumber(CoolingPeriod) + "s");
}

ProcessWatcher::MessageMap::Outcome ProcessWatcher::MessageMap::Compare(const std::string& id,
                                                                        const std::optional<std::string>& line) {
  std::lock_guard lock(mutex_);
  // A stream's first line is recorded without being compared, so it counts as neither a freeze nor
  // a change.
  auto [it, added] = lines_.try_emplace(id, line);
  if (added) return Outcome::Recorded;
  if (it->second == line) return Outcome::Same;
  it->second = line;
  return Outcome::Changed;
}

std::optional<std::optional<std::string>> ProcessWatcher::MessageMap::Find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(id);
  if (it == lines_.end()) return std::nullopt;
  // The outer optional tells whether there is an entry; the inner one holds the recorded line,
  // which may itself be none.
  return it->second;
}

asio::awaitable<void> ProcessWatcher::FrameCheck(Stream& stream) {
  // One read serves the log line and the comparison.
  const std::optional<std::string> line = stream.LastMessage.Load();
  Logger::Log(stream.Id, line);

  if (stream.TimeOff || stream.Cooling) {
    stream.FreezeCount = 0;
    co_return;
  }

  bool freeze = false;
  switch (PreviousMessages.Compare(stream.Id, line)) {
    // On Recorded the count is reset below unless the path is missing.
    case MessageMap::Outcome::Recorded:
      break;
    case MessageMap::Outcome::Same:
      freeze = true;
      // The logged number is the count before this check raises it.
      Logger::Log(stream.Id, "[" + WholeNumber(stream.FreezeCount.load()) + "] Frame Freeze Detected");
      break;
    case MessageMap::Outcome::Changed:
      stream.FreezeCount = 0;
      break;
  }

  const bool exists = co_await GetStreamStatus(stream.Id);
  if (!exists) Logger::Log(stream.Id, "Stream Path Doesn't Exists");

  std::int32_t count = 0;
  // A repeated line or a missing path each raises the count. Example: if the count is 10, one more
  // bad check makes it 11, which exceeds kFreezeLimit and kills the encoder. So starting from 0,
  // the kill comes on the eleventh bad check in a row.
  if (freeze || !exists)
    count = ++stream.FreezeCount;
  else
    stream.FreezeCount = 0;

  if (count > kFreezeLimit) {
    Logger::Log(stream.Id, WholeNumber(count) + " Killing Process " + WholeNumber(stream.ProcessId.load()) +
                               " due to Frame Freeze");
    stream.Kill();
  }
  co_await Pause();
}

}  // namespace norvane

#pragma once
// The watchdog: every cycle checks each stream for a cooling window after a full hour and for
// frozen output (and, in client mode, a missing media-server source), and kills the encoder
// when either says so. The schedule cycle starts it again.
//
// A cycle starts one operation per stream (WatchStream) and does not wait for it, so operations
// of consecutive cycles for the same stream may overlap: the shared state they touch (the
// stream's atomics, PreviousMessages under its lock) is made for that, and no lock is held
// across a pause, a request or a process lookup.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"

namespace norvane {

class Stream;

// The cooling window of one full hour: local wall-clock readings, both ends included.
struct CoolingWindow {
  platform::DateTime start;
  platform::DateTime end;
};

class ProcessWatcher {
 public:
  // CoolingPeriod from the argument "coolingPeriod" (a whole number), 60 when absent. Throws
  // when the lookup fails.
  ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  // Seconds of every cooling window.
  const std::int32_t CoolingPeriod;

  // One watchdog cycle: starts WatchStream for every stream of Vars::Streams, in list order, on
  // the executor of the awaiting coroutine, and completes without waiting for them. Each
  // operation runs on the calling thread up to its first wait. The watcher must outlive the
  // operations it starts (the run's watcher lives as long as the process).
  boost::asio::awaitable<void> CheckStream();

  // The per-stream operation: the cooling check, the frame check, then a 1000 ms pause. A
  // failure (the time service unreachable, a failing log call) ends this operation only, and
  // silently.
  boost::asio::awaitable<void> WatchStream(std::shared_ptr<Stream> stream);

  // Sets the stream's Cooling by the time service's time against the windows of hours 1 to 23
  // of the local date. While cooling, kills the encoder by its recorded id when a process of
  // its name exists, and logs "COOLING MODE ON for <CoolingPeriod>s" under the stream's id.
  // Throws when the time service fails; Cooling then keeps its value.
  boost::asio::awaitable<void> CoolingModeCheck(Stream& stream);

  // The window of hour h of localDate (a date at midnight): from localDate + h hours to that
  // plus CoolingPeriod seconds.
  CoolingWindow CreateCoolingWindow(int h, platform::DateTime localDate) const;
  // start <= checkTime <= end, at full precision.
  static bool InsideCoolingWindow(const CoolingWindow& window, platform::DateTime checkTime);

  // One frame check of the stream: logs its latest line; a time-off or cooling stream gets its
  // count reset and nothing more. Otherwise the latest line is compared with the one recorded
  // in PreviousMessages (a repeat counts as a freeze), the path status is asked for, the count
  // of bad checks is updated, and above 10 the encoder is killed with "<n> Killing Process
  // <id> due to Frame Freeze". Ends with a 1000 ms pause. A failing log call is passed on.
  static boost::asio::awaitable<void> FrameCheck(Stream& stream);

  // Whether the media server reports a publishing source for the stream's path "cam-" + id.
  // True at once in server mode. In client mode one GET of the streaming server's apiurl +
  // "/paths/get/cam-" + id with the media-server credential; status 200 logs "[Stream] " and
  // the text of "source"."id" under id, and gives whether that id is present. Another status
  // gives false without a log line. Never fails: every failure is logged under id with its
  // full text and gives false. I/O runs on the executor of the awaiting coroutine.
  static boost::asio::awaitable<bool> GetStreamStatus(std::string id);

  // The line of every stream recorded at its previous frame check (none: the stream had no
  // line then), for the whole process. Entries are added and replaced, never removed.
  class MessageMap {
   public:
    enum class Outcome { Recorded, Same, Changed };
    // Looks id up and compares, records or replaces its line in one step under the lock.
    Outcome Compare(const std::string& id, const std::optional<std::string>& line);
    // The entry of id: none when there is none; else the recorded line (itself possibly none).
    std::optional<std::optional<std::string>> Find(const std::string& id) const;

   private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> lines_;
  };
  static MessageMap PreviousMessages;

  // The length of the closing pauses (1000 ms); tests shorten it so that a freeze of twelve
  // checks does not take twelve seconds. Only before or between checks.
  static void SetPauseForTesting(std::chrono::milliseconds pause);
};

}  // namespace norvane

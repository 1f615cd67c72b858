#pragma once
// The watchdog: every cycle checks each stream for a cooling window after a full hour and for
// frozen output (and, in client mode, a missing media-server source), and kills the encoder
// when either says so. The schedule cycle starts it again.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace norvane {

class Stream;

class ProcessWatcher {
 public:
  // CoolingPeriod from the argument "coolingPeriod" (a whole number), 60 when absent. Throws
  // when the lookup fails.
  ProcessWatcher();

  // Seconds of every cooling window.
  const std::int32_t CoolingPeriod;

  // One watchdog cycle: starts one operation per stream and completes at once.
  boost::asio::awaitable<void> CheckStream();

  // Whether the media server reports a publishing source for the stream's path "cam-" + id.
  // True at once in server mode. In client mode one GET of the streaming server's apiurl +
  // "/paths/get/cam-" + id with the media-server credential; status 200 logs "[Stream] " and
  // the text of "source"."id" under id, and gives whether that id is present. Another status
  // gives false without a log line. Never fails: every failure is logged under id with its
  // full text and gives false. I/O runs on the executor of the awaiting coroutine.
  static boost::asio::awaitable<bool> GetStreamStatus(std::string id);
};

}  // namespace norvane

#pragma once
// The watchdog's operations on the run's streams.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace norvane {

class ProcessWatcher {
 public:
  // Whether the media server reports a publishing source for the stream's path "cam-" + id.
  // True at once in server mode. In client mode one GET of the streaming server's apiurl +
  // "/paths/get/cam-" + id with the media-server credential; status 200 logs "[Stream] " and
  // the text of "source"."id" under id, and gives whether that id is present. Another status
  // gives false without a log line. Never fails: every failure is logged under id with its
  // full text and gives false. I/O runs on the executor of the awaiting coroutine.
  static boost::asio::awaitable<bool> GetStreamStatus(std::string id);
};

}  // namespace norvane

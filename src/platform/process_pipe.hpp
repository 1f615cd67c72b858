#pragma once
// Reading one pipe of a child into lines on the reactor, with the rules of beginning, stopping
// and releasing a reading.

#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/line_decoder.hpp"
#include "platform/process.hpp"
#include "platform/process_descriptors.hpp"

namespace norvane::platform::detail {

// A mutex that the thread holding it may take again: a delivery holds its gate while it calls
// a handler, and that handler may stop the same reading.
class GateLock {
 public:
  explicit GateLock(std::mutex& gate);
  ~GateLock();
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;

 private:
  std::mutex& gate_;
  bool reentered_;
};

// Reads one pipe of a child into lines. Once begun, the pipe is read until it ends, also while
// the reading is stopped (lines are then dropped), so that a child never blocks on a full pipe.
class PipeReader : public std::enable_shared_from_this<PipeReader> {
 public:
  PipeReader(boost::asio::io_context& io, UniqueFd fd, LineHandler sink);

  // Throws ProcessError while a reading is active or after a release.
  void Begin();
  // Throws ProcessError when the reading was never begun.
  void Cancel();
  // Nothing more is delivered; the pipe is drained until it ends.
  void Release();

 private:
  enum class Reading { NotBegun, Active, Stopped };

  void StartChain();
  void ReadNext();
  void OnRead(boost::system::error_code ec, std::size_t n);
  void Deliver(std::optional<std::string> line);

  boost::asio::posix::stream_descriptor stream_;
  LineHandler sink_;
  LineDecoder decoder_;
  std::mutex gate_;
  Reading reading_ = Reading::NotBegun;
  bool released_ = false;
  bool chain_ = false;
  std::array<char, 8192> buffer_;
};

}  // namespace norvane::platform::detail

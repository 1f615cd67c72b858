#pragma once
// Reading one pipe of a child into lines on the reactor, with the rules of beginning, stopping
// and releasing a reading.

#include <array>
#include <string_view>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/line_decoder.hpp"
#include "platform/process.hpp"
#include "platform/process_descriptors.hpp"

namespace norvane::platform::detail {

// Reads one pipe of a child into lines. Once begun, the pipe is read until it ends, also while
// the reading is stopped, so that a child never blocks on a full pipe; a stopped reading drops
// the bytes without decoding or keeping them.
//
// Stopping or releasing a reading off the reactor waits for a line being delivered, so that
// afterwards no handler of this reading runs. On a reactor thread (a handler, the exit
// handling) it never waits: no further delivery begins, and one already under way finishes
// on its own thread.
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

  bool Active();
  void WaitForDelivery();
  void StartChain();
  void ReadNext();
  void OnReadable(boost::system::error_code ec);
  void OnRead(boost::system::error_code ec, std::string_view bytes);
  void Deliver(std::optional<std::string> line);

  boost::asio::posix::stream_descriptor stream_;
  const LineHandler sink_;

  std::mutex mutex_;  // guards the three fields below; never held while a handler runs
  Reading reading_ = Reading::NotBegun;
  bool released_ = false;
  bool chain_ = false;

  std::mutex delivery_;  // held while lines of one read are delivered

  // Touched only by the chain of reads, one at a time.
  LineDecoder decoder_;
  bool decoding_ = false;
};

}  // namespace norvane::platform::detail

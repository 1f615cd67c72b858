#include "platform/process_pipe.hpp"

#include "platform/process_reactor.hpp"

#include <boost/asio/post.hpp>

namespace norvane::platform::detail {
namespace {

namespace asio = boost::asio;

// Reads of one pipe before the others on its thread get their turn.
constexpr int kReadsPerTurn = 8;

}  // namespace

PipeReader::PipeReader(asio::io_context& io, UniqueFd fd, LineHandler sink)
    : stream_(io, fd.release()), sink_(std::move(sink)) {
  stream_.non_blocking(true);
}

void PipeReader::Begin() {
  std::lock_guard lock(mutex_);
  if (released_) throw ProcessError("the process was released by a new start");
  if (reading_ == Reading::Active) throw ProcessError("the line reading has already begun");
  reading_ = Reading::Active;
  StartChain();
}

void PipeReader::Cancel() {
  {
    std::lock_guard lock(mutex_);
    if (reading_ == Reading::NotBegun) throw ProcessError("the line reading has not begun");
    reading_ = Reading::Stopped;
  }
  WaitForDelivery();
}

void PipeReader::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    if (reading_ == Reading::Active) reading_ = Reading::Stopped;
    StartChain();
  }
  WaitForDelivery();
}

bool PipeReader::Active() {
  std::lock_guard lock(mutex_);
  return reading_ == Reading::Active && !released_;
}

void PipeReader::WaitForDelivery() {
  if (OnReactorThread()) return;
  std::lock_guard wait(delivery_);
}

void PipeReader::StartChain() {
  if (chain_) return;
  chain_ = true;
  ReadNext();
}

// A pipe is read only once it has something to read, into its thread's buffer: a reading that
// waits holds no buffer of its own. Each reactor context has one thread, so its pipes share one.
void PipeReader::ReadNext() {
  stream_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) { self->OnReadable(ec); });
}

void PipeReader::OnReadable(boost::system::error_code ec) {
  thread_local std::array<char, 8192> buffer;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    std::size_t n = 0;
    if (!ec) n = stream_.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ReadNext();
      return;
    }
    OnRead(ec, std::string_view(buffer.data(), n));
    if (ec) {
      boost::system::error_code ignored;
      stream_.close(ignored);
      return;
    }
  }
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->OnReadable({}); });
}

void PipeReader::OnRead(boost::system::error_code ec, std::string_view bytes) {
  if (Active()) {
    // Each line is checked again just before it goes out: a stop from a handler, or from
    // another thread meanwhile, drops the lines that follow.
    std::lock_guard delivering(delivery_);
    decoding_ = true;
    if (!bytes.empty()) {
      decoder_.Feed(bytes, [this](std::string&& line) {
        if (Active()) Deliver(std::move(line));
      });
    }
    if (ec) {
      auto last = decoder_.Finish();
      if (last && Active()) Deliver(std::move(last));
      if (Active()) Deliver(std::nullopt);
    }
  } else if (decoding_) {
    decoding_ = false;
    decoder_ = LineDecoder();  // gives back what a partial line held
  }
}

void PipeReader::Deliver(std::optional<std::string> line) {
  if (!sink_) return;
  try {
    sink_(line);
  } catch (...) {
    // A failing handler must not end the reading or the service.
  }
}

}  // namespace norvane::platform::detail

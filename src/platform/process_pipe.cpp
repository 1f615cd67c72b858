#include "platform/process_pipe.hpp"

#include "platform/process_reactor.hpp"

namespace norvane::platform::detail {
namespace {

namespace asio = boost::asio;

}  // namespace

PipeReader::PipeReader(asio::io_context& io, UniqueFd fd, LineHandler sink)
    : stream_(io, fd.release()), sink_(std::move(sink)) {}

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

void PipeReader::ReadNext() {
  stream_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void PipeReader::OnRead(boost::system::error_code ec, std::size_t n) {
  if (Active()) {
    // Each line is checked again just before it goes out: a stop from a handler, or from
    // another thread meanwhile, drops the lines that follow.
    std::lock_guard delivering(delivery_);
    decoding_ = true;
    if (n > 0) {
      decoder_.Feed(std::string_view(buffer_.data(), n), [this](std::string&& line) {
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
  if (!ec) {
    ReadNext();
  } else {
    boost::system::error_code ignored;
    stream_.close(ignored);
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

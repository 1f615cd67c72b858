#include "platform/process_pipe.hpp"

#include <algorithm>
#include <vector>

namespace norvane::platform::detail {
namespace {

namespace asio = boost::asio;

thread_local std::vector<const void*> tlHeldGates;

}  // namespace

GateLock::GateLock(std::mutex& gate) : gate_(gate) {
  reentered_ = std::find(tlHeldGates.begin(), tlHeldGates.end(), &gate) != tlHeldGates.end();
  if (!reentered_) {
    gate_.lock();
    tlHeldGates.push_back(&gate);
  }
}

GateLock::~GateLock() {
  if (!reentered_) {
    tlHeldGates.erase(std::find(tlHeldGates.begin(), tlHeldGates.end(), &gate_));
    gate_.unlock();
  }
}

PipeReader::PipeReader(asio::io_context& io, UniqueFd fd, LineHandler sink)
    : stream_(io, fd.release()), sink_(std::move(sink)) {}

void PipeReader::Begin() {
  GateLock lock(gate_);
  if (released_) throw ProcessError("the process was released by a new start");
  if (reading_ == Reading::Active) throw ProcessError("the line reading has already begun");
  reading_ = Reading::Active;
  StartChain();
}

void PipeReader::Cancel() {
  GateLock lock(gate_);
  if (reading_ == Reading::NotBegun) throw ProcessError("the line reading has not begun");
  reading_ = Reading::Stopped;
}

void PipeReader::Release() {
  GateLock lock(gate_);
  released_ = true;
  if (reading_ == Reading::Active) reading_ = Reading::Stopped;
  StartChain();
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
  {
    GateLock lock(gate_);
    if (!released_) {
      if (n > 0) {
        decoder_.Feed(std::string_view(buffer_.data(), n), [this](std::string&& line) {
          if (reading_ == Reading::Active) Deliver(std::move(line));
        });
      }
      if (ec && reading_ == Reading::Active) {
        auto last = decoder_.Finish();
        if (last) Deliver(std::move(last));
        if (reading_ == Reading::Active) Deliver(std::nullopt);
      }
    }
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

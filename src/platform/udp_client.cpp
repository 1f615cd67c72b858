#include "platform/udp_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace norvane::platform {

namespace asio = boost::asio;
using asio::ip::udp;

struct UdpClient::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  udp::socket socket{io};
  std::thread thread;
};

UdpClient::UdpClient(std::string_view host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  udp::resolver resolver(impl_->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw std::system_error(ec, "cannot resolve host '" + std::string(host) + "'");
  asio::connect(impl_->socket, endpoints, ec);
  if (ec) throw std::system_error(ec, "no address of host '" + std::string(host) + "' accepts a UDP socket");
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

UdpClient::~UdpClient() {
  // The sends already started finish first (each completes at once or fails), so that nothing
  // logged just before the end is lost; then the thread runs out of work and ends.
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void UdpClient::AsyncSend(std::vector<std::uint8_t> datagram,
                          std::function<void(bool ok)> completion) noexcept {
  // A datagram goes out at once from the calling thread when the socket can take it, which it
  // nearly always can: no hand-over to the I/O thread and no wait. Only a full send buffer
  // leaves it to the I/O thread, which sends it as soon as there is room.
  ssize_t sent;
  do {
    sent = ::send(impl_->socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    try {
      if (completion) completion(sent >= 0);
    } catch (...) {
      // As on the I/O thread: a failing completion ends nothing.
    }
    return;
  }
  try {
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
    // The socket is only ever touched on the I/O thread.
    asio::dispatch(impl_->io, [impl = impl_.get(), owned, completion = std::move(completion)]() mutable {
      impl->socket.async_send(asio::buffer(*owned),
                              [owned, completion = std::move(completion)](const boost::system::error_code& ec,
                                                                          std::size_t) {
                                try {
                                  if (completion) completion(!ec);
                                } catch (...) {
                                  // A failing completion must not end the I/O thread.
                                }
                              });
    });
  } catch (...) {
    // Out of memory: the datagram is dropped, as any failed send.
  }
}

void UdpClient::Post(std::function<void()> step) noexcept {
  try {
    asio::post(impl_->io, [step = std::move(step)] {
      try {
        if (step) step();
      } catch (...) {
        // A failing step must not end the I/O thread.
      }
    });
  } catch (...) {
    // Out of memory: the step is dropped.
  }
}

}  // namespace norvane::platform

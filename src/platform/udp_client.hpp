#pragma once
// A UDP socket with a fixed peer. A send goes out at once when the socket has room and
// otherwise on an I/O thread of the socket's own, so that callers never wait for the network.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::platform {

class UdpClient {
 public:
  // Resolves host once, now, and fixes the peer to the first resolved address (IPv4 or IPv6,
  // in the resolver's order) that accepts the socket. Throws std::system_error when the name
  // cannot be resolved or no address accepts it.
  UdpClient(std::string_view host, std::uint16_t port);
  // Finishes the sends already started (and those their completions start), then stops the
  // I/O thread.
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // Sends one datagram without waiting; never throws. completion(ok) runs when the send has
  // completed (ok) or failed: on the calling thread before the call returns when the socket
  // took the datagram at once, else later on the I/O thread. A send started from a completion
  // therefore keeps its order behind the send that completed.
  void AsyncSend(std::vector<std::uint8_t> datagram, std::function<void(bool ok)> completion) noexcept;
  // Runs step on the I/O thread, after what is already queued there, never on the calling
  // thread; never throws (a step that cannot be queued is dropped, one that throws ends nothing).
  void Post(std::function<void()> step) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::platform

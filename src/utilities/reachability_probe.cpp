// Extensions::TelnetCheck: whether a host accepts a TCP connection within a time limit.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/name_resolver.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

// A TCP socket that reaches IPv4 and IPv6 addresses alike where the system has IPv6: an IPv6
// socket in dual mode, else an IPv4 socket. Shut down in both directions and closed when it
// goes out of scope.
class ProbeSocket {
 public:
  ProbeSocket() {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ >= 0) {
      int off = 0;
      if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        ipv6_ = true;
        return;
      }
      close(fd_);
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  }
  ~ProbeSocket() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  // Whether a connection to address and port is established before deadline.
  bool Connect(const ip::address& address, std::uint16_t port, Clock::time_point deadline) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6_) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      ip::address_v6 v6 = address.is_v4()
                              ? ip::make_address_v6(ip::v4_mapped, address.to_v4())
                              : address.to_v6();
      auto bytes = v6.to_bytes();
      std::memcpy(&sa->sin6_addr, bytes.data(), bytes.size());
      sa->sin6_scope_id = v6.scope_id();
      length = sizeof(sockaddr_in6);
    } else {
      if (!address.is_v4()) return false;
      auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      auto bytes = address.to_v4().to_bytes();
      std::memcpy(&sa->sin_addr, bytes.data(), bytes.size());
      length = sizeof(sockaddr_in);
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLOUT, 0};
      int rc = poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
      return error == 0;
    }
  }

 private:
  int fd_ = -1;
  bool ipv6_ = false;
};

// Waits for the addresses of host until deadline; none when the lookup fails or is too slow.
std::optional<std::vector<ip::address>> ResolveBefore(const std::string& host,
                                                      Clock::time_point deadline) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<platform::ResolveResult> result;
  };
  auto shared = std::make_shared<Shared>();
  platform::StartResolve(host, [shared](platform::ResolveResult result) {
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->ready.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->ready.wait_until(lock, deadline, [&] { return shared->result.has_value(); }))
    return std::nullopt;
  if (!shared->result->error.empty()) return std::nullopt;
  return std::move(shared->result->addresses);
}

}  // namespace

bool Extensions::TelnetCheck(const std::optional<std::string>& host, std::int32_t port,
                             std::int32_t limitMs) {
  // Making the first socket is the one failure that reaches the caller.
  auto socket = std::make_unique<ProbeSocket>();
  try {
    if (!host || port < 0 || port > 65535 || limitMs < 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    auto addresses = ResolveBefore(*host, deadline);
    if (!addresses) return false;
    bool first = true;
    for (const auto& address : *addresses) {
      // A socket whose attempt failed is not used again.
      if (!first) socket = std::make_unique<ProbeSocket>();
      first = false;
      if (socket->Connect(address, static_cast<std::uint16_t>(port), deadline)) return true;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace norvane

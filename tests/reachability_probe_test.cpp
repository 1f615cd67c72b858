// test-label: integration
// Extensions::TelnetCheck against listening and closed ports on the loopback addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "utilities/extensions.hpp"

namespace norvane {
namespace {

// A listening socket on a loopback address and a free port.
class Listener {
 public:
  explicit Listener(bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      length = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *sa;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Accepts the waiting connection and tells whether the peer closed it in order: the first
  // read gives end of stream, without data and without a reset.
  bool AcceptSeesOrderlyClose() {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return false;
    pollfd cfd{conn, POLLIN, 0};
    bool orderly = false;
    char byte;
    if (poll(&cfd, 1, 5000) == 1) orderly = recv(conn, &byte, 1, 0) == 0;
    close(conn);
    return orderly;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TelnetCheck, ListeningPortIsReachableAndClosedInOrder) {
  for (bool ipv6 : {false, true}) {
    Listener listener(ipv6);
    if (!listener.ok()) {
      ASSERT_FALSE(ipv6) << "no IPv4 loopback";
      continue;  // no IPv6 on this machine
    }
    std::string host = ipv6 ? "::1" : "127.0.0.1";
    EXPECT_TRUE(Extensions::TelnetCheck(host, listener.port(), 2000)) << host;
    EXPECT_TRUE(listener.AcceptSeesOrderlyClose()) << host;
  }
}

TEST(TelnetCheck, HostNameIsResolvedAndEveryAddressTried) {
  // "localhost" may give ::1 first; the probe goes on to 127.0.0.1 where the listener is.
  Listener listener(false);
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(Extensions::TelnetCheck(std::string("localhost"), listener.port(), 2000));
}

TEST(TelnetCheck, FailuresGiveFalse) {
  Listener closed(false);
  ASSERT_TRUE(closed.ok());
  int closedPort = closed.port();
  closed.Close();

  struct Case {
    const char* what;
    std::optional<std::string> host;
    int port;
  };
  const Case cases[] = {
      {"closed port", "127.0.0.1", closedPort},
      {"closed port on ::1", "::1", closedPort},
      {"port above 65535", "127.0.0.1", 70000},
      {"negative port", "127.0.0.1", -1},
      // A label of 64 characters is refused before any name server is asked.
      {"unresolvable name", std::string(64, 'a') + ".invalid", 80},
      {"no host", std::nullopt, 80},
      {"empty host", "", 80},
  };
  for (const auto& c : cases) EXPECT_FALSE(Extensions::TelnetCheck(c.host, c.port, 2000)) << c.what;
}

}  // namespace
}  // namespace norvane

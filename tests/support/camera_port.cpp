/*
 * Opens a listening TCP socket on port 554 at a given address: either with a backlog that accepts
 * connections, or with a zero backlog that its own connection fills so later attempts get no
 * answer. LoopbackAddress derives a per-process address from the pid.
 */
#include "support/camera_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvane::test {

CameraPort::CameraPort(const std::string& address, bool answers) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(554);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  int on = 1;
  // SO_REUSEADDR lets a rerun bind while an earlier socket on the same address lingers.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without backlog, one connection fills the queue, and further attempts get no answer.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, answers ? 64 : 0) != 0) {
    // On failure fd_ is -1, so ok() reports false.
    close(fd_);
    fd_ = -1;
    return;
  }
  if (!answers) {
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This connection takes the only queue slot.
    connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
}

CameraPort::~CameraPort() {
  if (filler_ >= 0) close(filler_);
  if (fd_ >= 0) close(fd_);
}

std::string CameraPort::LoopbackAddress(int net) {
  const int p = getpid();
  // Both octets stay in 1 to 250: pid 70000 gives 70000/250%250+1 = 31 and 70000%250+1 = 1, so
  // 127.<net>.31.1.
  return "127." + std::to_string(net) + "." + std::to_string(p / 250 % 250 + 1) + "." + std::to_string(p % 250 + 1);
}

}  // namespace norvane::test

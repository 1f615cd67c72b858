#pragma once
// A stand-in for a camera's RTSP port (554, the port the reachability probe tries) on a
// loopback address: one that accepts connections, or one that gives a connection attempt no
// answer at all, as a camera that is switched off. Binding port 554 needs root (or a lowered
// net.ipv4.ip_unprivileged_port_start); ok() says whether it could be bound.

#include <string>

namespace norvane::test {

class CameraPort {
 public:
  CameraPort(const std::string& address, bool answers);
  ~CameraPort();
  CameraPort(const CameraPort&) = delete;
  CameraPort& operator=(const CameraPort&) = delete;
  bool ok() const { return fd_ >= 0; }

  // A loopback address of the form 127.<net>.x.y unique to this test process.
  static std::string LoopbackAddress(int net);

 private:
  int fd_ = -1;
  int filler_ = -1;
};

}  // namespace norvane::test

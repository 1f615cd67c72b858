#pragma once
// A GELF log server for tests: a UDP socket on 127.0.0.1 (port chosen by the system) whose
// thread collects every datagram, reassembles GELF chunks by message id and un-gzips records.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::test {

struct GelfDatagram {
  std::vector<std::uint8_t> bytes;
  std::uint16_t sourcePort = 0;
};

struct GelfMessage {
  std::string json;               // the un-gzipped text; "<bad gzip>" when it did not inflate
  bool chunked = false;
  std::string messageId;          // chunked only
  int sequenceCount = 0;          // chunked only
  std::vector<int> arrivalOrder;  // chunked only: sequence numbers in the order they came
  std::vector<GelfDatagram> datagrams;  // in the order they came
};

class GelfReceiver {
 public:
  // Listens on 127.0.0.1 at a port that the system chooses.
  GelfReceiver();
  // Listens at address and port; std::system_error when that cannot be bound.
  GelfReceiver(const std::string& address, std::uint16_t port);
  ~GelfReceiver();
  // Listens at the given port on an address of 127.0.0.0/8 that no other receiver uses, so
  // that tests which must use a fixed port (the GELF port) can run side by side.
  static std::unique_ptr<GelfReceiver> AtFreeLoopbackAddress(std::uint16_t port);
  GelfReceiver(const GelfReceiver&) = delete;
  GelfReceiver& operator=(const GelfReceiver&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

  // Waits until at least count records are complete, or timeout has passed; returns the
  // complete records in the order they were completed.
  std::vector<GelfMessage> WaitForMessages(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every datagram received so far, in arrival order.
  std::vector<GelfDatagram> Datagrams();

  static std::string Gunzip(const std::vector<std::uint8_t>& data);

 private:
  void Run();
  void Receive(GelfDatagram datagram);

  int fd_ = -1;
  int wake_ = -1;  // eventfd that stops the thread
  std::uint16_t port_ = 0;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GelfDatagram> datagrams_;
  std::vector<GelfMessage> complete_;
  std::map<std::string, GelfMessage> partial_;
  std::map<std::string, std::map<int, std::vector<std::uint8_t>>> parts_;
};

}  // namespace norvane::test

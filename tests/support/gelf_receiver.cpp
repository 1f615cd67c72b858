/*
 * Binds a UDP socket, then a background thread polls it together with an eventfd and hands each
 * datagram to Receive. Receive stores the datagram under the mutex and either files it as a GELF
 * chunk or un-gzips it as a whole record. Chunks collect per 8-byte message id until the count of
 * distinct sequence numbers equals the announced count; they are then joined in sequence order and
 * inflated. Waiters are woken after every datagram, and the destructor signals the eventfd before
 * it joins the thread.
 */
#include "support/gelf_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

namespace norvane::test {

GelfReceiver::GelfReceiver() : GelfReceiver("127.0.0.1", 0) {}

GelfReceiver::GelfReceiver(const std::string& address, std::uint16_t port) : address_(address) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Room for a burst of 255 chunks even when the test thread is slow to read.
  int size = 16 << 20;
  // SO_RCVBUFFORCE may exceed the system maximum but needs privilege; when it fails, SO_RCVBUF is
  // tried instead, and the kernel may cap it.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // getsockname reads the bound address back, so a port of 0 gives the port the system chose.
  socklen_t length = sizeof local;
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = errno;
    close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot listen at " + address);
  }
  port_ = ntohs(local.sin_port);
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

std::unique_ptr<GelfReceiver> GelfReceiver::AtFreeLoopbackAddress(std::uint16_t port) {
  std::random_device seed;
  std::mt19937 random(seed() ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0;; ++attempt) {
    const unsigned n = random();
    // First and last octets stay in 1..250. For example, n = 0x00030201 gives 1 + 197121 % 250 =
    // 122, then 0x0302 % 256 = 2, then 1 + 3 = 4: 127.122.2.4.
    const std::string address = "127." + std::to_string(1 + n % 250) + "." + std::to_string((n >> 8) % 256) +
                                "." + std::to_string(1 + (n >> 16) % 250);
    try {
      return std::make_unique<GelfReceiver>(address, port);
    } catch (const std::system_error&) {
      // Only bind failures are retried; after the 21st failure the last error is rethrown.
      if (attempt == 20) throw;
    }
  }
}

GelfReceiver::~GelfReceiver() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(wake_);
}

void GelfReceiver::Run() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The stop signal wins over pending datagrams, so any still queued on the socket are left
    // unread.
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    Receive({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), ntohs(from.sin_port)});
  }
}

void GelfReceiver::Receive(GelfDatagram datagram) {
  std::lock_guard lock(mutex_);
  datagrams_.push_back(datagram);
  const auto& b = datagram.bytes;
  // A chunked GELF datagram starts with the bytes 0x1e 0x0f, then an 8-byte message id, a sequence
  // number and a sequence count, so the payload starts at byte 12.
  if (b.size() >= 12 && b[0] == 0x1e && b[1] == 0x0f) {
    const std::string id(b.begin() + 2, b.begin() + 10);
    const int number = b[10], count = b[11];
    auto& message = partial_[id];
    message.chunked = true;
    message.messageId = id;
    message.sequenceCount = count;
    message.arrivalOrder.push_back(number);
    message.datagrams.push_back(datagram);
    auto& parts = parts_[id];
    // A repeated sequence number overwrites its earlier part and does not count twice toward
    // completion, though arrivalOrder and datagrams keep every copy.
    parts[number].assign(b.begin() + 12, b.end());
    if (static_cast<int>(parts.size()) == count) {
      std::vector<std::uint8_t> data;
      for (const auto& [_, part] : parts) data.insert(data.end(), part.begin(), part.end());
      message.json = Gunzip(data);
      // message is a reference into partial_, so it is moved out before that entry is erased.
      complete_.push_back(std::move(message));
      partial_.erase(id);
      parts_.erase(id);
    }
  } else {
    GelfMessage message;
    message.json = Gunzip(b);
    message.datagrams.push_back(std::move(datagram));
    complete_.push_back(std::move(message));
  }
  changed_.notify_all();
}

std::vector<GelfMessage> GelfReceiver::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On timeout, whatever is complete is returned, possibly fewer than count records.
  changed_.wait_for(lock, timeout, [&] { return complete_.size() >= count; });
  return complete_;
}

std::vector<GelfDatagram> GelfReceiver::Datagrams() {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

std::string GelfReceiver::Gunzip(const std::vector<std::uint8_t>& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<bad gzip>";
  std::string out;
  std::vector<char> buffer(1 << 16);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  } while (rc == Z_OK);
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;  // one member, nothing after it
  inflateEnd(&stream);
  return whole ? out : "<bad gzip>";
}

}  // namespace norvane::test

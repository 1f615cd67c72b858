#pragma once
// The GELF sender: writes a log record as JSON, gzip-compresses it and sends it over UDP, as one
// datagram when it has at most 1024 compressed bytes, otherwise as GELF chunks. Fire and forget:
// Log returns at once, and a record that cannot be sent is dropped without a word.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_record.hpp"

namespace norvane {

namespace platform {
class UdpClient;
}

class GelfLogger {
 public:
  static constexpr std::uint16_t GelfPort = 12201;
  // The largest compressed record that goes as one datagram, and the data bytes of a chunk.
  static constexpr std::size_t ChunkDataSize = 1024;

  // socket: its peer is already the log server.
  explicit GelfLogger(std::unique_ptr<platform::UdpClient> socket);
  ~GelfLogger();
  GelfLogger(const GelfLogger&) = delete;
  GelfLogger& operator=(const GelfLogger&) = delete;

  // Writes, compresses and starts sending one record; returns at once and never fails. Later
  // chunks are sent from the completion step of the one before, on the socket's I/O thread.
  void Log(const LogRecord& record) noexcept;
  // The same for a record that is already compressed.
  void SendCompressed(std::vector<std::uint8_t> data) noexcept;

  // One gzip member of the text's bytes (the text is UTF-8): deflate with the gzip wrapper,
  // level 6, window bits 15, memory level 8, default strategy, default header.
  static std::vector<std::uint8_t> GzipMessage(std::string_view text);
  // The datagram of chunk index of count: its header and at most 1024 bytes of data from
  // index * 1024 (none past the end).
  static std::vector<std::uint8_t> GetMessageChunkFull(std::span<const std::uint8_t> data,
                                                       std::string_view messageId,
                                                       std::int32_t index, std::int32_t count);
  // 0x1e 0x0f, the id's bytes, index and count as one byte each; std::overflow_error when
  // index or count lies outside 0 to 255.
  static std::vector<std::uint8_t> CreateChunkedMessagePart(std::string_view messageId,
                                                            std::int32_t index, std::int32_t count);
  // 8 characters: the digits of the local clock's ticks modulo 1,000,000,000, then the MD5 of
  // the machine name in lower-case hex, cut to 8.
  static std::string GenerateMessageId();
  static std::string GenerateMessageId(std::int64_t ticks);

 private:
  std::unique_ptr<platform::UdpClient> socket_;
};

}  // namespace norvane

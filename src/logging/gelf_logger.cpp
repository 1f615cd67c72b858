#include "logging/gelf_logger.hpp"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <stdexcept>

#include "platform/clock.hpp"
#include "platform/udp_client.hpp"

namespace norvane {
namespace {

// The sending of one record: made by Log, carried from each send to its completion.
struct UdpState {
  platform::UdpClient* UdpSocket;
  std::string MessageId;  // "" when the record goes as one datagram
  std::vector<std::uint8_t> Data;
  std::int32_t ChunkCount = 0;  // 0 when the record goes as one datagram
  std::int32_t ChunkIndex = 0;
};

// Starts the send of a record's datagram. Its completion step, which sends the next chunk, is
// queued on the socket's I/O thread: the log call only starts the first send, and a record of
// many chunks never holds it up (a send's completion may run at once, on the caller's thread).
void SendNext(const std::shared_ptr<UdpState>& state, std::vector<std::uint8_t> datagram) {
  state->UdpSocket->AsyncSend(std::move(datagram), [state](bool ok) {
    if (!ok || state->ChunkIndex + 1 >= state->ChunkCount) return;  // done, or the record ends
    state->UdpSocket->Post([state] {
      ++state->ChunkIndex;
      SendNext(state, GelfLogger::GetMessageChunkFull(state->Data, state->MessageId,
                                                      state->ChunkIndex, state->ChunkCount));
    });
  });
}

std::string MachineNameDigest() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(name, std::char_traits<char>::length(name), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

GelfLogger::GelfLogger(std::unique_ptr<platform::UdpClient> socket) : socket_(std::move(socket)) {}

GelfLogger::~GelfLogger() = default;

void GelfLogger::Log(const LogRecord& record) noexcept {
  try {
    SendCompressed(GzipMessage(ToJson(record)));
  } catch (...) {
    // Dropped without a word: the log call never learns of a failure.
  }
}

void GelfLogger::SendCompressed(std::vector<std::uint8_t> data) noexcept {
  try {
    auto state = std::make_shared<UdpState>();
    state->UdpSocket = socket_.get();
    std::vector<std::uint8_t> datagram;
    if (data.size() <= ChunkDataSize) {
      state->Data = std::move(data);
      datagram = state->Data;
    } else {
      // The quotient plus one: an exact multiple of 1024 gets a last chunk without data.
      // Above 255 chunks the first header cannot be made and nothing is sent.
      const auto count = data.size() / ChunkDataSize + 1;
      state->ChunkCount = count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(count);
      state->MessageId = GenerateMessageId();
      state->Data = std::move(data);
      datagram = GetMessageChunkFull(state->Data, state->MessageId, 0, state->ChunkCount);
    }
    SendNext(state, std::move(datagram));
  } catch (...) {
    // Dropped without a word.
  }
}

std::vector<std::uint8_t> GelfLogger::GzipMessage(std::string_view text) {
  // Each thread keeps its compressor and resets it for the next record: setting one up anew
  // costs far more than compressing a log record (its 256 KiB of tables go back to the system
  // and are faulted in again every time). The output is the same as from a fresh one.
  struct Compressor {
    z_stream stream{};
    bool ready = false;
    ~Compressor() {
      if (ready) deflateEnd(&stream);
    }
  };
  thread_local Compressor compressor;
  if (compressor.ready) {
    if (deflateReset(&compressor.stream) != Z_OK) {
      deflateEnd(&compressor.stream);
      compressor.ready = false;
    }
  }
  if (!compressor.ready) {
    compressor.stream = z_stream{};
    if (deflateInit2(&compressor.stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("gzip: deflateInit2 failed");
    compressor.ready = true;
  }
  z_stream& stream = compressor.stream;
  // A failure releases the compressor; the next record sets up a fresh one.
  struct ReleaseOnFailure {
    Compressor& c;
    bool done = false;
    ~ReleaseOnFailure() {
      if (!done) {
        deflateEnd(&c.stream);
        c.ready = false;
      }
    }
  } release{compressor};

  if (text.size() > UINT_MAX) throw std::length_error("gzip: text too long");
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(text.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int rc = deflate(&stream, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || stream.avail_out != 0)
      throw std::runtime_error("gzip: deflate failed");
    // Out of room (deflateBound should prevent it): grow the buffer and go on.
    const auto used = out.size();
    out.resize(used * 2);
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<uInt>(out.size() - used);
  }
  out.resize(stream.total_out);
  release.done = true;
  return out;
}

std::vector<std::uint8_t> GelfLogger::GetMessageChunkFull(std::span<const std::uint8_t> data,
                                                          std::string_view messageId,
                                                          std::int32_t index, std::int32_t count) {
  auto datagram = CreateChunkedMessagePart(messageId, index, count);
  const auto offset = static_cast<std::size_t>(index) * ChunkDataSize;
  if (offset < data.size()) {
    const auto length = std::min(ChunkDataSize, data.size() - offset);
    datagram.insert(datagram.end(), data.begin() + offset, data.begin() + offset + length);
  }
  return datagram;
}

std::vector<std::uint8_t> GelfLogger::CreateChunkedMessagePart(std::string_view messageId,
                                                               std::int32_t index,
                                                               std::int32_t count) {
  if (index < 0 || index > 255) throw std::overflow_error("GELF chunk sequence number out of range 0 to 255");
  if (count < 0 || count > 255) throw std::overflow_error("GELF chunk sequence count out of range 0 to 255");
  std::vector<std::uint8_t> header;
  header.reserve(2 + messageId.size() + 2 + ChunkDataSize);
  header.push_back(0x1e);
  header.push_back(0x0f);
  header.insert(header.end(), messageId.begin(), messageId.end());
  header.push_back(static_cast<std::uint8_t>(index));
  header.push_back(static_cast<std::uint8_t>(count));
  return header;
}

std::string GelfLogger::GenerateMessageId() { return GenerateMessageId(platform::DateTime::Now().Ticks()); }

std::string GelfLogger::GenerateMessageId(std::int64_t ticks) {
  static const std::string digest = MachineNameDigest();  // the machine name does not change
  const auto t = ticks % 1'000'000'000;
  return (std::to_string(t) + digest).substr(0, 8);
}

}  // namespace norvane

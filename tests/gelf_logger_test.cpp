// test-label: integration
// test-sanitize: thread
#include "logging/gelf_logger.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/udp_client.hpp"
#include "support/gelf_receiver.hpp"
#include "support/process_support.hpp"

namespace norvane {
namespace {

using test::GelfReceiver;

std::string MachineNameMd5() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name, std::char_traits<char>::length(name), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

LogRecord SampleRecord(std::optional<std::string> message) {
  LogRecord record;
  record.centerId = "42";
  record.camName = "cam7";
  record.message = std::move(message);
  record.host = "CLIENT v5.2.1";
  return record;
}

// A record whose compressed form has exactly target bytes: the message is made of random
// letters, which deflate cannot squeeze much, cut to the length that gives the target.
LogRecord RecordOfCompressedSize(std::size_t target) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (unsigned seed = 1; seed < 20; ++seed) {
    std::mt19937 random(seed);
    std::string pool(target * 3 / 2 + 200, ' ');
    for (auto& c : pool) c = alphabet[random() % 64];
    auto size = [&](std::size_t n) {
      return GelfLogger::GzipMessage(ToJson(SampleRecord(pool.substr(0, n)))).size();
    };
    std::size_t low = 0, high = pool.size();
    while (low < high) {  // the shortest message that reaches the target
      const auto mid = (low + high) / 2;
      if (size(mid) < target) low = mid + 1;
      else high = mid;
    }
    for (std::size_t n = low; n < low + 64 && n <= pool.size(); ++n)
      if (size(n) == target) return SampleRecord(pool.substr(0, n));
  }
  throw std::runtime_error("no message gives that compressed size");
}

TEST(GelfLoggerTest, GzipMessageIsOneGzipMemberWithTheDefaultHeader) {
  const std::string text = "{\r\n  \"message\": \"h\xc3\xa9llo h\xc3\xa9llo h\xc3\xa9llo\"\r\n}";
  const auto data = GelfLogger::GzipMessage(text);
  ASSERT_GT(data.size(), 18u);
  // Magic, deflate, no flags (no name, comment or extra field), no time stamp, no extra flags
  // (level 6).
  const std::vector<std::uint8_t> header(data.begin(), data.begin() + 9);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(GelfReceiver::Gunzip(data), text);
  EXPECT_EQ(GelfReceiver::Gunzip(GelfLogger::GzipMessage("")), "");
  EXPECT_EQ(GelfLogger::GzipMessage(text), data);  // the same bytes every time
}

TEST(GelfLoggerTest, ChunkHeadersAndParts) {
  const std::string id = "12345678";
  const auto header = GelfLogger::CreateChunkedMessagePart(id, 7, 255);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1e, 0x0f, '1', '2', '3', '4', '5', '6', '7', '8', 7, 255}));
  EXPECT_EQ(GelfLogger::CreateChunkedMessagePart(id, 0, 0).size(), 12u);
  for (auto [index, count] : {std::pair{-1, 1}, {256, 1}, {0, -1}, {0, 256}, {INT_MIN, INT_MAX}}) {
    SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(count));
    EXPECT_THROW(GelfLogger::CreateChunkedMessagePart(id, index, count), std::overflow_error);
  }

  std::vector<std::uint8_t> data(2048 + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto second = GelfLogger::GetMessageChunkFull(data, id, 1, 3);
  ASSERT_EQ(second.size(), 12u + 1024u);
  EXPECT_TRUE(std::equal(second.begin() + 12, second.end(), data.begin() + 1024));
  const auto last = GelfLogger::GetMessageChunkFull(data, id, 2, 3);
  ASSERT_EQ(last.size(), 12u + 5u);
  EXPECT_TRUE(std::equal(last.begin() + 12, last.end(), data.begin() + 2048));
  EXPECT_EQ(GelfLogger::GetMessageChunkFull(data, id, 3, 4).size(), 12u);  // past the end
}

TEST(GelfLoggerTest, MessageIdTakesTheClockDigitsThenTheMachineNameDigest) {
  const std::string h = MachineNameMd5();
  ASSERT_EQ(h.size(), 32u);
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0" + h.substr(0, 7)},
      {1234567, "1234567" + h.substr(0, 1)},
      {12345678, "12345678"},
      {123456789, "12345678"},
      {6'000'000'000 + 987, "987" + h.substr(0, 5)},  // modulo 1,000,000,000
  };
  for (const auto& [ticks, id] : cases) EXPECT_EQ(GelfLogger::GenerateMessageId(ticks), id) << ticks;
  const auto now = GelfLogger::GenerateMessageId();
  EXPECT_EQ(now.size(), 8u);
  EXPECT_EQ(now.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// How a record of a given compressed size leaves: the datagram sizes, in order.
struct SizeCase {
  std::size_t compressed;
  std::vector<std::size_t> datagrams;  // empty: nothing is sent
};

TEST(GelfLoggerTest, RecordsGoWholeOrInChunksByCompressedSize) {
  std::vector<std::size_t> many(254, 1036);
  many.push_back(12 + 261119 - 254 * 1024);
  const SizeCase cases[] = {
      {1024, {1024}},
      {1025, {1036, 13}},
      {2048, {1036, 1036, 12}},
      {261119, many},
      {261120, {}},
  };
  GelfReceiver receiver;
  GelfLogger sender(std::make_unique<platform::UdpClient>("127.0.0.1", receiver.Port()));
  std::size_t received = 0, datagrams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("compressed size " + std::to_string(c.compressed));
    const auto record = RecordOfCompressedSize(c.compressed);
    ASSERT_EQ(GelfLogger::GzipMessage(ToJson(record)).size(), c.compressed);
    sender.Log(record);
    if (c.datagrams.empty()) {
      // A small record after it: on one socket it arrives after anything sent before it.
      const auto marker = SampleRecord("marker");
      sender.Log(marker);
      const auto messages = receiver.WaitForMessages(received + 1);
      ASSERT_EQ(messages.size(), received + 1);
      EXPECT_EQ(messages.back().json, ToJson(marker));
      EXPECT_EQ(receiver.Datagrams().size(), datagrams + 1);  // the marker alone
      received += 1;
      datagrams += 1;
      continue;
    }
    const auto messages = receiver.WaitForMessages(received + 1);
    ASSERT_EQ(messages.size(), received + 1);
    const auto& message = messages.back();
    EXPECT_TRUE(message.json == ToJson(record)) << "the received record differs";
    std::vector<std::size_t> sizes;
    for (const auto& d : message.datagrams) sizes.push_back(d.bytes.size());
    EXPECT_EQ(sizes, c.datagrams);
    if (c.datagrams.size() == 1) {
      EXPECT_FALSE(message.chunked);
      EXPECT_EQ(message.datagrams[0].bytes[0], 0x1f);  // gzip itself, no header
    } else {
      EXPECT_EQ(message.sequenceCount, static_cast<int>(c.datagrams.size()));
      EXPECT_EQ(message.messageId.size(), 8u);
      std::vector<int> inOrder(c.datagrams.size());
      for (std::size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = static_cast<int>(i);
      EXPECT_EQ(message.arrivalOrder, inOrder);
    }
    received += 1;
    datagrams += c.datagrams.size();
    EXPECT_EQ(receiver.Datagrams().size(), datagrams);  // nothing beyond the record itself
  }
}

// A gate that holds whoever waits at it until it is opened; it opens at the end at the latest.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The log call starts the first send of a record only: a whole record goes out from the
// caller's thread, while a chunked record's later chunks go from the socket's I/O thread, each
// after the one before. With that thread held, nothing but the first datagrams leaves.
TEST(GelfLoggerTest, LaterChunksGoFromTheSocketsThreadInOrder) {
  GelfReceiver receiver;
  auto socket = std::make_unique<platform::UdpClient>("127.0.0.1", receiver.Port());
  auto& udp = *socket;
  GelfLogger sender(std::move(socket));
  Gate held, holding;  // declared after the sender: opened before it ends
  udp.Post([&] {
    holding.Open();
    held.Wait();
  });
  holding.Wait();

  const auto small = SampleRecord("small"), chunked = RecordOfCompressedSize(5000);
  sender.Log(chunked);
  sender.Log(small);
  ASSERT_GE(receiver.WaitForMessages(1).size(), 1u);  // the whole record
  EXPECT_TRUE(test::WaitUntil([&] { return receiver.Datagrams().size() >= 2; }, std::chrono::seconds(5)));
  // Whatever the caller had sent would have come by now.
  EXPECT_FALSE(test::WaitUntil([&] { return receiver.Datagrams().size() > 2; }, std::chrono::milliseconds(300)))
      << receiver.Datagrams().size() << " datagrams went out from the log call";
  const auto first = receiver.Datagrams();
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(first[0].bytes.size(), 1036u);  // the chunked record's first chunk
  EXPECT_EQ(first[0].bytes[10], 0);

  held.Open();
  const auto messages = receiver.WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].json, ToJson(small));
  EXPECT_EQ(messages[1].json, ToJson(chunked));
  EXPECT_EQ(messages[1].arrivalOrder, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(GelfLoggerTest, RecordsLoggedBeforeTheSenderEndsAllGoOut) {
  // As at the end of a run that fails right after logging: nothing already logged is lost.
  GelfReceiver receiver;
  const auto small = SampleRecord("last words");
  const auto chunked = RecordOfCompressedSize(5000);
  {
    GelfLogger sender(std::make_unique<platform::UdpClient>("127.0.0.1", receiver.Port()));
    for (int i = 0; i < 20; ++i) {
      sender.Log(small);
      sender.Log(chunked);
    }
  }
  EXPECT_EQ(receiver.WaitForMessages(40).size(), 40u);
}

TEST(GelfLoggerTest, UnresolvableHostFailsTheSocketWithoutAnyLookupTraffic) {
  // A label longer than 63 characters is refused by the resolver before it asks anyone.
  EXPECT_THROW(platform::UdpClient(std::string(64, 'a') + ".invalid", GelfLogger::GelfPort), std::system_error);
}

}  // namespace
}  // namespace norvane

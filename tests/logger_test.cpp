// test-label: integration
// test-sanitize: thread
#include "logging/logger.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "logging/gelf_logger.hpp"
#include "logging/redact.hpp"
#include "platform/console.hpp"
#include "platform/culture.hpp"
#include "shared/vars.hpp"
#include "support/gelf_receiver.hpp"
#include "support/test_support.hpp"

namespace norvane {
namespace {

using platform::DateTime;
using test::GelfReceiver;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A TCP socket on a free port of 127.0.0.1; listening or not (then a connection is refused).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(fd_, 8) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot open a loopback socket");
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// An RTSP server that answers every request with 401 and Basic authentication, so that ffmpeg
// tries the credential and then prints its "Server returned 401" line.
class RtspRefuser {
 public:
  RtspRefuser() : thread_([this] { Run(); }) {}
  ~RtspRefuser() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return socket_.port(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd ready{socket_.fd(), POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int peer = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      Serve(peer);
      close(peer);
    }
  }
  static void Serve(int peer) {
    std::string received;
    char chunk[4096];
    for (;;) {
      const auto end = received.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd ready{peer, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0) return;
        const auto n = recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        received.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::smatch cseq;
      const std::string request = received.substr(0, end);
      received.erase(0, end + 4);
      std::regex_search(request, cseq, std::regex("CSeq: *(\\d+)", std::regex::icase));
      const std::string answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + (cseq.empty() ? "1" : cseq[1].str()) +
                                 "\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n\r\n";
      if (send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  LoopbackSocket socket_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fresh run: no sender yet, console captured, Vars as start-up leaves them.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::ResetForTesting();
    ForgetKnownSecretsForTesting();
    platform::Console::RedirectOutput(&console_);
    Vars::Mode = ExecuteMode::Client;
    Vars::CenterId = "7f3a";
    Vars::CenterName.reset();
    Vars::StreamingServer.reset();
    Vars::Installation.client.gelfHost.value.reset();
    Vars::Installation.server.gelfHost.value.reset();
  }
  void TearDown() override {
    ForgetKnownSecretsForTesting();
    Logger::ResetForTesting();
    platform::Console::RedirectOutput(nullptr);
  }
  std::ostringstream console_;
};

TEST_F(LoggerTest, ConsoleLine) {
  const auto time = DateTime::FromParts(2024, 3, 5, 7, 8, 9);
  struct Case {
    const char* culture;
    std::optional<std::string_view> tag, message;
    std::string line;
  };
  const Case cases[] = {
      {"", "cam1", "hello", "[cam1][05-03-2024 07:08:09] hello"},
      {"", std::nullopt, "hello", "[][05-03-2024 07:08:09] hello"},
      {"", "cam1", std::nullopt, "[cam1][05-03-2024 07:08:09] "},
      {"de_DE.UTF-8", "SERVER", "x", "[SERVER][05-03-2024 07:08:09] x"},
      {"fi_FI.UTF-8", "cam1", "x", "[cam1][05-03-2024 07.08.09] x"},  // the culture's time separator
      {"th_TH", "cam1", "x", "[cam1][05-03-2567 07:08:09] x"},        // the Buddhist calendar's year
  };
  for (const auto& c : cases) {
    platform::ScopedCulture culture(c.culture);
    EXPECT_EQ(Logger::ConsoleLine(c.tag, c.message, time), c.line) << c.culture;
  }
}

// Tags and messages come from outside: a camera id, an encoder's output (a stream's metadata
// as ffmpeg prints it). On the console their control characters are escaped, so that the line
// stays one line and cannot drive the terminal; the record keeps the text as it is.
TEST_F(LoggerTest, ConsoleLineEscapesControlCharactersAndTheRecordKeepsThem) {
  using namespace std::string_literals;
  platform::ScopedCulture invariant("");
  AddKnownSecret("Kam\x1b" "era-1");  // masked before the escaping
  const auto time = DateTime::FromParts(2024, 3, 5, 7, 8, 9);
  const std::string at = "[05-03-2024 07:08:09] ";
  const std::pair<std::string, std::string> messages[] = {
      {"title : \x1b[2J\x1b[31mred\x07", "title : \\x1b[2J\\x1b[31mred\\x07"},
      {"a\0b\x7f" "c\x01\x1f"s, "a\\x00b\\x7fc\\x01\\x1f"},
      {"one\r\ntwo\rthree\n", "one\\x0d\\x0atwo\\x0dthree\\x0a"},
      {"tab\tkept, p\u00e4ss, C:\\x and \u00ff kept", "tab\tkept, p\u00e4ss, C:\\x and \u00ff kept"},
      {"code Kam\x1b" "era-1", "code ***"},
  };
  for (const auto& [message, shown] : messages)
    EXPECT_EQ(Logger::ConsoleLine("cam1", message, time), "[cam1]" + at + shown) << shown;
  EXPECT_EQ(Logger::ConsoleLine("cam\x1b]0;title\x07", "x", time), "[cam\\x1b]0;title\\x07]" + at + "x");

  auto receiver = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
  Vars::Installation.client.gelfHost.value = receiver->Address();
  const std::string tag = "cam\x1b[8m", message = "meta\0data\x1b[2J\r\nnext"s;
  Logger::Log(tag, message);
  const auto lines = Lines(console_.str());
  ASSERT_EQ(lines.size(), 1u) << console_.str();
  EXPECT_TRUE(lines[0].starts_with("[cam\\x1b[8m][")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] meta\\x00data\\x1b[2J\\x0d\\x0anext")) << lines[0];
  const auto records = receiver->WaitForMessages(1);
  ASSERT_EQ(records.size(), 1u);
  const auto root = ParseJson(records[0].json);
  EXPECT_EQ(NodeText(ObjectMember(root.get(), "camName")), tag);
  EXPECT_EQ(NodeText(ObjectMember(root.get(), "message")), message);
}

TEST_F(LoggerTest, HostTextIsTheModeUpperCasedUnderTheCulture) {
  struct Case {
    ExecuteMode mode;
    const char* culture;
    const char* host;
  };
  const Case cases[] = {
      {ExecuteMode::Client, "", "CLIENT v5.2.1"},
      {ExecuteMode::Server, "", "SERVER v5.2.1"},
      {ExecuteMode::Client, "en_US.UTF-8", "CLIENT v5.2.1"},
      {ExecuteMode::Client, "tr_TR.UTF-8", "CL\u0130ENT v5.2.1"},  // dotted capital I
      {ExecuteMode::Server, "tr_TR.UTF-8", "SERVER v5.2.1"},
  };
  for (const auto& c : cases) {
    platform::ScopedCulture culture(c.culture);
    Vars::Mode = c.mode;
    EXPECT_EQ(Logger::MakeRecord("t", "m").host, c.host) << c.culture;
  }
}

TEST_F(LoggerTest, ConsoleLineAndRecordShowTheMessageMasked) {
  AddKnownSecret("Kam#Era/1");
  const std::string line = "rtsp://admin:s3cr3t@10.1.2.3:554: Invalid data found; code kam#era/1";
  const std::string masked = "rtsp://admin:***@10.1.2.3:554: Invalid data found; code ***";
  EXPECT_EQ(Logger::ConsoleLine("cam1", line, DateTime::FromParts(2024, 1, 2)), "[cam1][02-01-2024 00:00:00] " + masked);
  EXPECT_EQ(Logger::MakeRecord("cam1", line).message, masked);
}

// The real ffmpeg prints its input address, camera code and all, in many shapes: before its
// error (": Invalid argument" when "/ ? #" cut the address short, ": Connection refused",
// ": Server returned 401 ..."), quoted after "argument", and, for a very long code, cut at
// 65535 bytes with its next message going on in the same line. Each of its lines is logged as printed and as the
// stream stores it (trimmed, lower-cased under the culture), and no code may show.
TEST_F(LoggerTest, NoCameraCodeReachesTheLogByAnyOfFfmpegsLines) {
  platform::ScopedCulture turkish("tr_TR.UTF-8");
  const auto& culture = *platform::Culture::Current();
  auto receiver = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
  Vars::Installation.client.gelfHost.value = receiver->Address();

  std::string longCode;
  for (int i = 0; i < 35000; ++i) longCode += "Ab";
  const std::vector<std::string> codes = {
      "Pa#ss-01", "pa/ss-02",  "Pa?ss=03", "p@ss:w@rd", "pa:ss:04", "pass word 05", "it's \"quoted\"",
      "UPPERCASE", "\u0130stanbul-I\u011fd\u0131r", "p\u00e4ss-w\u00f6rd", "7", "a b", longCode};
  for (const auto& code : codes) AddKnownSecret(code);

  LoopbackSocket refusing(false);
  RtspRefuser refuser;
  std::size_t logged = 0;
  bool saw401 = false, sawRefused = false, sawCut = false;
  // Every code against the server that refuses it; a refused connection for two of them.
  std::vector<std::pair<std::string, int>> runs;
  for (const auto& code : codes) runs.emplace_back(code, refuser.port());
  for (const auto& code : {codes[5], codes[10]}) runs.emplace_back(code, refusing.port());
  for (const auto& [code, port] : runs) {
    const std::string address = "rtsp://admin:" + code + "@127.0.0.1:" + std::to_string(port) + "/live";
    const auto result = test::RunProgram("/usr/bin/ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "debug", "-i", address});
    for (std::size_t begin = 0, end; begin < result.err.size(); begin = end + 1) {
      end = std::min(result.err.find_first_of("\r\n", begin), result.err.size());
      const auto line = result.err.substr(begin, end - begin);
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      saw401 |= line.starts_with("rtsp://admin:") && line.ends_with(": Server returned 401 Unauthorized (authorization failed)");
      sawRefused |= line.starts_with("rtsp://admin:") && line.ends_with(": Connection refused");
      sawCut |= line.starts_with("Reading option '-i'") && line.find('@') == std::string::npos &&
                line.ends_with("Finished splitting the commandline.");
      Logger::Log("cam1", line);
      const auto first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
      Logger::Log("cam1", culture.ToLower(line.substr(first, last - first + 1)));
      logged += 2;
    }
  }
  EXPECT_TRUE(saw401);
  EXPECT_TRUE(sawRefused);
  EXPECT_TRUE(sawCut);

  const auto messages = receiver->WaitForMessages(logged);
  ASSERT_EQ(messages.size(), logged);
  std::vector<std::string> shown = {console_.str()};
  for (const auto& message : messages) {
    const auto root = ParseJson(message.json);
    shown.push_back(NodeText(ObjectMember(root.get(), "message")));
  }
  EXPECT_NE(shown[0].find("rtsp://admin:***@127.0.0.1:"), std::string::npos);
  for (const auto& code : codes) {
    for (const auto& form : {code, culture.ToLower(code)}) {
      // Short codes are masked as credentials only; of a long code not even a piece may show.
      const auto forbidden = form.size() < MinKnownSecretLength ? "admin:" + form + "@" : form.substr(0, 32);
      for (const auto& text : shown) EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
    }
  }
}

TEST_F(LoggerTest, RecordsArriveAsExactlyTheSevenMembers) {
  auto receiver = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
  Vars::Mode = ExecuteMode::Server;
  Vars::Installation.server.gelfHost.value = receiver->Address();
  Vars::Installation.client.gelfHost.value = "203.0.113.1";  // the other mode's set is not used
  Vars::CenterId = "NULL";

  Logger::Log("cam1", "hello \"world\"");
  Logger::Log("cam1", std::optional<std::string>());  // as the frame check passes an absent line
  Vars::CenterName = "North";
  Vars::StreamingServer = streaming_server{"media-1", "http://127.0.0.1:9997"};
  Logger::Log(std::nullopt, "loaded");

  const auto messages = receiver->WaitForMessages(3);
  ASSERT_EQ(messages.size(), 3u);
  const char* names[] = {"centerId", "camName", "centerName", "message", "host", "name", "streamingServer"};
  using Values = std::vector<std::optional<std::string>>;
  const Values expected[] = {
      {"NULL", "cam1", std::nullopt, "hello \"world\"", "SERVER v5.2.1", "norvane", std::nullopt},
      {"NULL", "cam1", std::nullopt, std::nullopt, "SERVER v5.2.1", "norvane", std::nullopt},
      {"NULL", std::nullopt, "North", "loaded", "SERVER v5.2.1", "norvane", "media-1"},
  };
  std::set<std::uint16_t> sources;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(messages[i].json);
    const auto root = ParseJson(messages[i].json);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->Members().size(), 7u);
    for (std::size_t m = 0; m < 7; ++m) {
      EXPECT_EQ(root->Members()[m].name, names[m]);
      const auto* value = root->Members()[m].value.get();
      EXPECT_EQ(value ? std::optional<std::string>(NodeText(value)) : std::nullopt, expected[i][m]) << names[m];
    }
    sources.insert(messages[i].datagrams[0].sourcePort);
  }
  EXPECT_EQ(sources.size(), 1u);  // one sender for the run

  const auto lines = Lines(console_.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[cam1\]\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] hello "world")")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[cam1\]\[[^\]]+\] )")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[\]\[[^\]]+\] loaded)")));
}

// A console that fails (its reader has gone, the disk behind it is full) costs the log call
// its line, never its record, and only while it fails: the next line comes out whole.
TEST_F(LoggerTest, AFailingConsoleCostsTheLineButNotTheRecord) {
  // Refuses every write while failing, and its stream reports that as loudly as a stream can.
  class Refusing : public std::streambuf {
   public:
    bool failing = true;
    std::string text;

   protected:
    int_type overflow(int_type c) override {
      if (failing || c == traits_type::eof()) return traits_type::eof();
      text += traits_type::to_char_type(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (failing) return 0;
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  } buffer;
  std::ostream console(&buffer);
  console.exceptions(std::ios::badbit | std::ios::failbit);
  platform::Console::RedirectOutput(&console);
  auto receiver = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
  Vars::Installation.client.gelfHost.value = receiver->Address();

  EXPECT_NO_THROW(Logger::Log("cam1", "while failing"));
  buffer.failing = false;
  EXPECT_NO_THROW(Logger::Log("cam1", "again"));
  platform::Console::RedirectOutput(&console_);

  const auto messages = receiver->WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(NodeText(ObjectMember(ParseJson(messages[0].json).get(), "message")), "while failing");
  EXPECT_EQ(NodeText(ObjectMember(ParseJson(messages[1].json).get(), "message")), "again");
  const auto lines = Lines(buffer.text);
  ASSERT_EQ(lines.size(), 1u) << buffer.text;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[cam1\]\[[^\]]+\] again)"))) << lines[0];
}

TEST_F(LoggerTest, FailedCreationIsWrittenAfterTheLineAndTriedAgainNextCall) {
  auto receiver = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
  struct Case {
    std::optional<std::string> host;
    std::string failure;  // the kind that the failure text names
  };
  // A label longer than 63 characters is refused by the resolver before it asks any server.
  const Case cases[] = {
      {std::nullopt, "norvane::MissingSettingError: "},
      {std::string(64, 'a') + ".invalid", "std::system_error: "},
  };
  for (const auto& c : cases) {
    console_.str("");
    Vars::Installation.client.gelfHost.value = c.host;
    Logger::Log("cam1", "first");
    Logger::Log("cam1", "second");
    const auto lines = Lines(console_.str());
    ASSERT_EQ(lines.size(), 6u) << console_.str();
    for (int call = 0; call < 2; ++call) {
      EXPECT_TRUE(lines[call * 3].ends_with(call == 0 ? "] first" : "] second")) << lines[call * 3];
      EXPECT_TRUE(lines[call * 3 + 1].starts_with(c.failure)) << lines[call * 3 + 1];
      EXPECT_NE(lines[call * 3 + 2].find("Logger::Log"), std::string::npos) << lines[call * 3 + 2];
    }
  }
  EXPECT_TRUE(receiver->Datagrams().empty());

  // The host resolves now: the next call creates the sender and its record goes out.
  console_.str("");
  Vars::Installation.client.gelfHost.value = receiver->Address();
  Logger::Log("cam1", "third");
  Logger::Log("cam1", "fourth");
  const auto messages = receiver->WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(NodeText(ObjectMember(ParseJson(messages[0].json).get(), "message")), "third");
  EXPECT_EQ(NodeText(ObjectMember(ParseJson(messages[1].json).get(), "message")), "fourth");
  EXPECT_EQ(Lines(console_.str()).size(), 2u);
}

TEST_F(LoggerTest, ManyThreadsAtOnceMixNoLineAndShareOneSender) {
  auto receiver = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort);
  Vars::Installation.client.gelfHost.value = receiver->Address();
  constexpr int threads = 8, calls = 40;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i)
        Logger::Log("t" + std::to_string(t), "call " + std::to_string(i) + " " + std::string(40, 'a' + t));
    });
  }
  go = true;
  for (auto& w : workers) w.join();

  const auto lines = Lines(console_.str());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * calls));
  const std::regex whole(R"(\[t(\d)\]\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] call \d+ ([a-h])\2{39})");
  std::smatch match;
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    EXPECT_EQ(match[1].str()[0] - '0', match[2].str()[0] - 'a') << line;
  }

  const auto messages = receiver->WaitForMessages(threads * calls);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(threads * calls));
  std::set<std::uint16_t> sources;
  for (const auto& m : messages) sources.insert(m.datagrams[0].sourcePort);
  EXPECT_EQ(sources.size(), 1u);  // every record went through the one sender
}

}  // namespace
}  // namespace norvane

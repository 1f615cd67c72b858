// test-label: integration
// test-sanitize: thread
#include "logging/logger.hpp"

#include <gtest/gtest.h>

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

// A fresh run: no sender yet, console captured, Vars as start-up leaves them.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::ResetForTesting();
    platform::Console::RedirectOutput(&console_);
    Vars::Mode = ExecuteMode::Client;
    Vars::CenterId = "7f3a";
    Vars::CenterName.reset();
    Vars::StreamingServer.reset();
    Vars::Installation.client.gelfHost.value.reset();
    Vars::Installation.server.gelfHost.value.reset();
  }
  void TearDown() override {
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

TEST(RedactTest, UrlPasswordsNeverReachTheLog) {
  const std::pair<std::string, std::string> cases[] = {
      {"Input #0, rtsp, from 'rtsp://admin:s3cr3t@10.1.2.3:554':", "Input #0, rtsp, from 'rtsp://admin:***@10.1.2.3:554':"},
      {"rtsp://admin:p:w@10.1.2.3:554/live: Connection refused", "rtsp://admin:***@10.1.2.3:554/live: Connection refused"},
      {"a rtsp://u:1@h b http://v:2@k/x@y", "a rtsp://u:***@h b http://v:***@k/x@y"},
      {"rtsp://admin@10.1.2.3:554 and http://host:80/a@b", "rtsp://admin@10.1.2.3:554 and http://host:80/a@b"},
      {"frame= 100 fps= 25 q=-1.0 size=N/A time=00:00:04.00", "frame= 100 fps= 25 q=-1.0 size=N/A time=00:00:04.00"},
      {"://x:y@z", "://x:y@z"},
      {"", ""},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(RedactUrlPasswords(text), logged);

  const std::string line = "rtsp://admin:s3cr3t@10.1.2.3:554: Invalid data found";
  EXPECT_EQ(Logger::ConsoleLine("cam1", line, DateTime::FromParts(2024, 1, 2)),
            "[cam1][02-01-2024 00:00:00] rtsp://admin:***@10.1.2.3:554: Invalid data found");
  EXPECT_EQ(Logger::MakeRecord("cam1", line).message, "rtsp://admin:***@10.1.2.3:554: Invalid data found");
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

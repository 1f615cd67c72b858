// test-label: integration
// ProcessWatcher::GetStreamStatus against a scripted media-server API on 127.0.0.1.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_watcher.hpp"
#include "support/coroutine_runner.hpp"
#include "support/http_fixture.hpp"

namespace norvane {
namespace {

using test::HttpFixture;
using test::RecordedRequest;

constexpr const char* kPassword = "s3cr3t-Pa55";

class PathStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::ResetForTesting();
    platform::Console::RedirectOutput(&console_);
    Vars::Mode = ExecuteMode::Client;
    Vars::CenterId = "centre";
    // Records go to a loopback port where nobody listens.
    Vars::Installation.client.gelfHost.value = "127.0.0.1";
    Vars::Installation.mediaServer.user.value = "watcher";
    Vars::Installation.mediaServer.password.value = kPassword;
    platform::HttpOptions options;
    options.timeLimit = std::chrono::milliseconds(500);
    platform::SetDefaultHttpOptions(options);
  }
  void TearDown() override {
    platform::SetDefaultHttpOptions({});
    Logger::ResetForTesting();
    platform::Console::RedirectOutput(nullptr);
    Vars::StreamingServer.reset();
    Vars::Mode = ExecuteMode::Client;
    Vars::Installation.client.gelfHost.value.reset();
    Vars::Installation.mediaServer.user.value.reset();
    Vars::Installation.mediaServer.password.value.reset();
  }

  static void UseServer(const std::string& apiurl) {
    Vars::StreamingServer = streaming_server{"media-1", apiurl};
  }
  static bool Status(const std::string& id) {
    return test::RunCoroutine([&](auto) { return ProcessWatcher::GetStreamStatus(id); });
  }
  // The console lines written since the last call.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    std::istringstream in(console_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    console_.str("");
    return lines;
  }
  static HttpFixture::Handler Always(std::string answer) {
    return [answer](const RecordedRequest&) { return answer; };
  }

  std::ostringstream console_;
};

TEST_F(PathStatusTest, AnswersOfTheMediaServer) {
  struct Case {
    std::string answer;
    bool present;
    // The message logged under the id: "" for no line, else what the line holds after the
    // time stamp.
    std::string logged;
  };
  const std::string overBound(5'000'000, 'x');
  const Case cases[] = {
      {HttpFixture::Json(R"({"source":{"id":"x"}})"), true, "[Stream] x"},
      {HttpFixture::Json(R"({"ready":true,"source":{"type":"rtmp","id":7}})"), true, "[Stream] 7"},
      {HttpFixture::Json(R"({"source":{}})"), false, "[Stream] "},
      {HttpFixture::Json(R"({"source":{"id":null}})"), false, "[Stream] "},
      {HttpFixture::Json(R"({"name":"cam-12"})"), false, "norvane::JsonError"},
      {HttpFixture::Json(R"({"source":null})"), false, "norvane::JsonError"},
      {HttpFixture::Json(R"({"source":"x"})"), false, "norvane::JsonError"},
      {HttpFixture::Json("null"), false, "norvane::JsonError"},
      {HttpFixture::Json("not json"), false, "norvane::JsonError"},
      {HttpFixture::Answer(404, R"({"source":{"id":"x"}})"), false, ""},
      {HttpFixture::Answer(401, "unauthorized"), false, ""},
      {HttpFixture::Answer(500, "broken"), false, ""},
      {HttpFixture::Answer(204, ""), false, ""},
      // A body over the client's bound fails the request only where it is read.
      {HttpFixture::Answer(404, overBound), false, ""},
      {HttpFixture::Json(R"({"source":{"id":"x"},"padding":")" + overBound + "\"}"), false,
       "norvane::platform::HttpError"},
  };
  for (const auto& c : cases) {
    const auto shown = c.answer.substr(0, 200);
    HttpFixture server(Always(c.answer));
    UseServer(server.BaseUrl() + "/v3");
    EXPECT_EQ(Status("12"), c.present) << shown;

    ASSERT_EQ(server.Requests().size(), 1u);
    const auto request = server.Requests()[0];
    EXPECT_EQ(request.target, "/v3/paths/get/cam-12");
    // watcher:s3cr3t-Pa55
    EXPECT_EQ(request.Field("authorization"), "Basic d2F0Y2hlcjpzM2NyM3QtUGE1NQ==");

    auto lines = TakeLines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << shown << "\n" << (lines.empty() ? "" : lines[0]);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << shown;
    EXPECT_EQ(lines[0].rfind("[12][", 0), 0u) << lines[0];
    auto message = lines[0].substr(lines[0].find("] ") + 2);
    if (c.logged.rfind("[Stream]", 0) == 0)
      EXPECT_EQ(message, c.logged) << shown;
    else
      EXPECT_EQ(message.rfind(c.logged, 0), 0u) << message;
  }
}

TEST_F(PathStatusTest, RedirectsCarryNoCredential) {
  HttpFixture second([](const RecordedRequest& r) {
    if (r.target == "/hop") return HttpFixture::Redirect(307, "/paths/get/cam-12");
    return HttpFixture::Json(R"({"source":{"id":"x"}})");
  });
  HttpFixture first(Always(HttpFixture::Redirect(303, second.BaseUrl() + "/hop")));
  UseServer(first.BaseUrl());
  EXPECT_TRUE(Status("12"));
  EXPECT_TRUE(first.Requests().at(0).Has("authorization"));
  ASSERT_EQ(second.Requests().size(), 2u);
  for (const auto& r : second.Requests()) EXPECT_FALSE(r.Has("authorization")) << r.target;

  HttpFixture loop([](const RecordedRequest&) { return HttpFixture::Redirect(308, "/again"); });
  UseServer(loop.BaseUrl());
  // Eleven connections one after another: more than the fixture's short limit allows on a
  // loaded machine.
  platform::HttpOptions options;
  options.timeLimit = std::chrono::seconds(10);
  platform::SetDefaultHttpOptions(options);
  TakeLines();
  EXPECT_FALSE(Status("12"));
  EXPECT_EQ(loop.Requests().size(), 11u);
  EXPECT_TRUE(TakeLines().empty()) << "an unfollowed redirect is an answer, not a failure";
}

TEST_F(PathStatusTest, FailuresAreLoggedUnderTheIdAndGiveFalse) {
  int closedPort;
  {
    HttpFixture gone([](const RecordedRequest&) { return std::nullopt; });
    closedPort = gone.Port();
  }
  HttpFixture silent([](const RecordedRequest&) { return std::nullopt; });
  struct Case {
    std::string apiurl;
    std::string kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort), "norvane::platform::HttpError"},
      {silent.BaseUrl(), "norvane::platform::HttpTimeoutError"},
      {"", "norvane::platform::HttpError"},  // no apiurl: the address has no host
  };
  for (const auto& c : cases) {
    UseServer(c.apiurl);
    EXPECT_FALSE(Status("12")) << c.apiurl;
    auto lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << c.apiurl;
    EXPECT_NE(lines[0].find("] " + c.kind + ": "), std::string::npos) << lines[0];
  }

  Vars::Installation.mediaServer.password.value.reset();
  HttpFixture server(Always(HttpFixture::Json(R"({"source":{"id":"x"}})")));
  UseServer(server.BaseUrl());
  EXPECT_FALSE(Status("12"));
  EXPECT_TRUE(server.Requests().empty());
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("MissingSettingError"), std::string::npos) << lines[0];
}

TEST_F(PathStatusTest, TheIdStaysInsideItsPathSegment) {
  HttpFixture server(Always(HttpFixture::Json(R"({"source":{"id":"x"}})")));
  UseServer(server.BaseUrl() + "/v3");
  EXPECT_TRUE(Status("../config?x#y%"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/v3/paths/get/cam-..%2Fconfig%3Fx%23y%25");
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[../config?x#y%][", 0), 0u) << lines[0];
}

TEST_F(PathStatusTest, ServerModeCountsEveryPathAsPresent) {
  HttpFixture server(Always(HttpFixture::Answer(500, "")));
  UseServer(server.BaseUrl());
  Vars::Mode = ExecuteMode::Server;
  EXPECT_TRUE(Status("12"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(PathStatusTest, ThePasswordIsNeverLogged) {
  HttpFixture server(Always(HttpFixture::Json(std::string(R"({"source":{"id":"x"}})"))));
  UseServer(server.BaseUrl());
  Status("12");
  UseServer("http://watcher:" + std::string(kPassword) + "@127.0.0.1:1");
  Status("12");
  EXPECT_EQ(console_.str().find(kPassword), std::string::npos) << console_.str();
}

}  // namespace
}  // namespace norvane

// test-label: integration
// Vars::GetCurrentServerTime against scripted time services on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>

#include "platform/culture.hpp"
#include "platform/http_client.hpp"
#include "shared/vars.hpp"
#include "supervisor/time_service.hpp"
#include "support/coroutine_runner.hpp"
#include "support/http_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "utilities/extensions.hpp"
#include "utilities/json_node.hpp"

namespace norvane {
namespace {

using platform::DateTime;
using test::HttpFixture;
using test::RecordedRequest;
using test::ScopedTimeZone;

// Each test runs in client mode with a 500 ms limit on every HTTP call. TearDown puts the default
// options back and clears both the client and the server time service addresses, so no test
// inherits another's service.
class TimeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vars::Mode = ExecuteMode::Client;
    platform::HttpOptions options;
    options.timeLimit = std::chrono::milliseconds(500);
    platform::SetDefaultHttpOptions(options);
  }
  void TearDown() override {
    platform::SetDefaultHttpOptions({});
    Vars::Installation.client.timeServiceUrl.value.reset();
    Vars::Installation.server.timeServiceUrl.value.reset();
  }
  static void UseService(const std::string& baseUrl) {
    Vars::Installation.client.timeServiceUrl.value = baseUrl;
  }
  // Runs the coroutine to its end and returns its DateTime. Anything GetCurrentServerTime throws
  // reaches the test, which the EXPECT_THROW checks rely on.
  static DateTime Ask() {
    return test::RunCoroutine([](auto) { return Vars::GetCurrentServerTime(); });
  }
  // The answer is copied into the lambda, so the handler outlives the argument and gives the same
  // text to every request.
  static HttpFixture::Handler Always(std::string answer) {
    return [answer](const RecordedRequest&) { return answer; };
  }
};

TEST_F(TimeServiceTest, DatetimeIsReadAndOffsetsConvertedToLocalTime) {
  struct Case {
    const char* zone;
    const char* datetime;
    DateTime expected;
  };
  // Asia/Kolkata is +05:30, so 12:00+05:30 is 06:30 in UTC and stays 12:00 in Kolkata. The
  // fraction .1234567 becomes 1'234'567 in the last part. In the nine-digit case .123456789 still
  // gives 1'234'567, and "+0530" without a colon reads like "+05:30". A text with no offset keeps
  // its clock time in either zone, a bare date gives midnight, and 2300-01-01T05:30:00.5+05:30 in
  // UTC gives 00:00:00 with 5'000'000.
  const auto noon = DateTime::FromParts(2024, 3, 5, 12, 0, 0, 1'234'567);
  const auto halfPastSix = DateTime::FromParts(2024, 3, 5, 6, 30, 0, 1'234'567);
  const Case cases[] = {
      {"Asia/Kolkata", "2024-03-05T12:00:00.1234567+05:30", noon},
      {"UTC", "2024-03-05T12:00:00.1234567+05:30", halfPastSix},
      {"Asia/Kolkata", "2024-03-05T06:30:00.1234567Z", noon},
      {"UTC", "2024-03-05T06:30:00.1234567Z", halfPastSix},
      {"UTC", "2024-03-05T12:00:00.123456789+0530", halfPastSix},
      {"UTC", "2024-03-05T12:00:00.1234567", noon},
      {"Asia/Kolkata", "2024-03-05T12:00:00.1234567", noon},
      {"UTC", "2024-03-05", DateTime::FromParts(2024, 3, 5)},
      {"UTC", "2300-01-01T05:30:00.5+05:30", DateTime::FromParts(2300, 1, 1, 0, 0, 0, 5'000'000)},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    HttpFixture service(Always(HttpFixture::Json(std::string(R"({"abbreviation":"IST","datetime":")") +
                                                  c.datetime + "\"}")));
    UseService(service.BaseUrl());
    EXPECT_EQ(Ask(), c.expected) << c.zone << " " << c.datetime;
    ASSERT_EQ(service.Requests().size(), 1u);
    // The path stays the same whatever the local zone is, and the request carries no authorization
    // header.
    EXPECT_EQ(service.Requests()[0].target, "/timezone/Asia/Kolkata");
    EXPECT_FALSE(service.Requests()[0].Has("authorization"));
  }
}

TEST_F(TimeServiceTest, DatetimeInTheCultureForm) {
  platform::ScopedCulture culture("en_US");
  // In en_US the short form reads month/day/two-digit year. "3/5/24, 2:15:30 PM" is 5 March 2024
  // at 14:15:30.
  HttpFixture service(Always(HttpFixture::Json(R"({"datetime":"3/5/24, 2:15:30 PM"})")));
  UseService(service.BaseUrl());
  EXPECT_EQ(Ask(), DateTime::FromParts(2024, 3, 5, 14, 15, 30));

  // A year far beyond the range of dates fails; it must not wrap round to another date.
  HttpFixture farOff(Always(HttpFixture::Json(R"({"datetime":"1/1/300000"})")));
  UseService(farOff.BaseUrl());
  EXPECT_THROW(Ask(), FormatError);
}

// A text that names no such date and time fails; it must not be read as a neighbouring one.
TEST_F(TimeServiceTest, DatetimeNamingNoSuchDateFails) {
  struct Case {
    const char* culture;
    const char* datetime;
  };
  // Each text has the right shape but names no real moment: 30 February, month 13, second 61, a
  // day-first date under the C culture, and 30 February in the en_US and de_DE short forms. Each
  // must throw FormatError.
  const Case cases[] = {
      {"C", "2024-02-30 12:00:00"},
      {"C", "2024-13-05 12:00:00"},
      {"C", "2024-03-05 12:00:61"},
      {"C", "05/03/2024 12:00:00"},
      {"en_US", "2/30/24, 12:00:00 PM"},
      {"de_DE", "30.02.24, 12:00"},
  };
  for (const auto& c : cases) {
    platform::ScopedCulture culture(c.culture);
    HttpFixture service(Always(HttpFixture::Json(std::string(R"({"datetime":")") + c.datetime + "\"}")));
    UseService(service.BaseUrl());
    EXPECT_THROW(Ask(), FormatError) << c.culture << " " << c.datetime;
  }
  // The same form with a date that exists still reads.
  platform::ScopedCulture invariant("C");
  HttpFixture service(Always(HttpFixture::Json(R"({"datetime":"2024-02-29 12:00:00"})")));
  UseService(service.BaseUrl());
  // 2024 is a leap year, so 29 February exists and reads under the same C culture.
  EXPECT_EQ(Ask(), DateTime::FromParts(2024, 2, 29, 12));
}

TEST_F(TimeServiceTest, OtherStatusesGiveTheLocalClock) {
  const std::string old = R"({"datetime":"2001-01-01T00:00:00Z"})";
  // A 404 with a JSON body, a 500 with a body that is not JSON, and a 302 to an ftp address all
  // give the local clock. The result is checked to lie between Now() before and after the call.
  const std::string answers[] = {
      HttpFixture::Answer(404, old, "Content-Type: application/json\r\n"),
      HttpFixture::Answer(500, "not even json"),
      HttpFixture::Redirect(302, "ftp://127.0.0.1/elsewhere"),
  };
  for (const auto& answer : answers) {
    HttpFixture service(Always(answer));
    UseService(service.BaseUrl());
    auto before = DateTime::Now();
    auto result = Ask();
    EXPECT_GE(result, before) << answer;
    EXPECT_LE(result, DateTime::Now()) << answer;
  }
}

// The bound on a body holds for a success answer, which is read; the body of any other answer
// is not read, whatever its size.
TEST_F(TimeServiceTest, OnlyASuccessAnswerIsBoundByItsBodysSize) {
  // Five million bytes is above the bound on a body. A 200 answer padded with it throws HttpError,
  // whether the body is sent whole or chunked.
  const std::string overBound(5'000'000, 'x');
  const std::string readable = R"({"datetime":"2001-01-01T00:00:00Z","padding":")" + overBound + "\"}";
  struct Case {
    std::string answer;
    bool fails;
  };
  const Case cases[] = {
      {HttpFixture::Answer(404, overBound), false},
      {HttpFixture::Chunked(500, overBound), false},
      {HttpFixture::Answer(200, readable, "Content-Type: application/json\r\n"), true},
      {HttpFixture::Chunked(200, readable, "Content-Type: application/json\r\n"), true},
  };
  for (const auto& c : cases) {
    // Failure messages print only the status line and headers, not the five-million-byte body.
    const auto head = c.answer.substr(0, c.answer.find("\r\n\r\n"));
    HttpFixture service(Always(c.answer));
    UseService(service.BaseUrl());
    if (c.fails) {
      EXPECT_THROW(Ask(), platform::HttpError) << head;
      continue;
    }
    auto before = DateTime::Now();
    auto result = Ask();
    EXPECT_GE(result, before) << head;
    EXPECT_LE(result, DateTime::Now()) << head;
  }
}

TEST_F(TimeServiceTest, AnswersThatCannotBeReadFail) {
  // Every answer here must throw: 204 with no body, JSON null, an array, an empty object, a null
  // datetime, the key spelt "Datetime", an unreadable value, 30 February, and a body that is not
  // JSON.
  const std::string answers[] = {
      HttpFixture::Answer(204, ""),
      HttpFixture::Json("null"),
      HttpFixture::Json("[]"),
      HttpFixture::Json("{}"),
      HttpFixture::Json(R"({"datetime":null})"),
      HttpFixture::Json(R"({"Datetime":"2024-03-05T12:00:00Z"})"),
      HttpFixture::Json(R"({"datetime":"soon"})"),
      HttpFixture::Json(R"({"datetime":"2024-02-30T12:00:00Z"})"),
      HttpFixture::Json("<html>"),
  };
  for (const auto& answer : answers) {
    HttpFixture service(Always(answer));
    UseService(service.BaseUrl());
    EXPECT_ANY_THROW(Ask()) << answer;
  }
}

TEST_F(TimeServiceTest, RedirectsAreFollowedUnderTheClientsRules) {
  ScopedTimeZone zone("UTC");
  HttpFixture second([](const RecordedRequest& r) {
    if (r.target == "/moved") return HttpFixture::Redirect(307, "/now");
    return HttpFixture::Json(R"({"datetime":"2024-03-05T12:00:00Z"})");
  });
  // The chain is a 303 to the second fixture's /moved, then a 307 to the relative /now on the same
  // fixture. That is why the second fixture records two requests.
  HttpFixture first(Always(HttpFixture::Redirect(303, second.BaseUrl() + "/moved")));
  UseService(first.BaseUrl());
  EXPECT_EQ(Ask(), DateTime::FromParts(2024, 3, 5, 12));
  EXPECT_EQ(second.Requests().size(), 2u);

  // Eleven redirects in a row: the eleventh is the answer, and not a success.
  HttpFixture loop([](const RecordedRequest&) { return HttpFixture::Redirect(302, "/again"); });
  UseService(loop.BaseUrl());
  auto before = DateTime::Now();
  EXPECT_GE(Ask(), before);
  EXPECT_EQ(loop.Requests().size(), 11u);
}

TEST_F(TimeServiceTest, FailuresToReachTheServicePassToTheCaller) {
  // Returning nullopt means the fixture never answers, so the call ends at the 500 ms limit with
  // HttpTimeoutError.
  HttpFixture silent([](const RecordedRequest&) { return std::nullopt; });
  UseService(silent.BaseUrl());
  EXPECT_THROW(Ask(), platform::HttpTimeoutError);

  // This fixture serves TLS with the loopback test certificate. The client fails with HttpError
  // when it calls it, and the JSON answer is never read.
  HttpFixture untrusted(Always(HttpFixture::Json(R"({"datetime":"2024-03-05T12:00:00Z"})")),
                        &test::TlsFiles::Loopback());
  UseService(untrusted.BaseUrl());
  EXPECT_THROW(Ask(), platform::HttpError);

  // With no client address set, the call throws MissingSettingError rather than falling back to
  // the local clock.
  Vars::Installation.client.timeServiceUrl.value.reset();
  EXPECT_THROW(Ask(), MissingSettingError);

  // The server set's address in server mode.
  Vars::Mode = ExecuteMode::Server;
  HttpFixture service(Always(HttpFixture::Json(R"({"datetime":"2024-03-05T12:00:00"})")));
  // The base URL ends in "/", and the expected target "//timezone/Asia/Kolkata" shows the path is
  // joined by plain concatenation, with no normalisation.
  Vars::Installation.server.timeServiceUrl.value = service.BaseUrl() + "/";
  EXPECT_EQ(Ask(), DateTime::FromParts(2024, 3, 5, 12));
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].target, "//timezone/Asia/Kolkata");
}

}  // namespace
}  // namespace norvane

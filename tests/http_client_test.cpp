// test-label: integration
// test-sanitize: thread
// The HTTP client against scripted HTTP and HTTPS servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http_client.hpp"
#include "support/coroutine_runner.hpp"
#include "support/http_fixture.hpp"
#include "support/process_support.hpp"

namespace norvane::platform {
namespace {

using test::HttpFixture;
using test::RecordedRequest;
using test::RunCoroutine;
using test::TlsFiles;
using test::WaitUntil;

// Tests never wait the service's full limit.
HttpOptions Bounded() {
  HttpOptions options;
  options.timeLimit = std::chrono::seconds(10);
  return options;
}

HttpResponse Get(const std::string& url, std::optional<BasicCredential> credential = {},
                 HttpOptions options = Bounded(), StatusRange readBodyOf = {}) {
  return RunCoroutine([&](auto executor) {
    return HttpClient(executor, options).Get(url, credential, readBodyOf);
  });
}

HttpOptions Trusting(const TlsFiles& files) {
  HttpOptions options = Bounded();
  options.caFile = files.certFile;
  return options;
}

// Requests one after another on one io_context, each on a client of its own (as the service
// makes them): they share the context's kept-alive connections, which end with the session.
// Each request runs the context until it has ended, so idle connections must leave it no work.
class Session {
 public:
  HttpResponse Get(const std::string& url, std::optional<BasicCredential> credential = {},
                   HttpOptions options = Bounded(), StatusRange readBodyOf = {}) {
    auto answer = boost::asio::co_spawn(
        io_, HttpClient(io_.get_executor(), options).Get(url, credential, readBodyOf),
        boost::asio::use_future);
    io_.restart();
    io_.run();
    return answer.get();
  }

 private:
  boost::asio::io_context io_;
};

TEST(HttpClient, SendsOneHttp11GetWithHostAndOptionalBasicAuthentication) {
  HttpFixture server([](const RecordedRequest&) { return HttpFixture::Answer(200, "hello"); });
  auto response = Get(server.BaseUrl() + "/a/b?x=1", BasicCredential{"user", "p@ss:word"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  Get(server.BaseUrl() + "/plain");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].version, 11u);
  EXPECT_EQ(requests[0].target, "/a/b?x=1");
  EXPECT_EQ(requests[0].Field("host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(requests[0].Field("authorization"), "Basic dXNlcjpwQHNzOndvcmQ=");
  EXPECT_EQ(requests[0].fields.size(), 2u) << "no fields beyond Host and Authorization";
  EXPECT_FALSE(requests[1].Has("authorization"));
  EXPECT_EQ(requests[1].fields.size(), 1u);
}

TEST(HttpClient, EveryStatusIsAnAnswer) {
  struct Case {
    std::string answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {HttpFixture::Answer(204, ""), 204, ""},
      {HttpFixture::Answer(401, "who?"), 401, "who?"},
      {HttpFixture::Answer(404, "missing"), 404, "missing"},
      {HttpFixture::Answer(500, "broken"), 500, "broken"},
      {HttpFixture::Answer(302, "no location"), 302, "no location"},
      {HttpFixture::Redirect(302, "ftp://127.0.0.1/file"), 302, ""},
      {HttpFixture::Redirect(305, "/elsewhere"), 305, ""},
      {"HTTP/1.1 100 Continue\r\n\r\n" + HttpFixture::Answer(200, "after interim"), 200,
       "after interim"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "hello world"},
  };
  for (const auto& c : cases) {
    HttpFixture server([&](const RecordedRequest&) { return c.answer; });
    auto response = Get(server.BaseUrl() + "/x");
    EXPECT_EQ(response.status, c.status) << c.answer;
    EXPECT_EQ(response.body, c.body) << c.answer;
    EXPECT_EQ(server.Requests().size(), 1u) << c.answer;
  }
}

TEST(HttpClient, FollowsRedirectsWithoutResendingTheRequestFields) {
  HttpFixture second([](const RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/hop") return HttpFixture::Redirect(307, "/final?done=1");
    return HttpFixture::Answer(200, "arrived");
  });
  HttpFixture first([&](const RecordedRequest&) {
    return HttpFixture::Redirect(303, second.BaseUrl() + "/hop");
  });
  auto response = Get(first.BaseUrl() + "/start", BasicCredential{"user", "secret"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived");

  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_TRUE(first.Requests()[0].Has("authorization"));
  auto followed = second.Requests();
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[0].target, "/hop");
  EXPECT_EQ(followed[1].target, "/final?done=1");
  for (const auto& r : followed) {
    EXPECT_FALSE(r.Has("authorization")) << r.target;
    EXPECT_EQ(r.Field("host"), "127.0.0.1:" + std::to_string(second.Port()));
  }
}

TEST(HttpClient, FollowsAtMostTenRedirectsInARow) {
  for (int redirects : {10, 11, 12}) {
    std::atomic<int> served{0};
    HttpFixture server([&](const RecordedRequest&) {
      int n = ++served;
      if (n <= redirects) return HttpFixture::Redirect(n % 2 ? 301 : 308, "/r" + std::to_string(n));
      return HttpFixture::Answer(200, "end");
    });
    auto response = Get(server.BaseUrl() + "/r0");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 11u) << redirects;
    if (redirects == 10) {
      EXPECT_EQ(response.status, 200);
    } else {
      // The eleventh redirect is not followed: it is the answer.
      EXPECT_EQ(response.status, 301);
      EXPECT_EQ(requests.back().target, "/r10");
    }
  }
}

TEST(HttpClient, HttpsIsVerifiedAndNeverRedirectedToHttp) {
  HttpFixture plain([](const RecordedRequest&) { return HttpFixture::Answer(200, "plain"); });
  HttpFixture secure([&](const RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/down") return HttpFixture::Redirect(302, plain.BaseUrl() + "/x");
    if (r.target == "/self") return HttpFixture::Redirect(302, "/secure");
    // Delimited by the end of the connection, which closes without a TLS closing notice.
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nover tls");
  }, &TlsFiles::Loopback());

  auto options = Trusting(TlsFiles::Loopback());
  auto response = Get(secure.BaseUrl() + "/self", {}, options);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "over tls");

  response = Get(secure.BaseUrl() + "/down", {}, options);
  EXPECT_EQ(response.status, 302);
  EXPECT_TRUE(plain.Requests().empty());

  // The system's store does not know the test certificate.
  try {
    Get(secure.BaseUrl() + "/x");
    ADD_FAILURE() << "an untrusted certificate must fail the request";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }

  // A trusted certificate for another host name.
  HttpFixture otherName([](const RecordedRequest&) { return HttpFixture::Answer(200, "x"); },
                        &TlsFiles::OtherHost());
  EXPECT_THROW(Get(otherName.BaseUrl() + "/x", {}, Trusting(TlsFiles::OtherHost())), HttpError);
}

TEST(HttpClient, FailuresOfTheRequest) {
  HttpOptions shortLimit;
  shortLimit.timeLimit = std::chrono::milliseconds(300);
  HttpFixture silent([](const RecordedRequest&) { return std::nullopt; });
  try {
    Get(silent.BaseUrl() + "/x", {}, shortLimit);
    ADD_FAILURE() << "a silent server must fail the request";
  } catch (const HttpTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("300 ms"), std::string::npos) << e.what();
  }

  // A redirect to a silent server: the limit covers the whole request.
  HttpFixture toSilent([&](const RecordedRequest&) { return HttpFixture::Redirect(302, silent.BaseUrl()); });
  EXPECT_THROW(Get(toSilent.BaseUrl(), {}, shortLimit), HttpTimeoutError);

  int closedPort;
  {
    HttpFixture gone([](const RecordedRequest&) { return std::nullopt; });
    closedPort = gone.Port();
  }
  const std::string failing[] = {
      "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
      // A label of 64 characters is refused before any name server is asked.
      "http://" + std::string(64, 'a') + ".invalid/x",
      "ftp://127.0.0.1/x",
      "not an address",
      "http:///nohost",
  };
  for (const auto& url : failing) {
    try {
      Get(url, {}, shortLimit);
      ADD_FAILURE() << url;
    } catch (const HttpTimeoutError& e) {
      ADD_FAILURE() << url << ": " << e.what();
    } catch (const HttpError&) {
    }
  }

  HttpOptions smallBody = Bounded();
  smallBody.maxBodyBytes = 1000;
  HttpFixture big([](const RecordedRequest& r) {
    return HttpFixture::Answer(200, std::string(r.target == "/fits" ? 1000 : 1001, 'x'));
  });
  EXPECT_EQ(Get(big.BaseUrl() + "/fits", {}, smallBody).body.size(), 1000u);
  EXPECT_THROW(Get(big.BaseUrl() + "/over", {}, smallBody), HttpError);
}

TEST(HttpClient, BodiesThatAreNotReadAreDroppedWhateverTheirSize) {
  const std::string big(256 * 1024, 'x');
  struct Case {
    const char* form;
    std::function<std::string(int status, const std::string& body, const std::string& fields)> answer;
    // After a dropped body: whether the connection carries the next request.
    bool kept;
  };
  const Case cases[] = {
      {"Content-Length", HttpFixture::Answer, true},
      {"chunked", HttpFixture::Chunked, true},
      {"end of the connection",
       [](int status, const std::string& body, const std::string& fields) {
         return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nConnection: close\r\n" +
                fields + "\r\n" + body;
       },
       false},
  };
  for (const TlsFiles* tls : {static_cast<const TlsFiles*>(nullptr), &TlsFiles::Loopback()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + c.form);
      HttpFixture server([&](const RecordedRequest& r) -> std::optional<std::string> {
        if (r.target == "/missing") return c.answer(404, big, "Content-Type: text/html\r\n");
        if (r.target == "/found") return c.answer(200, big, "");
        if (r.target == "/moved") return c.answer(302, big, "Location: /small\r\n");
        return HttpFixture::Answer(200, "small");
      }, tls);
      HttpOptions options = tls ? Trusting(*tls) : Bounded();
      options.maxBodyBytes = 1000;
      const StatusRange onlyOk{200, 200};
      Session session;

      auto response = session.Get(server.BaseUrl() + "/missing", {}, options, onlyOk);
      EXPECT_EQ(response.status, 404);
      EXPECT_EQ(response.contentType, "text/html");
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(session.Get(server.BaseUrl() + "/small", {}, options).body, "small");
      EXPECT_EQ(server.Connections(), c.kept ? 1 : 2);

      // A redirect that is followed is no answer of the caller's, whatever statuses it reads.
      EXPECT_EQ(session.Get(server.BaseUrl() + "/moved", {}, options).body, "small");

      // The bound still holds for a body that is read.
      try {
        session.Get(server.BaseUrl() + "/found", {}, options, onlyOk);
        ADD_FAILURE() << "a body over the bound must fail the request";
      } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos) << e.what();
      }
    }
  }

  // The time limit holds while a body is dropped.
  for (const TlsFiles* tls : {static_cast<const TlsFiles*>(nullptr), &TlsFiles::Loopback()}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpFixture server([&](const RecordedRequest&) {
      return "HTTP/1.1 404 Scripted\r\nContent-Length: " + std::to_string(2 * big.size()) +
             "\r\n\r\n" + big;
    }, tls);
    HttpOptions shortLimit = tls ? Trusting(*tls) : Bounded();
    shortLimit.timeLimit = std::chrono::milliseconds(300);
    shortLimit.maxBodyBytes = 1000;
    EXPECT_THROW(Get(server.BaseUrl() + "/x", {}, shortLimit, StatusRange{200, 200}), HttpTimeoutError);
  }
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  HttpFixture server([](const RecordedRequest& r) { return HttpFixture::Answer(200, r.target); });
  boost::asio::thread_pool pool(4);
  HttpClient client(pool.get_executor(), Bounded());
  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < 24; ++i)
    answers.push_back(boost::asio::co_spawn(pool, client.Get(server.BaseUrl() + "/n" + std::to_string(i)),
                                            boost::asio::use_future));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(answers[i].get().body, "/n" + std::to_string(i));

  // Time limits that run out on the pool's threads while others still wait.
  HttpFixture silent([](const RecordedRequest&) { return std::nullopt; });
  HttpOptions shortLimit;
  shortLimit.timeLimit = std::chrono::milliseconds(200);
  HttpClient impatient(pool.get_executor(), shortLimit);
  std::vector<std::future<HttpResponse>> timeouts;
  for (int i = 0; i < 8; ++i)
    timeouts.push_back(boost::asio::co_spawn(pool, impatient.Get(silent.BaseUrl() + "/t"),
                                             boost::asio::use_future));
  for (auto& t : timeouts) EXPECT_THROW(t.get(), HttpTimeoutError);
  pool.join();
}

TEST(HttpClientKeepAlive, SequentialRequestsShareOneConnectionThatEndsWithTheContext) {
  for (const TlsFiles* tls : {static_cast<const TlsFiles*>(nullptr), &TlsFiles::Loopback()}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpFixture server([](const RecordedRequest& r) { return HttpFixture::Answer(200, r.target); }, tls);
    auto options = tls ? Trusting(*tls) : Bounded();
    {
      Session session;
      for (int i = 0; i < 5; ++i) {
        std::optional<BasicCredential> credential;
        if (i == 2) credential = BasicCredential{"user", "secret"};
        EXPECT_EQ(session.Get(server.BaseUrl() + "/n" + std::to_string(i), credential, options).body,
                  "/n" + std::to_string(i));
      }
      EXPECT_EQ(server.Connections(), 1);
      EXPECT_EQ(server.OpenConnections(), 1);
    }
    // Every request is still a request of its own, with its own fields only.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, "/n" + std::to_string(i));
      EXPECT_EQ(requests[i].Has("authorization"), i == 2) << i;
      EXPECT_EQ(requests[i].fields.size(), i == 2 ? 2u : 1u) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }))
        << "the connection ends with its io_context";
  }
}

TEST(HttpClientKeepAlive, ConnectionsThatThePeerEndsAreReplaced) {
  for (const TlsFiles* tls : {static_cast<const TlsFiles*>(nullptr), &TlsFiles::Loopback()}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto options = tls ? Trusting(*tls) : Bounded();
    {
      // A peer that closes after each answer.
      HttpFixture server([](const RecordedRequest&) {
        return HttpFixture::Answer(200, "once", "Connection: close\r\n");
      }, tls);
      Session session;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(session.Get(server.BaseUrl() + "/x", {}, options).body, "once");
      EXPECT_EQ(server.Connections(), 3);
    }
    {
      // A peer that closes idle connections.
      HttpFixture server([](const RecordedRequest&) { return HttpFixture::Answer(200, "ok"); }, tls);
      Session session;
      EXPECT_EQ(session.Get(server.BaseUrl() + "/x", {}, options).body, "ok");
      server.CloseIdleConnections();
      EXPECT_EQ(session.Get(server.BaseUrl() + "/x", {}, options).body, "ok");
      EXPECT_EQ(server.Connections(), 2);
      EXPECT_EQ(server.Requests().size(), 2u);
    }
  }
}

TEST(HttpClientKeepAlive, AKeptConnectionThatBreaksBeforeTheAnswerIsRetriedOnceOnANewOne) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // by the order of the requests that arrive
    bool succeeds;
    std::size_t requests;
    int connections;
  };
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc";
  const Case cases[] = {
      {"hung up on the kept connection: sent again on a new one",
       {HttpFixture::Answer(200, "1"), "", HttpFixture::Answer(200, "2")}, true, 3, 2},
      {"hung up on the new connection as well: no third try",
       {HttpFixture::Answer(200, "1"), "", ""}, false, 3, 2},
      {"hung up on a new connection: never sent again",
       {""}, false, 1, 1},
      {"part of an answer on the kept connection: never sent again",
       {HttpFixture::Answer(200, "1"), partial}, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::size_t> served{0};
    HttpFixture server([&](const RecordedRequest&) {
      std::size_t n = served++;
      return n < c.answers.size() ? c.answers[n] : HttpFixture::Answer(200, "late");
    });
    Session session;
    std::size_t last = c.answers.size() == 1 ? 0 : 1;
    if (last == 1) EXPECT_EQ(session.Get(server.BaseUrl() + "/first").body, "1");
    if (c.succeeds) {
      EXPECT_EQ(session.Get(server.BaseUrl() + "/second").body, "2");
    } else {
      try {
        session.Get(server.BaseUrl() + "/second");
        ADD_FAILURE() << "the request must fail";
      } catch (const HttpTimeoutError& e) {
        ADD_FAILURE() << e.what();
      } catch (const HttpError&) {
      }
    }
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

TEST(HttpClientKeepAlive, RedirectsToAnotherHostUseThatHostsConnections) {
  HttpFixture second([](const RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/hop") return HttpFixture::Redirect(307, "/final");
    return HttpFixture::Answer(200, "arrived");
  });
  HttpFixture first([&](const RecordedRequest&) {
    return HttpFixture::Redirect(302, second.BaseUrl() + "/hop");
  });
  Session session;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(session.Get(first.BaseUrl() + "/start", BasicCredential{"user", "secret"}).body, "arrived");
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(second.Connections(), 1);
  EXPECT_EQ(first.Requests().size(), 3u);
  auto followed = second.Requests();
  ASSERT_EQ(followed.size(), 6u);
  for (const auto& r : followed) EXPECT_FALSE(r.Has("authorization")) << r.target;
}

TEST(HttpClientKeepAlive, TheTimeLimitHoldsOnAKeptConnection) {
  for (const TlsFiles* tls : {static_cast<const TlsFiles*>(nullptr), &TlsFiles::Loopback()}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpFixture server([](const RecordedRequest& r) -> std::optional<std::string> {
      if (r.target == "/silent") return std::nullopt;
      return HttpFixture::Answer(200, "ok");
    }, tls);
    HttpOptions shortLimit = tls ? Trusting(*tls) : Bounded();
    shortLimit.timeLimit = std::chrono::milliseconds(300);
    Session session;
    EXPECT_EQ(session.Get(server.BaseUrl() + "/ok", {}, shortLimit).body, "ok");
    EXPECT_THROW(session.Get(server.BaseUrl() + "/silent", {}, shortLimit), HttpTimeoutError);
    EXPECT_EQ(server.Requests().size(), 2u) << "a request that timed out is not sent again";
    // The connection that timed out is not used again.
    EXPECT_EQ(session.Get(server.BaseUrl() + "/ok", {}, shortLimit).body, "ok");
    EXPECT_EQ(server.Connections(), 2);
  }
}

TEST(HttpClient, TheTimeLimitHoldsForASecureHandshakeThatGetsNoAnswer) {
  // A listener whose connections are never accepted: the connect succeeds, the handshake
  // never gets an answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  HttpOptions shortLimit = Trusting(TlsFiles::Loopback());
  shortLimit.timeLimit = std::chrono::milliseconds(300);
  const std::string url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/x";
  EXPECT_THROW(Get(url, {}, shortLimit), HttpTimeoutError);
}

TEST(HttpClientKeepAlive, TlsConnectionsAreKeptPerTrustedAuthorities) {
  HttpFixture secure([](const RecordedRequest&) { return HttpFixture::Answer(200, "secret"); },
                     &TlsFiles::Loopback());
  Session session;
  EXPECT_EQ(session.Get(secure.BaseUrl() + "/x", {}, Trusting(TlsFiles::Loopback())).body, "secret");
  // A client that trusts only the system's store never gets the connection checked against
  // the test authority.
  try {
    session.Get(secure.BaseUrl() + "/x");
    ADD_FAILURE() << "an untrusted certificate must fail the request";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(session.Get(secure.BaseUrl() + "/x", {}, Trusting(TlsFiles::Loopback())).body, "secret");
  EXPECT_EQ(secure.Connections(), 2);
}

TEST(HttpClientKeepAlive, ConcurrentRequestsOnAPoolEachGetAConnectionAndIdleOnesAreBounded) {
  HttpFixture server([](const RecordedRequest& r) { return HttpFixture::Answer(200, r.target); });
  boost::asio::thread_pool pool(4);
  auto round = [&](const HttpOptions& options, int requests) {
    // Every answer waits until all requests have arrived: none can share a connection.
    server.HoldAnswersUntilWaiting(requests);
    std::vector<std::future<HttpResponse>> answers;
    for (int i = 0; i < requests; ++i)
      answers.push_back(boost::asio::co_spawn(
          pool, HttpClient(pool.get_executor(), options).Get(server.BaseUrl() + "/n" + std::to_string(i)),
          boost::asio::use_future));
    for (int i = 0; i < requests; ++i) EXPECT_EQ(answers[i].get().body, "/n" + std::to_string(i));
  };
  round(Bounded(), 6);
  EXPECT_EQ(server.Connections(), 6);
  round(Bounded(), 6);
  EXPECT_EQ(server.Connections(), 6) << "the second round uses the kept connections";
  EXPECT_EQ(server.OpenConnections(), 6);

  HttpOptions fewIdle = Bounded();
  fewIdle.maxIdleConnections = 2;
  round(fewIdle, 6);
  EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 2; })) << server.OpenConnections();

  HttpOptions shortIdle = Bounded();
  shortIdle.idleTimeout = std::chrono::milliseconds(100);
  round(shortIdle, 6);
  EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }))
      << "idle connections are closed after their time while the pool runs";
  EXPECT_EQ(server.Requests().size(), 24u);
  pool.join();
}

TEST(HttpResponseText, DecodesByTheDeclaredCharset) {
  struct Case {
    std::string contentType;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"application/json", "\xEF\xBB\xBF{}", "{}"},
      {"text/plain; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"windows-1252\"", "\x80", "\xE2\x82\xAC"},
      {"application/json; charset=UTF-16LE", std::string("{\0}\0", 4), "{}"},
      {"text/plain; format=flowed; Charset=latin1", "\xE9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    HttpResponse response{200, c.contentType, c.body};
    EXPECT_EQ(response.Text(), c.text) << c.contentType;
  }
  HttpResponse unknown{200, "text/plain; charset=no-such-charset", "x"};
  EXPECT_THROW(unknown.Text(), HttpError);
}

}  // namespace
}  // namespace norvane::platform

// The cost of one request of the HTTP client against the local HTTP fixture, over HTTP and
// HTTPS, with kept-alive connections used again and with a new connection for every request
// (no connection kept). Each request makes a client of its own on one io_context, as the
// service does; the CPU time is that of the thread that runs the io_context, so the fixture's
// own work is not counted.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http_client.hpp"
#include "support/http_fixture.hpp"

namespace {

using norvane::platform::HttpClient;
using norvane::platform::HttpOptions;
using norvane::test::HttpFixture;
using norvane::test::RecordedRequest;
using norvane::test::TlsFiles;

void Requests(benchmark::State& state, bool https, bool reuse) {
  const TlsFiles* tls = https ? &TlsFiles::Loopback() : nullptr;
  HttpFixture server([](const RecordedRequest&) {
    return HttpFixture::Json(R"({"source":{"id":"x"}})");
  }, tls);
  HttpOptions options;
  if (https) options.caFile = tls->certFile;
  if (!reuse) options.maxIdleConnections = 0;
  const std::string url = server.BaseUrl() + "/v3/paths/get/cam-1";
  boost::asio::io_context io;
  for (auto _ : state) {
    auto answer = boost::asio::co_spawn(io, HttpClient(io.get_executor(), options).Get(url),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    if (answer.get().status != 200) state.SkipWithError("unexpected status");
  }
  state.counters["connections"] = server.Connections();
}

BENCHMARK_CAPTURE(Requests, http_reused, false, true);
BENCHMARK_CAPTURE(Requests, http_new_connection, false, false);
BENCHMARK_CAPTURE(Requests, https_reused, true, true);
BENCHMARK_CAPTURE(Requests, https_new_connection, true, false);

}  // namespace

/*
 * Runs an io_context on one server thread. Accept spawns a coroutine per connection; that
 * coroutine optionally completes a TLS handshake and then loops ServeOne until it gives false.
 * ServeOne reads a request head and records it under the mutex, asks the handler for raw text, and
 * writes that text after an optional hold on a shared gate timer and an optional delay. The idle
 * set, the hold counters and the gate belong to the server thread, and public methods change them
 * only by posting work there through OnServer. Requests, counters and the delay are read from any
 * thread through the mutex or atomics.
 */
#include "support/http_fixture.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/test_support.hpp"

namespace norvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Each call makes a new directory under /tmp and runs openssl req to write a self-signed P-256
// certificate valid for two days, with the given common name and subjectAltName. The key is left
// unencrypted (-nodes) so the server can load it, and a nonzero exit throws with openssl's error
// output.
TlsFiles MakeCertificate(const std::string& name, const std::string& altNames) {
  char pattern[] = "/tmp/norvane-tls-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  std::string dir = pattern;
  TlsFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  auto result = RunProgram("/usr/bin/openssl",
                           {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=" + name, "-addext", "subjectAltName=" + altNames, "-keyout",
                            files.keyFile, "-out", files.certFile});
  if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
  return files;
}

}  // namespace

const TlsFiles& TlsFiles::Loopback() {
  // The function-local static makes the certificate once, on first use, with thread-safe
  // initialisation.
  static const TlsFiles files = MakeCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  return files;
}

const TlsFiles& TlsFiles::OtherHost() {
  static const TlsFiles files = MakeCertificate("other.example", "DNS:other.example");
  return files;
}

// Whether a raw answer asks for the end of the connection after it.
bool ClosesConnection(std::string answer) {
  // Lower-casing the copy makes the match case-insensitive, but only the exact line "connection:
  // close" counts; "Connection: keep-alive, close" would not.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer.find("\r\nconnection: close\r\n") != std::string::npos;
}

struct HttpFixture::Impl {
  // Declared before the io_context: connections that are still open when the server stops
  // are destroyed with it and use these to the end.
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<std::chrono::milliseconds::rep> delayMs{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Only the server thread touches these. A connection is idle while no request of its own
  // waits for an answer: from its answer (handed to the socket) to its next request.
  std::set<tcp::socket*> idle;
  int holdUntil = 0;
  int held = 0;
  // The timer only ever expires at time_point::max, so it acts as a gate that only cancel() opens;
  // waiters then resume with operation_aborted, which as_tuple keeps from throwing.
  asio::steady_timer gate{io};
  int port = 0;  // read by any thread, so not asked of the acceptor the server thread uses
  std::thread thread;

  // Runs work on the server thread and waits for it.
  void OnServer(std::function<void()> work) {
    std::promise<void> done;
    // work and done live on this caller's stack, and the wait below keeps them alive until the
    // posted work has run. Called from the server thread itself, this would wait forever.
    asio::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Gives false when the connection is to end.
  template <typename Stream>
  awaitable<bool> ServeOne(Stream& stream, beast::flat_buffer& buffer) {
    http::request<http::empty_body> request;
    auto& socket = beast::get_lowest_layer(stream);
    // The set holds the lowest-layer socket, which is the same for plain and TLS streams, so
    // CloseIdleConnections can close either kind while it waits here.
    idle.insert(&socket);
    auto [ec, bytes] = co_await http::async_read(stream, buffer, request, asio::as_tuple(use_awaitable));
    (void)bytes;
    idle.erase(&socket);
    if (ec) co_return false;
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.version = request.version();
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.fields[name] = std::string(field.value());
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
    }
    auto answer = handler(recorded);
    if (!answer) {
      // With no answer, the coroutine parks on a 24-hour timer, so the request goes unanswered
      // while the server runs.
      asio::steady_timer never(io, std::chrono::hours(24));
      co_await never.async_wait(use_awaitable);
      co_return false;
    }
    if (answer->empty()) co_return false;
    // Example with count 3: the first two answers each wait on the gate, and the third raises held
    // to 3, resets both counters and cancels the gate, so all three are written together. Later
    // answers skip this block because holdUntil is 0.
    if (holdUntil > 0) {
      if (++held >= holdUntil) {
        holdUntil = held = 0;
        gate.cancel();
      } else {
        co_await gate.async_wait(asio::as_tuple(use_awaitable));
      }
    }
    if (const auto delay = delayMs.load(); delay > 0) {
      asio::steady_timer wait(io, std::chrono::milliseconds(delay));
      co_await wait.async_wait(use_awaitable);
    }
    bool keep = !ClosesConnection(*answer);
    // The connection counts as idle while its answer is written; if CloseIdleConnections closes it
    // meanwhile, the write fails and the connection ends, even when the answer asked to keep it.
    if (keep) idle.insert(&socket);
    auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(*answer), asio::as_tuple(use_awaitable));
    (void)written;
    idle.erase(&socket);
    co_return keep && !writeError;
  }

  template <typename Stream>
  awaitable<void> Serve(Stream& stream) {
    // The buffer outlives each ServeOne call, so bytes read past one request stay for the next
    // read.
    beast::flat_buffer buffer;
    while (co_await ServeOne(stream, buffer)) {
    }
  }

  awaitable<void> Connection(tcp::socket socket) {
    ++accepted;
    ++open;
    try {
      if (!tls) {
        co_await Serve(socket);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
        co_await Serve(stream);
      }
    } catch (const std::exception&) {
      // The client went away or failed its handshake.
    }
    // open drops only on a normal return or a caught exception; a coroutine destroyed while
    // suspended at shutdown leaves it unchanged.
    --open;
  }

  awaitable<void> Accept() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(use_awaitable);
      asio::co_spawn(io, Connection(std::move(socket)), asio::detached);
    }
  }
};

HttpFixture::HttpFixture(Handler handler, const TlsFiles* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpFixture::~HttpFixture() {
  impl_->io.stop();
  impl_->thread.join();
}

int HttpFixture::Port() const { return impl_->port; }

std::string HttpFixture::BaseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::vector<RecordedRequest> HttpFixture::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int HttpFixture::Connections() const { return impl_->accepted; }

int HttpFixture::OpenConnections() const { return impl_->open; }

void HttpFixture::CloseIdleConnections() {
  impl_->OnServer([impl = impl_.get()] {
    // Sockets leave idle only when their coroutines resume, after this loop, so iterating the set
    // is unaffected; closing each socket makes its pending read or write fail, which ends that
    // connection.
    for (auto* socket : impl->idle) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  });
}

void HttpFixture::DelayAnswers(std::chrono::milliseconds delay) { impl_->delayMs = delay.count(); }

void HttpFixture::HoldAnswersUntilWaiting(int count) {
  impl_->OnServer([impl = impl_.get(), count] {
    // Moving the expiry back to max re-arms the gate after an earlier cancel, so waiters block
    // again.
    impl->holdUntil = count;
    impl->held = 0;
    impl->gate.expires_at(asio::steady_timer::time_point::max());
  });
}

std::string HttpFixture::Answer(int status, const std::string& body, const std::string& extraFields) {
  // Example: Answer(404, "no") gives "HTTP/1.1 404 Scripted\r\nContent-Length: 2\r\n\r\nno".
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraFields + "\r\n" + body;
}

std::string HttpFixture::Chunked(int status, const std::string& body, const std::string& extraFields) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) +
                       " Scripted\r\nTransfer-Encoding: chunked\r\n" + extraFields + "\r\n";
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    auto piece = body.substr(at, kChunk);
    char size[32];
    // Chunk sizes are written in lower-case hex, e.g. a full 65536-byte chunk as "10000\r\n"; an
    // empty body gives only the final "0\r\n\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    answer += size + piece + "\r\n";
  }
  return answer + "0\r\n\r\n";
}

}  // namespace norvane::test

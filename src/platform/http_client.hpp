#pragma once
// The HTTP client: GET requests over HTTP/1.1 and HTTPS as coroutines. Every status is an
// answer; redirects are followed under fixed rules; one time limit bounds the whole request.
// Connections are kept alive and used again, per execution context: every client on the
// same io_context or thread_pool shares them. A client has no mutable state, so any number of
// requests may run on it at once, each on a connection of its own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace norvane::platform {

// A request that could not be completed: no connection, a failed secure connection, a broken
// answer or an oversized body that is read, an address that is no http or https address.
struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No answer came within the client's time limit.
struct HttpTimeoutError : HttpError {
  using HttpError::HttpError;
};

// User name and password for basic authentication (RFC 7617).
struct BasicCredential {
  std::string user;
  std::string password;
};

// The statuses, first to last, of the answers whose bodies a caller reads.
struct StatusRange {
  int first = 0;
  int last = 999;

  bool Contains(int status) const { return first <= status && status <= last; }
};

struct HttpResponse {
  int status = 0;
  // The Content-Type field of the answer; empty when it has none.
  std::string contentType;
  // The body's bytes as they arrived; empty when the request did not read the body.
  std::string body;

  // The body as UTF-8 text, decoded by the charset that contentType declares (UTF-8 when it
  // declares none; a UTF-8 byte-order mark is dropped). Bytes that do not belong to the
  // charset become U+FFFD. Throws HttpError for a charset that is not known.
  std::string Text() const;
};

struct HttpOptions {
  // The longest wait for the final answer, redirects included.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(100);
  // The largest body read; a longer one fails the request. A body that is not read is
  // received and dropped, whatever its size.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  // A PEM file of the certificate authorities that HTTPS servers are checked against; empty
  // means the system's store.
  std::string caFile;
  // How long a kept-alive connection waits, idle, for the next request to its destination
  // (scheme, host, port, and caFile for https) before it is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(8);
  // The most idle connections kept per destination; 0 keeps none. The oldest give way.
  std::size_t maxIdleConnections = 256;
};

// The options that new clients take unless they are given others. Tests shorten the time
// limit or trust a certificate authority of their own here; the service keeps the defaults.
HttpOptions DefaultHttpOptions();
void SetDefaultHttpOptions(HttpOptions options);

class HttpClient {
 public:
  // Connections and timers of this client run on executor; its connections are shared with
  // every client whose executor belongs to the same execution context, and end with it.
  explicit HttpClient(boost::asio::any_io_executor executor,
                      HttpOptions options = DefaultHttpOptions());
  ~HttpClient();

  // Sends a GET request for url (an absolute http or https address) and gives the final
  // answer. Each request goes on an idle kept-alive connection to its destination when there
  // is one, else on a new one; when a kept connection breaks before any byte of the answer
  // (its peer closed it), the request goes once more on a new connection. The request carries the Host field and, when credential is given, basic
  // authentication; nothing else. Redirects (301, 302, 303, 307, 308) are followed at most 10
  // in a row and never from https to http, and the request that follows one carries none of
  // the original request's fields; a redirect that is not followed is the answer. The body of
  // the final answer is read when its status lies in readBodyOf; every other body (that of a
  // followed redirect too) is dropped as it arrives, so its size never fails the request.
  // Throws HttpTimeoutError when no final answer has come within the time limit, HttpError
  // for every other failure.
  boost::asio::awaitable<HttpResponse> Get(std::string url,
                                           std::optional<BasicCredential> credential = {},
                                           StatusRange readBodyOf = {});

 private:
  struct Impl;
  // The request itself: it keeps the client's state alive, so the client object may go
  // before the request has run.
  static boost::asio::awaitable<HttpResponse> Run(std::shared_ptr<const Impl> impl,
                                                  std::string url,
                                                  std::optional<BasicCredential> credential,
                                                  StatusRange readBodyOf);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace norvane::platform

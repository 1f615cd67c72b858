#include "platform/http_client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include "platform/name_resolver.hpp"
#include "platform/tls_stream.hpp"

namespace norvane::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirectsInARow = 10;

std::mutex defaultOptionsMutex;
HttpOptions defaultOptions;

// One TLS configuration per set of trusted authorities, made on first use and kept: loading
// the system's store is too costly to repeat for every request.
std::shared_ptr<ssl::context> TlsContext(const std::string& caFile) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::lock_guard lock(mutex);
  auto& slot = contexts[caFile];
  if (!slot) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (caFile.empty())
      context->set_default_verify_paths();
    else
      context->load_verify_file(caFile);
    context->set_verify_mode(ssl::verify_peer);
    // Kept-alive connections wait idle most of their time: they hold no buffers meanwhile.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    slot = std::move(context);
  }
  return slot;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Escapes what may not stand in an address (blanks, quotes, non-ASCII bytes, a stray "%"),
// so that texts joined into an address still make one.
std::string EscapeAddressText(std::string_view text) {
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (allowed.find(c) != std::string_view::npos ||
        (c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]))) {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

// The address as failure texts show it: without any user information.
std::string ShownAddress(const urls::url& address) {
  urls::url shown = address;
  shown.remove_userinfo();
  shown.remove_fragment();
  return std::string(shown.buffer());
}

bool IsHttps(const urls::url_view_base& address) { return address.scheme_id() == urls::scheme::https; }

urls::url ParseAddress(const std::string& text) {
  std::string escaped = EscapeAddressText(text);  // the parsed view points into it
  auto parsed = urls::parse_uri(escaped);
  if (!parsed) throw HttpError("'" + text + "' is not a valid address: " + parsed.error().message());
  urls::url address = *parsed;
  if (address.scheme_id() != urls::scheme::http && address.scheme_id() != urls::scheme::https)
    throw HttpError("The scheme of '" + text + "' is not supported: only http and https are.");
  if (!address.has_authority() || address.encoded_host().empty())
    throw HttpError("'" + text + "' names no host.");
  if (address.has_port() && !address.port().empty() && address.port_number() == 0 &&
      address.port() != "0")
    throw HttpError("'" + text + "' has an invalid port.");
  address.remove_fragment();
  return address;
}

std::uint16_t PortOf(const urls::url& address) {
  if (address.has_port() && !address.port().empty()) return address.port_number();
  return IsHttps(address) ? 443 : 80;
}

// The host as the resolver and the certificate check want it (an IPv6 address without its
// brackets).
std::string HostOf(const urls::url& address) {
  if (address.host_type() == urls::host_type::ipv6) return address.host_ipv6_address().to_string();
  return address.host_address();
}

std::string HostField(const urls::url& address) {
  std::string field(address.encoded_host());
  bool defaultPort = !address.has_port() || address.port().empty() ||
                     address.port_number() == (IsHttps(address) ? 443 : 80);
  if (!defaultPort) field += ":" + std::to_string(address.port_number());
  return field;
}

std::string RequestTarget(const urls::url& address) {
  std::string target(address.encoded_path());
  if (target.empty()) target = "/";
  if (address.has_query()) target += "?" + std::string(address.encoded_query());
  return target;
}

std::string BasicAuthorization(const BasicCredential& credential) {
  std::string plain = credential.user + ":" + credential.password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address that an answer from address redirects to, when the redirect is one to follow:
// a redirect status, and a location that makes an http or https address with a host, never
// http after https. None otherwise.
std::optional<urls::url> RedirectTarget(const urls::url& address, int status,
                                        const std::optional<std::string>& location) {
  if (!IsFollowedRedirect(status) || !location) return std::nullopt;
  std::string escaped = EscapeAddressText(*location);  // the parsed view points into it
  auto reference = urls::parse_uri_reference(escaped);
  if (!reference) return std::nullopt;
  urls::url next;
  if (!urls::resolve(address, *reference, next).has_value()) return std::nullopt;
  if (next.scheme_id() != urls::scheme::http && next.scheme_id() != urls::scheme::https)
    return std::nullopt;
  if (IsHttps(address) && !IsHttps(next)) return std::nullopt;
  if (!next.has_authority() || next.encoded_host().empty()) return std::nullopt;
  next.remove_fragment();
  return next;
}

struct Answer {
  HttpResponse response;
  std::optional<std::string> location;
};

// Resolves host on the resolver's own thread and waits for it without holding a thread, at
// most until deadline.
awaitable<std::vector<asio::ip::address>> ResolveBefore(const std::string& host,
                                                      SteadyClock::time_point deadline) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  ResolveResult)>;
  // The lookup's thread may outlive this wait; it reaches the channel only while the wait
  // has registered it, under the lock.
  struct Pending {
    std::mutex mutex;
    Channel* channel = nullptr;
  };
  auto executor = co_await asio::this_coro::executor;
  Channel channel(executor, 1);
  auto pending = std::make_shared<Pending>();
  struct Unregister {
    Pending& pending;
    ~Unregister() {
      std::lock_guard lock(pending.mutex);
      pending.channel = nullptr;
    }
  };
  {
    std::lock_guard lock(pending->mutex);
    pending->channel = &channel;
  }
  Unregister unregister{*pending};
  StartResolve(host, [pending](ResolveResult result) {
    std::lock_guard lock(pending->mutex);
    if (pending->channel) pending->channel->try_send(boost::system::error_code{}, std::move(result));
  });
  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (channel.async_receive(use_awaitable) || timer.async_wait(use_awaitable));
  if (outcome.index() == 1) throw boost::system::system_error(beast::error::timeout);
  auto result = std::get<0>(std::move(outcome));
  if (!result.error.empty()) throw HttpError("The host '" + host + "' was not found: " + result.error);
  co_return std::move(result.addresses);
}

struct Connection;

// What one request on one connection came to: the answer, or the failure of a connection
// that broke before any byte of an answer arrived.
struct Exchanged {
  std::optional<Answer> answer;
  boost::system::error_code failure;
  // The connection, when it may carry another request.
  std::shared_ptr<Connection> reusable;
};

// Whether the body of an answer with this status and Location field is read; the body of any
// other answer is dropped as it arrives.
using BodyWanted = std::function<bool(int status, const std::optional<std::string>& location)>;

[[noreturn]] void ThrowBodyTooLarge(std::size_t maxBodyBytes) {
  throw HttpError("The answer's body is larger than " + std::to_string(maxBodyBytes) + " bytes.");
}

// Reads the rest of an answer whose header has been read, as far as parser's body takes it.
template <typename Stream, typename Parser>
awaitable<boost::system::error_code> ReadOn(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
  (void)bytes;
  // A TLS peer that ends a body delimited by the end of the connection without a closing
  // notice still delivered the whole body.
  if (ec == ssl::error::stream_truncated && parser.need_eof()) {
    ec = {};
    parser.put_eof(ec);
  }
  co_return ec;
}

// Reads the body of an answer whose header has been read, at most maxBodyBytes of it.
template <typename Stream>
awaitable<std::string> ReadBody(Stream& stream, beast::flat_buffer& buffer,
                                http::response_parser<http::string_body>& parser,
                                std::size_t maxBodyBytes) {
  // The parser checks a Content-Length against its limit only while it reads the header.
  if (auto length = parser.content_length(); length && *length > maxBodyBytes)
    ThrowBodyTooLarge(maxBodyBytes);
  parser.body_limit(maxBodyBytes);
  auto ec = co_await ReadOn(stream, buffer, parser);
  if (ec == http::error::body_limit) ThrowBodyTooLarge(maxBodyBytes);
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(parser.get().body());
}

// Receives the body of an answer whose header has been read, and keeps none of it.
template <typename Stream>
awaitable<void> DropBody(Stream& stream, beast::flat_buffer& buffer,
                         http::response_parser<http::buffer_body>& parser) {
  std::vector<char> scratch(16 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto ec = co_await ReadOn(stream, buffer, parser);
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
  }
}

// Sends the request and reads the answer: its header first, then its body as wantsBody
// decides. A failure after the first byte of the answer throws; one before it is given back,
// so that the caller may decide to send again.
template <typename Stream>
awaitable<Exchanged> Exchange(Stream& stream, const urls::url& address,
                              const std::optional<BasicCredential>& credential,
                              const BodyWanted& wantsBody, std::size_t maxBodyBytes,
                              bool& keepAlive) {
  http::request<http::empty_body> request{http::verb::get, RequestTarget(address), 11};
  request.set(http::field::host, HostField(address));
  if (credential) request.set(http::field::authorization, BasicAuthorization(*credential));
  auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(use_awaitable));
  (void)written;
  if (writeError) co_return Exchanged{{}, writeError, {}};

  beast::flat_buffer buffer;
  bool answerStarted = false;
  for (;;) {
    http::response_parser<http::empty_body> header;
    header.header_limit(64 * 1024);
    // Bodies that are read get their limit once the status is known.
    header.body_limit(boost::none);
    auto [ec, bytes] = co_await http::async_read_header(stream, buffer, header, asio::as_tuple(use_awaitable));
    (void)bytes;
    if (ec && !answerStarted && !header.got_some() && buffer.size() == 0)
      co_return Exchanged{{}, ec, {}};
    answerStarted = true;
    if (ec) throw boost::system::system_error(ec);
    const auto& message = header.get();
    int status = static_cast<int>(message.result_int());
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answer
    Answer answer;
    answer.response.status = status;
    if (auto it = message.find(http::field::content_type); it != message.end())
      answer.response.contentType = std::string(it->value());
    if (auto it = message.find(http::field::location); it != message.end())
      answer.location = std::string(it->value());
    bool keep = false;
    if (header.is_done()) {
      keep = header.keep_alive();
    } else if (wantsBody(status, answer.location)) {
      http::response_parser<http::string_body> parser(std::move(header));
      answer.response.body = co_await ReadBody(stream, buffer, parser, maxBodyBytes);
      keep = parser.keep_alive();
    } else {
      http::response_parser<http::buffer_body> parser(std::move(header));
      co_await DropBody(stream, buffer, parser);
      keep = parser.keep_alive();
    }
    // Bytes beyond the answer were never asked for: such a connection is not used again.
    keepAlive = keep && buffer.size() == 0 && status != 101;
    co_return Exchanged{std::move(answer), {}, {}};
  }
}

// One connection to a destination, with the strand that all of its I/O runs on. It carries
// one request at a time; between requests it waits in its execution context's pool, with no
// operation pending on it.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;
  std::shared_ptr<ssl::context> tls;
  // While idle: the time after which the pool closes it.
  SteadyClock::time_point idleUntil;

  tcp::socket& Socket() { return secure ? secure->socket() : plain->socket(); }

  // Whether an idle connection still looks usable: the peer has neither closed it nor sent
  // anything unasked. A single peek that finds nothing to read; it costs no wait.
  bool LooksOpen() {
    char byte;
    ssize_t n = ::recv(Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Connects to the address's host and port and, for https, makes the secure connection with
  // the certificate checked against caFile (or the system's store) and the host name.
  awaitable<void> Open(const urls::url& address, const std::string& caFile,
                       SteadyClock::time_point deadline) {
    auto host = HostOf(address);
    auto addresses = co_await ResolveBefore(host, deadline);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : addresses) endpoints.emplace_back(a, PortOf(address));
    plain.emplace(strand);
    plain->expires_at(deadline);
    co_await plain->async_connect(endpoints, use_awaitable);
    if (!IsHttps(address)) co_return;
    tls = TlsContext(caFile);
    plain->expires_never();
    try {
      secure.emplace(plain->release_socket(), tls->native_handle(), host);
    } catch (const std::runtime_error&) {
      throw HttpError("The secure connection to '" + host + "' could not be prepared.");
    }
    plain.reset();
    // The deadline's guard acts only on a secure stream: one that passed before there was one
    // is seen here.
    if (SteadyClock::now() >= deadline) throw boost::system::system_error(beast::error::timeout);
    co_await secure->async_handshake(use_awaitable);
  }
};

// Ends every wait on the connection's socket once deadline has passed: the socket is shut
// down (not closed, so that its descriptor cannot pass to another connection meanwhile) and
// what waits on it is cancelled. Beast's streams keep their own deadline; this one is for the
// secure stream. Lasts until it is destroyed.
class DeadlineGuard {
 public:
  DeadlineGuard(const std::shared_ptr<Connection>& connection, SteadyClock::time_point deadline)
      : timer_(connection->strand, deadline) {
    timer_.async_wait([connection](boost::system::error_code ec) {
      if (ec || !connection->secure) return;
      ::shutdown(connection->Socket().native_handle(), SHUT_RDWR);
      boost::system::error_code ignored;
      connection->Socket().cancel(ignored);
    });
  }
  ~DeadlineGuard() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One request on a connection, run on the connection's strand: it opens the connection first
// when asked to. The connection ends with this operation unless the answer gives it back
// as reusable, so that it is always closed on its own strand.
awaitable<Exchanged> Attempt(std::shared_ptr<Connection> connection, bool open,
                             const urls::url& address, const std::optional<BasicCredential>& credential,
                             const BodyWanted& wantsBody, const HttpOptions& options,
                             SteadyClock::time_point deadline) {
  std::optional<DeadlineGuard> guard;
  if (IsHttps(address)) guard.emplace(connection, deadline);
  if (open) co_await connection->Open(address, options.caFile, deadline);
  bool keepAlive = false;
  Exchanged out;
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  if (connection->secure) {
    out = co_await Exchange(*connection->secure, address, credential, wantsBody,
                            options.maxBodyBytes, keepAlive);
  } else {
    connection->plain->expires_at(deadline);
    out = co_await Exchange(*connection->plain, address, credential, wantsBody,
                            options.maxBodyBytes, keepAlive);
  }
  if (out.answer && keepAlive && SteadyClock::now() < deadline) {
    if (connection->plain) connection->plain->expires_never();
    out.reusable = std::move(connection);
  } else {
    boost::system::error_code ignored;
    connection->Socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  co_return out;
}

// The most idle connections one execution context keeps, all destinations together.
constexpr std::size_t kMaxIdleConnectionsInAll = 1024;

// The kept-alive connections of one execution context (an io_context, a thread_pool), by
// destination: scheme, host, port and the trusted authorities. It lives and ends with its
// context, so no connection outlives the context that its I/O runs on.
//
// Idle connections have no operation pending, so they never keep a context's run() from
// returning; a thread of the pool's own finds those that have waited too long and has them
// closed on their strands.
class ConnectionPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context) : service(context) {}
  ~ConnectionPool() override { Stop(); }

  // An idle connection to destination that still looks open, most recently used first; none
  // when there is no such connection.
  std::shared_ptr<Connection> Take(const std::string& destination) {
    for (;;) {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(destination);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        connection = std::move(it->second.back());
        it->second.pop_back();
        --idleCount_;
      }
      // Outside the lock: a connection found closed ends here, and the next one is tried.
      if (connection->idleUntil > SteadyClock::now() && connection->LooksOpen()) return connection;
    }
  }

  // Keeps an unused connection to destination for later requests, for options.idleTimeout
  // and within options.maxIdleConnections per destination; the oldest idle connections give
  // way to it.
  void Keep(const std::string& destination, std::shared_ptr<Connection> connection,
            const HttpOptions& options) {
    std::vector<std::shared_ptr<Connection>> closing;  // closed outside the lock
    closing.push_back(std::move(connection));
    if (options.maxIdleConnections == 0 || options.idleTimeout <= std::chrono::milliseconds::zero()) return;
    std::lock_guard lock(mutex_);
    if (stopping_ || !StartReaper()) return;
    auto& kept = closing.back();
    kept->idleUntil = SteadyClock::now() + options.idleTimeout;
    bool earlier = kept->idleUntil < reaperWakesAt_;
    auto& list = idle_[destination];
    list.push_back(std::move(kept));
    closing.pop_back();
    ++idleCount_;
    while (list.size() > options.maxIdleConnections) {
      closing.push_back(std::move(list.front()));
      list.pop_front();
      --idleCount_;
    }
    while (idleCount_ > kMaxIdleConnectionsInAll) {
      std::deque<std::shared_ptr<Connection>>* oldest = nullptr;
      for (auto& [name, others] : idle_)
        if (!others.empty() && (!oldest || others.front()->idleUntil < oldest->front()->idleUntil))
          oldest = &others;
      closing.push_back(std::move(oldest->front()));
      oldest->pop_front();
      --idleCount_;
    }
    if (earlier) wake_.notify_one();
  }

 private:
  void shutdown() override { Stop(); }

  void Stop() {
    std::map<std::string, std::deque<std::shared_ptr<Connection>>> closing;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      closing.swap(idle_);
      idleCount_ = 0;
    }
    wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // Starts the thread that closes expired connections, unless it runs already; false when
  // no thread can be started (connections are then not kept).
  bool StartReaper() {
    if (reaper_.joinable()) return true;
    try {
      reaper_ = std::thread([this] { Reap(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void Reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto now = SteadyClock::now();
      auto next = SteadyClock::time_point::max();
      std::vector<std::shared_ptr<Connection>> expired;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
          if ((*c)->idleUntil <= now) {
            expired.push_back(std::move(*c));
            c = list.erase(c);
            --idleCount_;
          } else {
            next = std::min(next, (*c)->idleUntil);
            ++c;
          }
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      reaperWakesAt_ = next;
      if (!expired.empty()) {
        lock.unlock();
        // Closed on its own strand, by a thread of its context: this thread runs on while the
        // context shuts down, and must touch none of its I/O objects.
        for (auto& connection : expired) {
          auto strand = connection->strand;
          asio::post(strand, [closing = std::move(connection)] {});
        }
        expired.clear();
        lock.lock();
        continue;
      }
      if (next == SteadyClock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Per destination, the oldest first.
  std::map<std::string, std::deque<std::shared_ptr<Connection>>> idle_;
  std::size_t idleCount_ = 0;
  SteadyClock::time_point reaperWakesAt_ = SteadyClock::time_point::max();
  bool stopping_ = false;
  std::thread reaper_;
};

// What a kept connection must match to be used for address: scheme, host, port and, for
// https, the authorities that its certificate was checked against.
std::string DestinationOf(const urls::url& address, const std::string& caFile) {
  std::string destination = IsHttps(address) ? "https://" : "http://";
  destination += HostOf(address);
  destination += '|';
  destination += std::to_string(PortOf(address));
  if (IsHttps(address)) {
    destination += '|';
    destination += caFile;
  }
  return destination;
}

}  // namespace

struct HttpClient::Impl {
  asio::any_io_executor executor;
  HttpOptions options;
  ConnectionPool* pool;

  // One request to address: on an idle connection to its destination when there is one, else
  // on a new connection. A kept connection that fails before any byte of the answer (its peer
  // closed it meanwhile) is dropped and the request is sent once more, on a new connection.
  awaitable<Answer> Send(const urls::url& address, const std::optional<BasicCredential>& credential,
                         const BodyWanted& wantsBody, SteadyClock::time_point deadline) const {
    auto destination = DestinationOf(address, options.caFile);
    if (auto idle = pool->Take(destination)) {
      auto strand = idle->strand;
      auto out = co_await asio::co_spawn(
          strand, Attempt(std::move(idle), false, address, credential, wantsBody, options, deadline),
          use_awaitable);
      if (out.answer) co_return Finish(destination, std::move(out));
      if (out.failure == beast::error::timeout || SteadyClock::now() >= deadline)
        throw boost::system::system_error(out.failure);
    }
    auto connection = std::make_shared<Connection>(executor);
    auto strand = connection->strand;
    auto out = co_await asio::co_spawn(
        strand,
        Attempt(std::move(connection), true, address, credential, wantsBody, options, deadline),
        use_awaitable);
    if (!out.answer) throw boost::system::system_error(out.failure);
    co_return Finish(destination, std::move(out));
  }

  Answer Finish(const std::string& destination, Exchanged out) const {
    if (out.reusable) pool->Keep(destination, std::move(out.reusable), options);
    return std::move(*out.answer);
  }
};

HttpOptions DefaultHttpOptions() {
  std::lock_guard lock(defaultOptionsMutex);
  return defaultOptions;
}

void SetDefaultHttpOptions(HttpOptions options) {
  std::lock_guard lock(defaultOptionsMutex);
  defaultOptions = std::move(options);
}

HttpClient::HttpClient(boost::asio::any_io_executor executor, HttpOptions options) {
  auto& pool = asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
  impl_ = std::make_shared<const Impl>(Impl{std::move(executor), std::move(options), &pool});
}

HttpClient::~HttpClient() = default;

awaitable<HttpResponse> HttpClient::Get(std::string url, std::optional<BasicCredential> credential,
                                        StatusRange readBodyOf) {
  return Run(impl_, std::move(url), std::move(credential), readBodyOf);
}

awaitable<HttpResponse> HttpClient::Run(std::shared_ptr<const Impl> impl, std::string url,
                                        std::optional<BasicCredential> credential,
                                        StatusRange readBodyOf) {
  auto deadline = SteadyClock::now() + impl->options.timeLimit;
  urls::url address = ParseAddress(url);
  for (int followed = 0;; ++followed) {
    Answer answer;
    // Only the first request carries the caller's fields.
    std::optional<BasicCredential> sent;
    if (followed == 0) sent = credential;
    // A redirect that is followed is no answer of the caller's: its body is never read.
    const BodyWanted wantsBody = [&](int status, const std::optional<std::string>& location) {
      if (followed < kMaxRedirectsInARow && RedirectTarget(address, status, location)) return false;
      return readBodyOf.Contains(status);
    };
    try {
      answer = co_await impl->Send(address, sent, wantsBody, deadline);
    } catch (const HttpError&) {
      throw;
    } catch (const boost::system::system_error& e) {
      if (e.code() == beast::error::timeout || SteadyClock::now() >= deadline) {
        auto ms = impl->options.timeLimit.count();
        std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                           : std::to_string(ms) + " ms";
        throw HttpTimeoutError("The request to " + ShownAddress(address) +
                               " got no answer within " + limit + ".");
      }
      throw HttpError("The request to " + ShownAddress(address) + " failed: " + e.code().message());
    }
    if (followed == kMaxRedirectsInARow) co_return std::move(answer.response);
    auto next = RedirectTarget(address, answer.response.status, answer.location);
    if (!next) co_return std::move(answer.response);
    address = std::move(*next);
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// The charset parameter of a Content-Type field, without quotes; empty when there is none.
std::string CharsetOf(std::string_view contentType) {
  std::size_t pos = 0;
  while ((pos = contentType.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto end = contentType.find(';', pos);
    auto parameter = contentType.substr(pos, end == std::string_view::npos ? end : end - pos);
    auto eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    auto name = trim(parameter.substr(0, eq));
    auto value = trim(parameter.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "charset") return std::string(value);
  }
  return {};
}

}  // namespace

std::string HttpResponse::Text() const {
  std::string charset = CharsetOf(contentType);
  if (charset.empty()) charset = "UTF-8";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(charset.c_str(), &status),
                                                               ucnv_close);
  if (U_FAILURE(status) || !converter)
    throw HttpError("The character set '" + charset + "' of the answer is not supported.");
  const char* canonical = ucnv_getName(converter.get(), &status);

  std::string_view source = body;
  bool utf8 = ucnv_compareNames(canonical, "UTF-8") == 0;
  if (utf8 && source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);
  if (source.empty()) return {};

  std::string out(source.size() * 3 + 4, '\0');
  for (;;) {
    status = U_ZERO_ERROR;
    int32_t length = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                                  source.data(), static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status))
      throw HttpError("The answer could not be decoded as '" + charset + "': " + u_errorName(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

}  // namespace norvane::platform

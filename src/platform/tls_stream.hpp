#pragma once
// A TLS client connection driven straight on its socket: OpenSSL reads and writes the socket
// itself and the stream only waits for the socket to become ready. An idle connection then
// holds no buffers of its own (with SSL_MODE_RELEASE_BUFFERS, not even OpenSSL's), where a
// stream over a memory BIO pair keeps four 17 KiB buffers for its whole life: with hundreds of
// kept-alive connections that is most of the service's memory.
//
// It is an asynchronous read and write stream as Beast's HTTP operations want it. Like a
// socket, it carries one read and one write at a time, on one strand.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

namespace norvane::platform {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // Takes a connected socket; the certificate is checked against context's authorities and,
  // during the handshake, against host (a name, also sent as server name, or an address).
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context, const std::string& host)
      : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    if (!ssl_) throw std::runtime_error("no TLS connection could be made");
    socket_.non_blocking(true);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    bool prepared = false;
    if (BIO* bio = BIO_new(SocketMethod())) {
      BIO_set_fd(bio, socket_.native_handle(), BIO_NOCLOSE);
      SSL_set_bio(ssl_, bio, bio);
      prepared = true;
    }
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) {
      X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      prepared = prepared && X509_VERIFY_PARAM_set1_host(check, host.c_str(), host.size()) == 1 &&
                 SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    } else {
      prepared = prepared && X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1;
    }
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (!prepared) {
      SSL_free(ssl_);
      throw std::runtime_error("the secure connection to '" + host + "' could not be prepared");
    }
  }
  ~TlsStream() { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  template <typename Token>
  auto async_handshake(Token&& token) {
    return Run([](SSL* ssl) { return SSL_connect(ssl); }, std::forward<Token>(token));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer buffer;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
        buffer = b;
        break;
      }
    return Run([buffer](SSL* ssl) { return SSL_read(ssl, buffer.data(), Capped(buffer.size())); },
               std::forward<Token>(token), buffer.size() == 0);
  }

  // The buffers go out together, as one TLS record where they fit in one.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::string bytes;
    bytes.reserve(std::min<std::size_t>(boost::asio::buffer_size(buffers), kMostBytesAWrite));
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && bytes.size() < kMostBytesAWrite; ++it) {
      boost::asio::const_buffer b(*it);
      bytes.append(static_cast<const char*>(b.data()), std::min(b.size(), kMostBytesAWrite - bytes.size()));
    }
    const bool empty = bytes.empty();
    return Run([bytes = std::move(bytes)](SSL* ssl) { return SSL_write(ssl, bytes.data(), Capped(bytes.size())); },
               std::forward<Token>(token), empty);
  }

 private:
  static constexpr std::size_t kMostBytesAWrite = 16 * 1024;

  // OpenSSL's socket method with one change: it writes with MSG_NOSIGNAL. A plain write to a
  // connection that the peer has reset raises SIGPIPE, which ends the process.
  static BIO_METHOD* SocketMethod() {
    static BIO_METHOD* const method = [] {
      const BIO_METHOD* socket = BIO_s_socket();
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "socket, writes without SIGPIPE");
      if (!m) return m;
      BIO_meth_set_write(m, [](BIO* bio, const char* data, int length) -> int {
        int fd = -1;
        BIO_get_fd(bio, &fd);
        BIO_clear_retry_flags(bio);
        ssize_t n;
        do {
          n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
        return static_cast<int>(n);
      });
      BIO_meth_set_read(m, BIO_meth_get_read(socket));
      BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
      BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
      BIO_meth_set_create(m, BIO_meth_get_create(socket));
      BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
      return m;
    }();
    return method;
  }

  static int Capped(std::size_t n) { return n > 1u << 30 ? 1 << 30 : static_cast<int>(n); }

  // Runs one TLS call until it succeeds or fails, waiting for the socket whenever OpenSSL
  // wants it readable or writable. The completion never runs inside the initiating call.
  template <typename Io, typename Token>
  auto Run(Io io, Token&& token, bool nothingToDo = false) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, io = std::move(io), nothingToDo, waited = false,
         result = std::optional<std::pair<boost::system::error_code, std::size_t>>()](
            auto& self, boost::system::error_code waitError = {}) mutable {
          if (result) {
            self.complete(result->first, result->second);
            return;
          }
          if (waitError) {
            self.complete(waitError, 0);
            return;
          }
          boost::system::error_code ec;
          std::size_t n = 0;
          if (!nothingToDo) {
            ERR_clear_error();
            errno = 0;
            const int rc = io(ssl_);
            if (rc > 0) {
              n = static_cast<std::size_t>(rc);
            } else {
              switch (SSL_get_error(ssl_, rc)) {
                case SSL_ERROR_WANT_READ:
                  waited = true;
                  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
                  return;
                case SSL_ERROR_WANT_WRITE:
                  waited = true;
                  socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
                  return;
                case SSL_ERROR_ZERO_RETURN:
                  ec = boost::asio::error::eof;
                  break;
                case SSL_ERROR_SYSCALL:
                  if (unsigned long e = ERR_get_error())
                    ec.assign(static_cast<int>(e), boost::asio::error::get_ssl_category());
                  else if (errno != 0)
                    ec.assign(errno, boost::system::system_category());
                  else  // the peer closed the connection without a closing notice
                    ec = boost::asio::ssl::error::stream_truncated;
                  break;
                default:
                  if (unsigned long e = ERR_get_error();
                      ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                    ec = boost::asio::ssl::error::stream_truncated;  // closed without a closing notice
                  else
                    ec.assign(static_cast<int>(e), boost::asio::error::get_ssl_category());
                  if (!ec) ec = boost::asio::error::connection_aborted;
                  break;
              }
            }
          }
          if (waited) {
            self.complete(ec, n);
          } else {
            result.emplace(ec, n);
            boost::asio::post(socket_.get_executor(), std::move(self));
          }
        },
        token, socket_);
  }

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
};

}  // namespace norvane::platform

// test-label: integration
// The secure stream on a real TLS peer (the HTTP fixture with its test certificate).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/tls_stream.hpp"
#include "support/http_fixture.hpp"

namespace norvane {
namespace {

namespace asio = boost::asio;
using test::HttpFixture;
using test::RecordedRequest;
using test::TlsFiles;

struct Connected {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<platform::TlsStream> stream;

  Connected(int port, const std::string& host) {
    tls.load_verify_file(TlsFiles::Loopback().certFile);
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream.emplace(std::move(socket), tls.native_handle(), host);
  }

  // Runs io until the handshake handler has fired. The restart lets io.run be called again later,
  // as the write test does.
  boost::system::error_code Handshake() {
    boost::system::error_code result;
    stream->async_handshake([&](boost::system::error_code ec, std::size_t) { result = ec; });
    io.run();
    io.restart();
    return result;
  }
};

TEST(TlsStream, HandshakeChecksTheCertificateAgainstTheHost) {
  HttpFixture server([](const RecordedRequest&) { return HttpFixture::Answer(200, "ok"); }, &TlsFiles::Loopback());
  struct Case {
    std::string host;
    bool accepted;
  } cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", false}, {"other.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Connected connected(server.Port(), c.host);
    // A false error_code means the handshake succeeded.
    EXPECT_EQ(!connected.Handshake(), c.accepted);
  }
}

TEST(TlsStream, AWriteToAConnectionThatCannotTakeItFailsAndRaisesNoSignal) {
  HttpFixture server([](const RecordedRequest&) { return HttpFixture::Answer(200, "ok"); }, &TlsFiles::Loopback());
  Connected connected(server.Port(), "127.0.0.1");
  ASSERT_FALSE(connected.Handshake());
  // A socket shut for writing fails every write with EPIPE, which a plain write() answers with
  // SIGPIPE: the test process would end here.
  ::shutdown(connected.stream->socket().native_handle(), SHUT_WR);
  boost::system::error_code result;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The write must end with an error code given to the handler while the test process keeps
  // running.
  connected.stream->async_write_some(asio::buffer(request), [&](boost::system::error_code ec, std::size_t) { result = ec; });
  connected.io.run();
  EXPECT_TRUE(result) << "the write must fail";
}

}  // namespace
}  // namespace norvane

#pragma once
// A scripted HTTP or HTTPS server on 127.0.0.1 for the tests: it records every request and
// answers it with the raw text its handler gives, or never answers at all. Connections are
// kept alive between requests unless an answer carries "Connection: close"; the server counts
// the connections it accepts and can close those that wait for a request.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvane::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  unsigned version = 0;  // 11 for HTTP/1.1
  std::map<std::string, std::string> fields;  // names in lower case

  bool Has(const std::string& lowerName) const { return fields.count(lowerName) != 0; }
  std::string Field(const std::string& lowerName) const {
    auto it = fields.find(lowerName);
    return it == fields.end() ? std::string() : it->second;
  }
};

// A certificate with its key, made with the openssl program in a temporary directory.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
  // Self-signed, for localhost and 127.0.0.1; made once per test program.
  static const TlsFiles& Loopback();
  // Self-signed, for other.example only (a host-name mismatch on 127.0.0.1).
  static const TlsFiles& OtherHost();
};

class HttpFixture {
 public:
  // Gives the raw answer for a request, or none to keep silent until the server stops. An
  // empty answer closes the connection without a word; an answer with a "Connection: close"
  // field closes it after the answer.
  using Handler = std::function<std::optional<std::string>(const RecordedRequest&)>;

  // Starts listening on a free port of 127.0.0.1; with tls, it speaks HTTPS with that
  // certificate.
  explicit HttpFixture(Handler handler, const TlsFiles* tls = nullptr);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" or "https://...".
  std::string BaseUrl() const;
  std::vector<RecordedRequest> Requests() const;
  // The connections accepted so far, and those of them still open.
  int Connections() const;
  int OpenConnections() const;
  // Closes every connection that waits for its next request, as a server does with idle
  // connections; returns when they are closed.
  void CloseIdleConnections();
  // Holds every answer until count requests wait for theirs, then sends them all; later
  // answers go at once again.
  void HoldAnswersUntilWaiting(int count);
  // Holds every answer given from now on for delay before it is sent (the server keeps serving
  // other connections meanwhile).
  void DelayAnswers(std::chrono::milliseconds delay);

  // A complete answer with Content-Length, on a connection kept alive; extraFields are whole
  // lines ending in "\r\n" (such as "Connection: close\r\n").
  static std::string Answer(int status, const std::string& body,
                            const std::string& extraFields = "");
  // The same in the chunked transfer coding, in chunks of at most 64 KiB.
  static std::string Chunked(int status, const std::string& body,
                             const std::string& extraFields = "");
  static std::string Json(const std::string& body) {
    return Answer(200, body, "Content-Type: application/json\r\n");
  }
  static std::string Redirect(int status, const std::string& location) {
    return Answer(status, "", "Location: " + location + "\r\n");
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::test

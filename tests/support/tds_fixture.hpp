#pragma once
// Drives the TDS server fixture (tests/fixtures/tds_server.py): a SQLite-backed SQL Server
// stand-in on 127.0.0.1 that the FreeTDS ODBC driver talks to over TLS, for integration tests.

#include <string>
#include <sys/types.h>
#include <vector>

namespace norvane::test {

struct TdsServerOptions {
  enum class Encryption { Required, Off };
  // Which certificate the server presents; all but OtherCa are signed by the CA of CaFile().
  enum class Certificate { Valid, OtherHost, OtherCa };

  Encryption encryption = Encryption::Required;
  Certificate certificate = Certificate::Valid;
  std::string user;      // when not empty, only this login name is accepted
  std::string password;  // when not empty, only this password is accepted
  int port = 0;          // the port to listen on; 0: any free one
  std::string dropOn;    // when not empty, a statement holding this text has its connection closed
};

class TdsServerFixture {
 public:
  TdsServerFixture() = default;
  TdsServerFixture(const TdsServerFixture&) = delete;
  TdsServerFixture& operator=(const TdsServerFixture&) = delete;
  ~TdsServerFixture();

  // Starts the server with its tables made by the T-SQL script text (statements separated by
  // ";" or "GO" lines). Returns the port; throws when the server does not come up in time.
  int Start(const std::string& scriptText, const TdsServerOptions& options = {});
  int StartWithScriptFile(const std::string& scriptPath, const TdsServerOptions& options = {});
  // Ends the server (SIGTERM, bounded wait, then SIGKILL). Safe to call twice.
  void Stop();
  // Closes every client connection from the server's side and waits until it has; the server
  // goes on accepting new ones.
  void DropConnections();

  int Port() const { return port_; }
  // The test CA that signed the server's certificate (the other CA signs Certificate::OtherCa).
  static std::string CaFile();
  static std::string OtherCaFile();
  // An ODBC connection string for FreeTDS to this server, validating its certificate against
  // caFile. Writes a freetds.conf section into the fixture's directory and points the
  // FREETDSCONF environment variable at it (FreeTDS 1.3 reads the CA file only from there).
  std::string ConnectionString(const std::string& user = "norvane", const std::string& password = "secret",
                               const std::string& caFile = CaFile()) const;

  // The @params declaration texts of every parameterised RPC received (sp_executesql,
  // sp_prepexec, sp_execute), in order.
  std::vector<std::string> LoggedParameterDeclarations() const;
  // The statement texts received (SQL batches and RPC statements), in order.
  std::vector<std::string> LoggedStatements() const;
  // The number of logins the server received.
  int Logins() const;
  // The whole JSON-lines log (one object per event).
  std::string LogText() const;

 private:
  int Launch(const std::string& scriptPath, const TdsServerOptions& options);

  std::string dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

}  // namespace norvane::test

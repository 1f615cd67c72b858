#pragma once
// SQL Server client: a connection made from an ODBC connection string, text statements with
// named parameters of Unicode text, and a forward-only reader over a statement's first result.
// Built on unixODBC and the FreeTDS driver; every call blocks its thread. A failure is a
// SqlError carrying the client's description of the cause, never the connection's password.
// The link to the server (TCP, TLS and login) outlives the connection: a closed connection
// leaves it for the next one with the same connection string, which takes it over while it
// holds; a statement whose kept link turns out to be closed goes once more over a new link
// (the service's statements only read, so running one twice does no harm).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvane::platform {

struct SqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The kind of a result column, from its SQL type.
enum class SqlKind {
  Text,     // char, varchar, nchar, nvarchar, text, ntext, xml
  Int32,    // int
  Boolean,  // bit
  Integer,  // tinyint, smallint, bigint
  Decimal,  // decimal, numeric, money
  Float,    // float
  Real,     // real
  Other,    // dates, times, identifiers, binary and the rest: read as the client's text form
};

struct SqlColumn {
  std::string name;  // UTF-8; empty for a column without a name
  SqlKind kind;
};

// One value read from a result. Text, Decimal and Other values are UTF-8 text (a decimal as its
// exact digits, e.g. "-2.50"); Int32 and Integer are whole numbers; Float and Real are doubles.
struct SqlValue {
  using Storage = std::variant<std::monostate, std::string, std::int64_t, bool, double>;
  SqlKind kind = SqlKind::Other;
  Storage value;  // std::monostate: NULL

  bool IsNull() const { return std::holds_alternative<std::monostate>(value); }
};

// A named input parameter of Unicode text, named "@name" in the statement.
struct SqlParameter {
  std::string name;                  // without the "@"
  std::optional<std::string> value;  // none: the database NULL
  int size = 4000;                   // declared size: 4000, or -1 for no bound
};

// Makes a text parameter with the declared size that its value needs: 4000 up to 4000
// characters (UTF-16 units, as the server counts them), -1 beyond; NULL is declared 4000.
SqlParameter TextParameter(std::string name, std::optional<std::string> value);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t Utf16Length(std::string_view utf8);

class SqlConnection {
 public:
  // Makes the connection; it is not opened.
  explicit SqlConnection(std::string connectionString);
  // Releases the connection, closing it when it is open.
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Takes over a kept link for the connection string, else logs in over a new one.
  void Open();
  // Leaves the link for the next connection, unless it failed.
  void Close();
  bool IsOpen() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class SqlCommand;
};

class SqlCommand;

// Forward-only reader over the first result of a command. Columns of a row are read at most
// once each, from left to right.
class SqlReader {
 public:
  const std::vector<SqlColumn>& Columns() const;
  // Moves to the next row; false when there is none.
  bool Read();
  // The value of column index (from 0) of the current row.
  SqlValue GetValue(int index);

 private:
  friend class SqlCommand;
  explicit SqlReader(SqlCommand& command) : command_(&command) {}
  SqlCommand* command_;
};

// A text statement on an open connection, run outside any transaction. Lives no longer than
// its connection stays open.
class SqlCommand {
 public:
  SqlCommand(SqlConnection& connection, std::string text);
  ~SqlCommand();
  SqlCommand(const SqlCommand&) = delete;
  SqlCommand& operator=(const SqlCommand&) = delete;

  void AddParameter(SqlParameter parameter);
  // Runs the statement; the reader reads its first result and is valid while the command
  // lives. An empty statement text fails.
  SqlReader ExecuteReader();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class SqlReader;
};

// Replaces every "@name" of a named parameter outside quotes, bracketed names and comments by
// the positional marker "?", and gives the parameters' indexes in marker order. Names compare
// without regard to ASCII letter case, as the server compares them. Exposed for tests.
struct PositionalStatement {
  std::string text;
  std::vector<std::size_t> order;
};
PositionalStatement ToPositional(std::string_view text, const std::vector<SqlParameter>& parameters);

// The key/value pairs of a connection string, {...} escaping undone.
struct ConnectionAttribute {
  std::string key;
  std::string value;
};
std::vector<ConnectionAttribute> ParseConnectionString(std::string_view connectionString);
// The PWD value of a connection string; empty when there is none.
std::string PasswordOf(std::string_view connectionString);

// The system's store of trusted certificate authorities, used when no CA file is given.
inline constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// The FreeTDS driver takes the certificate authority and the host-name check only from a section
// of its configuration file, never from the connection string. So a connection string with
// Server (or Address), Port, TDS_Version and CAFile is split: those go into a section that also
// requires encryption and checks the certificate's host name; the rest stays in the connection
// string, to which the section is named as Servername. A connection string that names its own
// Servername or DSN is taken as given (section empty).
struct FreeTdsSettings {
  std::string section;           // the section's lines, without its [name] line
  std::string connectionString;  // without Servername
};
FreeTdsSettings SplitForFreeTds(std::string_view connectionString);

}  // namespace norvane::platform

#include "platform/sql.hpp"

#include "platform/sql_driver_configuration.hpp"
#include "platform/sql_names.hpp"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/ustring.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace norvane::platform {

using detail::SameNameIgnoringAsciiCase;
namespace {

// A login waits at most this long for the server; a statement at most this long for its
// answer, so that a server that never answers cannot hold a batch for good.
constexpr SQLULEN kLoginTimeoutSeconds = 30;
constexpr SQLULEN kQueryTimeoutSeconds = 120;
// A link to the server that has been idle this long is ended rather than used again: routers
// and servers drop idle connections, often without a word.
constexpr std::chrono::seconds kIdleLinkLimit{60};

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters are UTF-16 units");

std::u16string ToUtf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  std::u16string out(utf8.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw SqlError("a text is not valid UTF-8");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string ToUtf8(const char16_t* text, std::size_t units) {
  if (units == 0) return {};
  std::string out(units * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text,
                     static_cast<int32_t>(units), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw SqlError("a text from the server is not valid UTF-16");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

SQLWCHAR* Wide(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Replaces every occurrence of secret in text.
void Blank(std::string& text, const std::string& secret, std::string_view replacement) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + replacement.size())) {
    text.replace(at, secret.size(), replacement);
  }
}

// The diagnostic records of a handle, as one text: "[SQLSTATE] message; ...".
std::string Diagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
  std::string text;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::u16string message(1024, u'\0');
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, state, &native, Wide(message),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      message.assign(static_cast<std::size_t>(length) + 1, u'\0');
      rc = SQLGetDiagRecW(handleType, handle, record, state, &native, Wide(message),
                          static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!Succeeded(rc)) break;
    if (!text.empty()) text += "; ";
    text += "[" + ToUtf8(reinterpret_cast<const char16_t*>(state), 5) + "] ";
    text += ToUtf8(message.data(), std::min<std::size_t>(static_cast<std::size_t>(length),
                                                         message.size()));
  }
  return text;
}

// Whether the driver knows the link to be dead. FreeTDS learns it only when a read or a write
// on the link fails: a link that the server closed while it was idle counts as alive until the
// next statement fails on it.
bool DriverFindsDead(SQLHDBC dbc) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  return Succeeded(SQLGetConnectAttrW(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

// What a failure on a handle of the link tells of the link to the server: lost (a SQLSTATE of
// class 08, connection exception, or the driver finds the link dead: FreeTDS reports a link
// closed under it as HY000 or 01000), of unknown state (HYT00 and HYT01, a statement given up
// at a time limit), or sound.
enum class LinkState { Sound, Unknown, Lost };

LinkState LinkStateAfterFailure(SQLHDBC dbc, SQLSMALLINT handleType, SQLHANDLE handle) {
  LinkState found = LinkState::Sound;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, state, &native, nullptr, 0, &length);
    if (!Succeeded(rc)) break;
    if (state[0] == u'0' && state[1] == u'8') return LinkState::Lost;
    if (state[0] == u'H' && state[1] == u'Y' && state[2] == u'T') found = LinkState::Unknown;
  }
  // Asked last: a call on the connection's handle clears that handle's records.
  return DriverFindsDead(dbc) ? LinkState::Lost : found;
}

// The ODBC environment of the process, made on first use.
SQLHENV Environment() {
  static SQLHENV environment = [] {
    SQLHENV env = SQL_NULL_HENV;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
      throw SqlError("the ODBC environment cannot be made");
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return env;
  }();
  return environment;
}

SqlKind KindOf(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR:
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
    case -152:  // SQL_SS_XML
      return SqlKind::Text;
    case SQL_INTEGER: return SqlKind::Int32;
    case SQL_BIT: return SqlKind::Boolean;
    case SQL_TINYINT: case SQL_SMALLINT: case SQL_BIGINT: return SqlKind::Integer;
    case SQL_DECIMAL: case SQL_NUMERIC: return SqlKind::Decimal;
    case SQL_FLOAT: case SQL_DOUBLE: return SqlKind::Float;
    case SQL_REAL: return SqlKind::Real;
    default: return SqlKind::Other;
  }
}

// Ends a link to the server and frees its handle.
void EndLink(SQLHDBC dbc) {
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// The links to the server that closed connections left behind, at most one per driver string:
// the next connection with the same settings takes the link over instead of logging in again,
// so that the statements of many batches share one login while the link holds. A link that
// nobody takes within kIdleLinkLimit is ended then, by a thread of the store's own, whether or
// not another connection comes. The driver manager's own pooling would need settings in the
// machine's odbcinst.ini; this needs none.
class IdleLinks {
 public:
  // A kept link for the driver string, none when there is none fit for use: a link idle too
  // long, or one that the driver knows to be dead, is ended.
  SQLHDBC Take(const std::string& driverString) {
    Link link;
    {
      std::lock_guard lock(mutex_);
      auto found = std::find_if(links_.begin(), links_.end(),
                                [&](const Link& l) { return l.driverString == driverString; });
      if (found == links_.end()) return SQL_NULL_HDBC;
      link = std::move(*found);
      links_.erase(found);
    }
    if (std::chrono::steady_clock::now() - link.since > kIdleLinkLimit || DriverFindsDead(link.dbc)) {
      EndLink(link.dbc);
      return SQL_NULL_HDBC;
    }
    return link.dbc;
  }

  // Keeps the link for the next connection with the same driver string, in place of an older
  // one.
  void Keep(const std::string& driverString, SQLHDBC dbc) {
    SQLHDBC older = SQL_NULL_HDBC;
    {
      std::lock_guard lock(mutex_);
      auto same = std::find_if(links_.begin(), links_.end(),
                               [&](const Link& l) { return l.driverString == driverString; });
      if (same != links_.end()) {
        older = same->dbc;
        links_.erase(same);
      }
      links_.push_back(Link{driverString, dbc, std::chrono::steady_clock::now()});
      if (!ender_) {
        ender_ = true;
        std::thread([this] { EndIdleLinks(); }).detach();
      }
    }
    changed_.notify_one();
    if (older != SQL_NULL_HDBC) EndLink(older);
  }

 private:
  struct Link {
    std::string driverString;
    SQLHDBC dbc = SQL_NULL_HDBC;
    std::chrono::steady_clock::time_point since;
  };
  // For the life of the process: ends each link once it has been idle for the limit.
  void EndIdleLinks() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (links_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto oldest = std::min_element(links_.begin(), links_.end(),
                                           [](const Link& a, const Link& b) { return a.since < b.since; });
      changed_.wait_until(lock, oldest->since + kIdleLinkLimit);
      std::vector<SQLHDBC> ended;
      const auto now = std::chrono::steady_clock::now();
      for (auto l = links_.begin(); l != links_.end();) {
        if (now - l->since >= kIdleLinkLimit) {
          ended.push_back(l->dbc);
          l = links_.erase(l);
        } else {
          ++l;
        }
      }
      if (ended.empty()) continue;
      lock.unlock();
      for (SQLHDBC dbc : ended) EndLink(dbc);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Link> links_;
  bool ender_ = false;  // the thread of EndIdleLinks runs
};

// Never destroyed: the kept links end with the process, after every other static object that
// the driver might still use.
IdleLinks& KeptLinks() {
  static IdleLinks* links = new IdleLinks;
  return *links;
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '@' || c == '#' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}



}  // namespace

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;  // a 4-byte sequence is a pair
  }
  return units;
}

SqlParameter TextParameter(std::string name, std::optional<std::string> value) {
  int size = (value && Utf16Length(*value) > 4000) ? -1 : 4000;
  return SqlParameter{std::move(name), std::move(value), size};
}

PositionalStatement ToPositional(std::string_view text, const std::vector<SqlParameter>& parameters) {
  PositionalStatement out;
  out.text.reserve(text.size());
  std::size_t i = 0;
  auto copyQuoted = [&](char close) {
    out.text += text[i++];
    while (i < text.size()) {
      char c = text[i++];
      out.text += c;
      if (c == close) {
        if (i < text.size() && text[i] == close) {
          out.text += text[i++];
          continue;
        }
        return;
      }
    }
  };
  while (i < text.size()) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      copyQuoted(c);
    } else if (c == '[') {
      copyQuoted(']');
    } else if (c == '-' && next == '-') {
      std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      out.text.append(text.substr(i, end - i));
      i = end;
    } else if (c == '/' && next == '*') {
      int depth = 0;
      while (i < text.size()) {
        if (text.compare(i, 2, "/*") == 0) {
          ++depth;
          out.text += "/*";
          i += 2;
        } else if (text.compare(i, 2, "*/") == 0) {
          out.text += "*/";
          i += 2;
          if (--depth == 0) break;
        } else {
          out.text += text[i++];
        }
      }
    } else if (c == '@' && (i == 0 || !IsIdentifierChar(text[i - 1])) && next != '@') {
      std::size_t end = i + 1;
      while (end < text.size() && IsIdentifierChar(text[end])) ++end;
      std::string_view name = text.substr(i + 1, end - i - 1);
      auto found = std::find_if(parameters.begin(), parameters.end(), [&](const SqlParameter& p) {
        return SameNameIgnoringAsciiCase(p.name, name);
      });
      if (!name.empty() && found != parameters.end()) {
        out.text += '?';
        out.order.push_back(static_cast<std::size_t>(found - parameters.begin()));
      } else {
        out.text.append(text.substr(i, end - i));
      }
      i = end;
    } else if (c == '@') {
      // A system function such as @@ROWCOUNT, or '@' inside a name: copied with its name.
      std::size_t end = i + 1;
      while (end < text.size() && IsIdentifierChar(text[end])) ++end;
      out.text.append(text.substr(i, end - i));
      i = end;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Connection

struct SqlConnection::Impl {
  std::string connectionString;
  std::string driverString;  // as given to the driver
  std::string password;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool reused = false;  // the link was kept from an earlier connection
  bool broken = false;  // the link failed, or its state is not known: not to be kept

  // The client's description with the password and the connection string taken out.
  std::string Describe(std::string_view what, SQLSMALLINT handleType, SQLHANDLE handle) const {
    std::string text = std::string(what);
    std::string details = Diagnostics(handleType, handle);
    text += details.empty() ? ": the database client gave no description" : ": " + details;
    Blank(text, connectionString, "(connection string)");
    Blank(text, driverString, "(connection string)");
    Blank(text, password, "***");
    return text;
  }

  // Logs in over a new link.
  void Connect() {
    std::u16string wide = ToUtf16(driverString);
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &handle)))
      throw SqlError("the database connection cannot be made: " +
                     Diagnostics(SQL_HANDLE_ENV, Environment()));
    SQLSetConnectAttrW(handle, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
    SQLRETURN rc = SQLDriverConnectW(handle, nullptr, Wide(wide), static_cast<SQLSMALLINT>(wide.size()),
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!Succeeded(rc)) {
      std::string message = Describe("the database connection cannot be opened", SQL_HANDLE_DBC, handle);
      SQLFreeHandle(SQL_HANDLE_DBC, handle);
      throw SqlError(message);
    }
    dbc = handle;
    reused = false;
    broken = false;
  }

  // Ends the connection's use of its link: a sound link is kept for the next connection with
  // the same settings, a broken one is ended.
  void Disconnect() {
    if (dbc == SQL_NULL_HDBC) return;
    if (broken) {
      EndLink(dbc);
    } else {
      KeptLinks().Keep(driverString, dbc);
    }
    dbc = SQL_NULL_HDBC;
    reused = false;
    broken = false;
  }

  // Ends the link, which has failed, and logs in over a new one.
  void Renew() {
    broken = true;
    Disconnect();
    Connect();
  }
};

SqlConnection::SqlConnection(std::string connectionString) : impl_(std::make_unique<Impl>()) {
  impl_->password = PasswordOf(connectionString);
  impl_->connectionString = std::move(connectionString);
}

SqlConnection::~SqlConnection() { impl_->Disconnect(); }

bool SqlConnection::IsOpen() const { return impl_->dbc != SQL_NULL_HDBC; }

void SqlConnection::Open() {
  if (IsOpen()) return;
  FreeTdsSettings settings = SplitForFreeTds(impl_->connectionString);
  std::string driverString = settings.connectionString;
  if (!settings.section.empty())
    driverString = "Servername=" + detail::FreeTdsSectionFor(settings.section) +
                   ";" + driverString;
  impl_->driverString = driverString;
  if (SQLHDBC kept = KeptLinks().Take(driverString); kept != SQL_NULL_HDBC) {
    impl_->dbc = kept;
    impl_->reused = true;
    impl_->broken = false;
    return;
  }
  impl_->Connect();
}

void SqlConnection::Close() { impl_->Disconnect(); }

// ---------------------------------------------------------------------------------------------
// Command and reader

struct SqlCommand::Impl {
  SqlConnection::Impl* connection;
  std::string text;
  std::vector<SqlParameter> parameters;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  // Bound parameter data; it must outlive the execution.
  std::vector<std::u16string> buffers;
  std::vector<SQLLEN> indicators;
  std::vector<SqlColumn> columns;
  bool executed = false;
  bool linkLost = false;  // the last failure was one of the link to the server

  // Fails with the statement's diagnostics; a failure of the link marks the connection's link
  // as not to be kept.
  [[noreturn]] void Fail(std::string_view what) {
    std::string message = connection->Describe(what, SQL_HANDLE_STMT, stmt);
    LinkState link = LinkStateAfterFailure(connection->dbc, SQL_HANDLE_STMT, stmt);
    linkLost = link == LinkState::Lost;
    if (link != LinkState::Sound) connection->broken = true;
    throw SqlError(message);
  }

  void FreeStatement() {
    if (stmt == SQL_NULL_HSTMT) return;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    stmt = SQL_NULL_HSTMT;
    executed = false;
    columns.clear();
  }

  // Makes the statement on the connection's link, binds the parameters, runs it and describes
  // the columns of its first result.
  void Run(const PositionalStatement& positional, std::u16string& statement);
};

SqlCommand::SqlCommand(SqlConnection& connection, std::string text)
    : impl_(std::make_unique<Impl>()) {
  impl_->connection = connection.impl_.get();
  impl_->text = std::move(text);
}

SqlCommand::~SqlCommand() {
  if (impl_->stmt == SQL_NULL_HSTMT) return;
  // Pass over what is left of the results, so that the connection is free for the next
  // statement; a failure in them is no longer of interest.
  if (impl_->executed) {
    while (Succeeded(SQLMoreResults(impl_->stmt))) {
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, impl_->stmt);
}

void SqlCommand::AddParameter(SqlParameter parameter) {
  impl_->parameters.push_back(std::move(parameter));
}

void SqlCommand::Impl::Run(const PositionalStatement& positional, std::u16string& statement) {
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection->dbc, &stmt))) {
    stmt = SQL_NULL_HSTMT;
    // The description first: the records are read once more below, and then cleared.
    std::string message = connection->Describe("the statement cannot be made", SQL_HANDLE_DBC, connection->dbc);
    if (LinkStateAfterFailure(connection->dbc, SQL_HANDLE_DBC, connection->dbc) != LinkState::Sound)
      connection->broken = true;
    throw SqlError(message);
  }
  SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kQueryTimeoutSeconds), 0);

  for (std::size_t k = 0; k < positional.order.size(); ++k) {
    const SqlParameter& p = parameters[positional.order[k]];
    std::u16string& buffer = buffers[k];
    bool unbounded = p.size < 0;
    // The buffer ends with a terminating zero, which keeps the pointer valid for an empty value.
    SQLULEN columnSize = unbounded ? std::max<SQLULEN>(buffer.size() - 1, 4001)
                                   : static_cast<SQLULEN>(p.size);
    SQLRETURN rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                                    SQL_C_WCHAR, unbounded ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                                    columnSize, 0, Wide(buffer),
                                    static_cast<SQLLEN>(buffer.size() * sizeof(char16_t)),
                                    &indicators[k]);
    if (!Succeeded(rc)) Fail("the parameter @" + p.name + " cannot be bound");
  }

  SQLRETURN rc = SQLExecDirectW(stmt, Wide(statement), static_cast<SQLINTEGER>(statement.size()));
  executed = true;
  if (rc != SQL_NO_DATA && !Succeeded(rc)) Fail("the statement failed");

  // The first result is the first one that has columns.
  SQLSMALLINT count = 0;
  for (;;) {
    if (!Succeeded(SQLNumResultCols(stmt, &count))) Fail("the result cannot be read");
    if (count > 0) break;
    rc = SQLMoreResults(stmt);
    if (rc == SQL_NO_DATA) break;
    if (!Succeeded(rc)) Fail("the statement failed");
  }
  for (SQLSMALLINT column = 1; column <= count; ++column) {
    std::u16string name(256, u'\0');
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc = SQLDescribeColW(stmt, column, Wide(name), static_cast<SQLSMALLINT>(name.size()),
                         &nameLength, &type, &size, &digits, &nullable);
    if (Succeeded(rc) && nameLength >= static_cast<SQLSMALLINT>(name.size())) {
      name.assign(static_cast<std::size_t>(nameLength) + 1, u'\0');
      rc = SQLDescribeColW(stmt, column, Wide(name), static_cast<SQLSMALLINT>(name.size()),
                           &nameLength, &type, &size, &digits, &nullable);
    }
    if (!Succeeded(rc)) Fail("the result's columns cannot be read");
    columns.push_back(SqlColumn{ToUtf8(name.data(), static_cast<std::size_t>(nameLength)),
                                KindOf(type)});
  }
}

SqlReader SqlCommand::ExecuteReader() {
  Impl& d = *impl_;
  if (d.executed) throw SqlError("the command has already been run");
  if (d.text.find_first_not_of(" \t\r\n") == std::string::npos)
    throw SqlError("the statement text is empty");
  if (d.connection->dbc == SQL_NULL_HDBC) throw SqlError("the database connection is not open");

  PositionalStatement positional = ToPositional(d.text, d.parameters);
  d.buffers.resize(positional.order.size());
  d.indicators.resize(positional.order.size());
  for (std::size_t k = 0; k < positional.order.size(); ++k) {
    const SqlParameter& p = d.parameters[positional.order[k]];
    if (p.value) {
      d.buffers[k] = ToUtf16(*p.value);
      d.indicators[k] = static_cast<SQLLEN>(d.buffers[k].size() * sizeof(char16_t));
    } else {
      d.indicators[k] = SQL_NULL_DATA;
    }
    d.buffers[k].push_back(u'\0');
  }
  std::u16string statement = ToUtf16(positional.text);

  try {
    d.Run(positional, statement);
  } catch (const SqlError&) {
    // A kept link that the server or the network has closed meanwhile: the statement goes once
    // more, over a new link. A new link that fails is the statement's failure.
    if (!d.linkLost || !d.connection->reused) throw;
    d.FreeStatement();
    d.linkLost = false;
    d.connection->Renew();
    d.Run(positional, statement);
  }
  return SqlReader(*this);
}

const std::vector<SqlColumn>& SqlReader::Columns() const { return command_->impl_->columns; }

bool SqlReader::Read() {
  SqlCommand::Impl& d = *command_->impl_;
  if (d.columns.empty()) return false;
  SQLRETURN rc = SQLFetch(d.stmt);
  if (rc == SQL_NO_DATA) return false;
  if (!Succeeded(rc)) d.Fail("a row cannot be read");
  return true;
}

SqlValue SqlReader::GetValue(int index) {
  SqlCommand::Impl& d = *command_->impl_;
  if (index < 0 || static_cast<std::size_t>(index) >= d.columns.size())
    throw SqlError("no column " + std::to_string(index) + " in the result");
  SqlValue out;
  out.kind = d.columns[static_cast<std::size_t>(index)].kind;
  auto column = static_cast<SQLUSMALLINT>(index + 1);
  SQLLEN indicator = 0;
  auto get = [&](SQLSMALLINT cType, void* target, SQLLEN size) {
    SQLRETURN rc = SQLGetData(d.stmt, column, cType, target, size, &indicator);
    if (!Succeeded(rc)) d.Fail("the value of column " + std::to_string(index + 1) + " cannot be read");
    return indicator != SQL_NULL_DATA;
  };
  switch (out.kind) {
    case SqlKind::Int32: {
      SQLINTEGER v = 0;
      if (get(SQL_C_SLONG, &v, sizeof v)) out.value = static_cast<std::int64_t>(v);
      break;
    }
    case SqlKind::Integer: {
      SQLBIGINT v = 0;
      if (get(SQL_C_SBIGINT, &v, sizeof v)) out.value = static_cast<std::int64_t>(v);
      break;
    }
    case SqlKind::Boolean: {
      unsigned char v = 0;
      if (get(SQL_C_BIT, &v, sizeof v)) out.value = v != 0;
      break;
    }
    case SqlKind::Float:
    case SqlKind::Real: {
      double v = 0;
      if (get(SQL_C_DOUBLE, &v, sizeof v)) out.value = v;
      break;
    }
    case SqlKind::Decimal: {
      char v[128] = {};
      if (get(SQL_C_CHAR, v, sizeof v)) out.value = std::string(v);
      break;
    }
    case SqlKind::Text:
    case SqlKind::Other: {
      // Long texts come in pieces; each piece ends with a terminating zero.
      std::u16string text;
      std::u16string piece(2048, u'\0');
      const SQLLEN pieceBytes = static_cast<SQLLEN>(piece.size() * sizeof(char16_t));
      for (bool first = true;; first = false) {
        SQLRETURN rc = SQLGetData(d.stmt, column, SQL_C_WCHAR, Wide(piece), pieceBytes, &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!Succeeded(rc))
          d.Fail("the value of column " + std::to_string(index + 1) + " cannot be read");
        if (indicator == SQL_NULL_DATA) {
          if (first) return out;
          break;
        }
        std::size_t units = (indicator == SQL_NO_TOTAL || indicator >= pieceBytes)
                                ? piece.size() - 1
                                : static_cast<std::size_t>(indicator) / sizeof(char16_t);
        text.append(piece.data(), units);
        if (rc == SQL_SUCCESS) break;
      }
      out.value = ToUtf8(text.data(), text.size());
      break;
    }
  }
  return out;
}

}  // namespace norvane::platform

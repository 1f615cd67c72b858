// test-label: integration
// The TDS server fixture against the real FreeTDS ODBC driver, through the plain ODBC C API.

#include "support/tds_fixture.hpp"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::test {
namespace {

// Two cameras, the second with every nullable column NULL, and one training center joined by id 7;
// the GO line splits the script into two batches, and kinds covers datetime, date and
// uniqueidentifier.
const char* kScript = R"sql(
create table dbo.cameras (id nvarchar(50) not null, training_center_id int, enabled bit,
                          ratio decimal(10,2), weight float, notes nvarchar(max));
insert into dbo.cameras values (N'cam-1', 7, 1, 2.50, 0.25, N'first');
insert into dbo.cameras values (N'cam-2', NULL, 0, NULL, NULL, NULL);
GO
create table dbo.[training-centers] (id int, uid nvarchar(50), center_name nvarchar(100));
insert into dbo.[training-centers] values (7, N'c-7', N'Zentrum Süd');
create table kinds (at datetime, day date, uid uniqueidentifier);
insert into kinds values ('2024-03-01 12:30:15', '2024-03-01', '6f9619ff-8b86-d011-b42d-00c04fc964ff');
)sql";

// Turns each two-byte UTF-8 sequence (lead byte 0xC0 or above) into one UTF-16 unit and copies
// other bytes as they are; "ü" is 0xC3 0xBC, giving ((0xC3 & 0x1F) << 6) | (0xBC & 0x3F) = 0xFC.
std::u16string U16(const std::string& s) {  // ASCII and Latin-1 test texts only
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && i + 1 < s.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F)));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The reverse of U16: units of 0x80 or more become two bytes, so 0xFC becomes 0xC3 0xBC again,
// enough for the Latin-1 texts the tests compare.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A connection through the ODBC C API with the diagnostics of the last failure.
class Odbc {
 public:
  // The ODBC version must be set on the environment before a connection handle is allocated from
  // it; the 10 s login timeout bounds a connect to a server that never answers. Return codes are
  // not checked.
  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
  }
  // Handles are released in reverse order of allocation: statement, then disconnect, connection
  // and environment.
  ~Odbc() {
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  // With SQL_DRIVER_NOPROMPT and no window, missing connection details fail instead of prompting;
  // the completed connection string in out is discarded. A statement handle exists only after a
  // successful connect.
  bool Connect(const std::string& connectionString) {
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)connectionString.c_str(), SQL_NTS, out, sizeof out,
                                    &outLength, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      error_ = Diagnostics(SQL_HANDLE_DBC, dbc_);
      return false;
    }
    connected_ = true;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
    return true;
  }

  // Runs the statement with Unicode text parameters (nullopt is NULL); gives the first result
  // as text cells ("NULL" for NULL), or nullopt on failure with Error() set.
  std::optional<std::vector<std::vector<std::string>>> Query(const std::string& sql,
                                                             const std::vector<std::optional<std::string>>& params = {},
                                                             SQLSMALLINT sqlType = SQL_WVARCHAR) {
    // Closing the cursor and dropping earlier bindings lets the one statement handle serve every
    // call.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    std::vector<std::u16string> values;
    std::vector<SQLLEN> lengths(params.size());
    // The reserve keeps values from reallocating while it grows, so the buffer pointers handed to
    // SQLBindParameter stay valid until SQLExecDirect reads them.
    values.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      values.push_back(params[i] ? U16(*params[i]) : u"");
      // Lengths are in bytes, two per UTF-16 unit, e.g. "c-7" gives 6; SQL_NULL_DATA sends NULL
      // and leaves the empty buffer unused.
      lengths[i] = params[i] ? static_cast<SQLLEN>(values[i].size() * 2) : SQL_NULL_DATA;
      // Column size 4000 goes with SQL_WVARCHAR; other SQL types, such as SQL_WLONGVARCHAR, are
      // bound with 0.
      SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType,
                       sqlType == SQL_WVARCHAR ? 4000 : 0, 0, values[i].data(), static_cast<SQLLEN>(values[i].size() * 2), &lengths[i]);
    }
    SQLRETURN rc = SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
      error_ = Diagnostics(SQL_HANDLE_STMT, stmt_);
      return std::nullopt;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt_, &columns);
    std::vector<std::vector<std::string>> rows;
    while (SQL_SUCCEEDED(rc = SQLFetch(stmt_))) {
      auto& row = rows.emplace_back();
      for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        // 8192 units are 16384 bytes; the indicator is a byte count, halved to units, so the
        // 4001-character value (8002 bytes) fits in one call.
        char16_t buffer[8192];
        SQLLEN indicator = 0;
        SQLGetData(stmt_, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
        // NULL cells are returned as the text "NULL", which the expected rows spell the same way.
        row.push_back(indicator == SQL_NULL_DATA
                          ? "NULL"
                          : Utf8(std::u16string(buffer, static_cast<std::size_t>(indicator) / 2)));
      }
    }
    // SQLFetch ends with SQL_NO_DATA after the last row; any other stop counts as a failure with
    // diagnostics.
    if (rc != SQL_NO_DATA) {
      error_ = Diagnostics(SQL_HANDLE_STMT, stmt_);
      return std::nullopt;
    }
    return rows;
  }

  bool FirstRowThenClose(const std::string& sql) {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    // Only the first row is fetched before the cursor is closed with rows left, which makes the
    // driver cancel the rest; the && chain stops at the first failing step.
    bool ok = SQL_SUCCEEDED(SQLExecDirect(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt_)) &&
              SQL_SUCCEEDED(SQLFreeStmt(stmt_, SQL_CLOSE));
    if (!ok) error_ = Diagnostics(SQL_HANDLE_STMT, stmt_);
    return ok;
  }

  // Prepares a one-parameter statement, runs it twice and checks both give one row.
  bool PreparedTwice(const std::string& sql, const std::string& value) {
    // The binding is made before SQLPrepare, which ODBC allows; length serves as both buffer
    // length and indicator. Each run must yield exactly one row, since the second SQLFetch has to
    // return SQL_NO_DATA, and closes the cursor before the next SQLExecute.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    std::u16string wide = U16(value);
    SQLLEN length = static_cast<SQLLEN>(wide.size() * 2);
    bool ok = SQL_SUCCEEDED(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 4000, 0,
                                             wide.data(), length, &length)) &&
              SQL_SUCCEEDED(SQLPrepare(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS));
    for (int run = 0; ok && run < 2; ++run) {
      ok = SQL_SUCCEEDED(SQLExecute(stmt_)) && SQL_SUCCEEDED(SQLFetch(stmt_)) && SQLFetch(stmt_) == SQL_NO_DATA &&
           SQL_SUCCEEDED(SQLFreeStmt(stmt_, SQL_CLOSE));
    }
    if (!ok) error_ = Diagnostics(SQL_HANDLE_STMT, stmt_);
    return ok;
  }

  // Name and SQL type of each column of the current result.
  std::vector<std::pair<std::string, SQLSMALLINT>> Columns() {
    // Describes the result still open on the handle, so it must follow the Query it belongs to
    // before any other statement runs.
    SQLSMALLINT count = 0;
    SQLNumResultCols(stmt_, &count);
    std::vector<std::pair<std::string, SQLSMALLINT>> columns;
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
      SQLCHAR name[256];
      SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(stmt_, c, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
      columns.emplace_back(std::string(reinterpret_cast<char*>(name), static_cast<std::size_t>(nameLength)), type);
    }
    return columns;
  }

  void SetQueryTimeout(SQLULEN seconds) {
    // Integer attributes travel in the pointer argument, hence the cast of seconds.
    SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  }

  const std::string& Error() const { return error_; }

 private:
  // Collects every diagnostic record, from 1 until SQLGetDiagRec stops succeeding, as "SQLSTATE:
  // message" lines; tests search this text for "HYT00", a table name or "Login failed".
  static std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string all;
    SQLCHAR state[6], message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length)); ++i)
      all += std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(message) + "\n";
    return all;
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool connected_ = false;
  std::string error_;
};

using Rows = std::vector<std::vector<std::string>>;

class TdsFixtureTest : public ::testing::Test {
 protected:
  // The password holds ';' and braces, so every connection checks that FreeTDS hands it through
  // quoting unchanged; server's destructor stops the server after each test.
  void SetUp() override { server.Start(kScript, {.user = "norvane", .password = "s3cret;{x}"}); }
  // FreeTDS takes a braced value verbatim up to the first "};" (it does not undouble "}}").
  std::string Connection() const { return server.ConnectionString("norvane", "{s3cret;{x}}"); }

  TdsServerFixture server;
};

TEST_F(TdsFixtureTest, BatchReturnsRowsWithDeclaredTypes) {
  Odbc db;
  ASSERT_TRUE(db.Connect(Connection())) << db.Error();
  auto rows = db.Query("select top 1 id, training_center_id, enabled, ratio, weight, notes, 1+1 "
                       "from dbo.cameras where [id] = N'cam-1'");
  ASSERT_TRUE(rows) << db.Error();
  // Decimal comes back with its scale as "2.50", float 0.25 as "0.25", bit as "1" and the unnamed
  // expression as "2".
  EXPECT_EQ(*rows, (Rows{{"cam-1", "7", "1", "2.50", "0.25", "first", "2"}}));
  auto columns = db.Columns();
  ASSERT_EQ(columns.size(), 7u);
  EXPECT_EQ(columns[0], (std::pair<std::string, SQLSMALLINT>{"id", SQL_WVARCHAR}));
  EXPECT_EQ(columns[1].second, SQL_INTEGER);
  EXPECT_EQ(columns[2].second, SQL_BIT);
  EXPECT_EQ(columns[3].second, SQL_NUMERIC);  // FreeTDS reports decimal(p,s) as SQL_NUMERIC
  EXPECT_EQ(columns[4].second, SQL_DOUBLE);
  EXPECT_EQ(columns[5].second, SQL_WVARCHAR);  // nvarchar(max), sent as PLP
  EXPECT_EQ(columns[6].first, "");  // an expression without alias has no name

  // A non-N string literal still matches the nvarchar id, and the NULL integer and decimal columns
  // read as "NULL".
  rows = db.Query("select id, training_center_id, ratio from dbo.cameras where id = 'cam-2'");
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{"cam-2", "NULL", "NULL"}}));

  // TOP in every UNION branch; UNION drops the duplicate row.
  rows = db.Query("select top 1 id from dbo.cameras where id = N'cam-1' union "
                  "select top 1 id from dbo.cameras where id = N'cam-1' union "
                  "select top (1) [id] from [dbo].[cameras] where id = 'cam-2'");
  ASSERT_TRUE(rows) << db.Error();
  // The duplicate cam-1 rows collapse into one, leaving exactly cam-1 and cam-2.
  EXPECT_EQ(*rows, (Rows{{"cam-1"}, {"cam-2"}}));

  rows = db.Query("select at, day, uid from kinds");
  ASSERT_TRUE(rows) << db.Error();
  // The datetime gains ".000" milliseconds and the uniqueidentifier comes back in upper case.
  EXPECT_EQ(*rows, (Rows{{"2024-03-01 12:30:15.000", "2024-03-01", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}));
  columns = db.Columns();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].second, SQL_TYPE_TIMESTAMP);
  EXPECT_EQ(columns[1].second, SQL_TYPE_DATE);
  EXPECT_EQ(columns[2].second, SQL_GUID);
}

TEST_F(TdsFixtureTest, ResultClosedEarlyAndPreparedStatementsLeaveTheConnectionUsable) {
  Odbc db;
  ASSERT_TRUE(db.Connect(Connection())) << db.Error();
  // Closing a result after its first row makes FreeTDS cancel the rest (an attention).
  ASSERT_TRUE(db.FirstRowThenClose("select id from dbo.cameras")) << db.Error();
  ASSERT_TRUE(db.FirstRowThenClose("select id from dbo.cameras")) << db.Error();
  // The server logs the cancelled rest of the result as an "attention" event; searching the raw
  // log keeps the check independent of its other fields.
  EXPECT_NE(server.LogText().find("\"attention\""), std::string::npos);
  // SQLPrepare + SQLExecute goes as sp_prepexec, then sp_execute.
  ASSERT_TRUE(db.PreparedTwice("select id from dbo.cameras where id = ?", "cam-2")) << db.Error();
  // A count of 2 shows the cancelled and prepared statements left both the connection and the
  // table intact.
  auto rows = db.Query("select count(*) from dbo.cameras");
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{"2"}}));
  // One declaration per execution: sp_prepexec and then sp_execute each carry it.
  EXPECT_EQ(server.LoggedParameterDeclarations(), (std::vector<std::string>{"@P1 NVARCHAR(4000)", "@P1 NVARCHAR(4000)"}));
}

TEST_F(TdsFixtureTest, ParametersArriveAsSpExecuteSqlAndComeBackUnchanged) {
  Odbc db;
  ASSERT_TRUE(db.Connect(Connection())) << db.Error();
  // Quote, statement separator, comment marker and a non-ASCII letter must all come back byte for
  // byte, and no logged statement may contain "drop", so the value was never spliced into SQL
  // text.
  const std::string hostile = "'; drop table dbo.cameras; -- Ä";
  auto rows = db.Query("select c.id, t.center_name, t.uid as center_uid, ? as echo "
                       "from dbo.cameras c join dbo.[training-centers] t on t.id = c.training_center_id "
                       "where t.uid = ?",
                       {hostile, std::string("c-7")});
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{"cam-1", "Zentrum Süd", "c-7", hostile}}));

  // A NULL parameter compared with = matches no row, giving a count of 0 rather than an error.
  rows = db.Query("select count(*) from dbo.cameras where id = ?", {std::nullopt});
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{"0"}}));

  // FreeTDS cuts an SQL_WVARCHAR value to 4000 characters; SQL_WLONGVARCHAR goes as nvarchar(max).
  std::string longText(4001, 'x');
  // 4001 characters is one past the SQL_WVARCHAR cut, so only the long type returns the value
  // whole.
  rows = db.Query("select ? as v", {longText}, SQL_WLONGVARCHAR);
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{longText}}));

  auto declarations = server.LoggedParameterDeclarations();
  // Three parameterised queries ran in this test, so three declarations, in order: two parameters,
  // one, then the long one.
  ASSERT_EQ(declarations.size(), 3u);
  EXPECT_EQ(declarations[0], "@P1 NVARCHAR(4000),@P2 NVARCHAR(4000)");
  EXPECT_EQ(declarations[1], "@P1 NVARCHAR(4000)");
  EXPECT_EQ(declarations[2], "@P1 NVARCHAR(MAX)");
  for (const auto& statement : server.LoggedStatements()) EXPECT_EQ(statement.find("drop"), std::string::npos);
}

TEST_F(TdsFixtureTest, StatementPastTheTimeLimitIsCancelled) {
  Odbc db;
  ASSERT_TRUE(db.Connect(Connection())) << db.Error();
  // A 1-second limit against a 20-second delay makes the driver time out and cancel.
  db.SetQueryTimeout(1);
  // WAITFOR DELAY holds the answer until the client's attention cancels it.
  EXPECT_FALSE(db.Query("waitfor delay '00:00:20'; select 1"));
  // HYT00 is the ODBC state for an expired timeout; the next query shows the connection survived
  // the cancel.
  EXPECT_NE(db.Error().find("HYT00"), std::string::npos) << db.Error();
  auto rows = db.Query("select id from dbo.cameras where id = 'cam-1'");
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{"cam-1"}}));
}

TEST_F(TdsFixtureTest, FailingStatementReportsTheServerMessage) {
  Odbc db;
  ASSERT_TRUE(db.Connect(Connection())) << db.Error();
  EXPECT_FALSE(db.Query("select * from dbo.no_such_table"));
  EXPECT_NE(db.Error().find("no_such_table"), std::string::npos) << db.Error();
  // The parameterised path, sent as an RPC, must report the same server message as the plain
  // batch.
  EXPECT_FALSE(db.Query("select * from dbo.no_such_table where id = ?", {std::string("x")}));
  EXPECT_NE(db.Error().find("no_such_table"), std::string::npos) << db.Error();
  auto rows = db.Query("select id from dbo.cameras where id = ?", {std::string("cam-2")});  // still usable
  ASSERT_TRUE(rows) << db.Error();
  EXPECT_EQ(*rows, (Rows{{"cam-2"}}));
}

TEST_F(TdsFixtureTest, WrongPasswordIsRejected) {
  Odbc db;
  // The fixture accepts only "s3cret;{x}", so this fails at login and the server's message reaches
  // the diagnostics.
  EXPECT_FALSE(db.Connect(server.ConnectionString("norvane", "wrong")));
  EXPECT_NE(db.Error().find("Login failed"), std::string::npos) << db.Error();
}

// Each case starts its own server and expects the client to give up before sending credentials, so
// the log must hold no login event; a failing connect alone would not prove that.
TEST(TdsFixtureRefusal, UntrustedOrMisnamedOrUnencryptedServerIsRefused) {
  struct Case {
    const char* name;
    TdsServerOptions options;
    std::string caFile;
  };
  std::vector<Case> cases{
      {"certificate from an unknown CA", {.certificate = TdsServerOptions::Certificate::OtherCa},
       TdsServerFixture::CaFile()},
      {"client trusts another CA only", {}, TdsServerFixture::OtherCaFile()},
      {"certificate for another host", {.certificate = TdsServerOptions::Certificate::OtherHost},
       TdsServerFixture::CaFile()},
      {"server without encryption", {.encryption = TdsServerOptions::Encryption::Off}, TdsServerFixture::CaFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TdsServerFixture server;
    server.Start("create table t (a int);", c.options);
    Odbc db;
    EXPECT_FALSE(db.Connect(server.ConnectionString("norvane", "secret", c.caFile)));
    EXPECT_EQ(server.LogText().find("\"event\": \"login\""), std::string::npos) << server.LogText();
  }
  // The same client settings do connect to a proper server.
  TdsServerFixture server;
  // Valid certificate, encryption required and no login restriction, so the default
  // "norvane"/"secret" credentials connect with CaFile as trust.
  server.Start("create table t (a int);");
  Odbc db;
  EXPECT_TRUE(db.Connect(server.ConnectionString())) << db.Error();
}

}  // namespace
}  // namespace norvane::test

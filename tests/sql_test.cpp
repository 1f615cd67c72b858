// test-label: integration
// The database statements and row readers over the real FreeTDS client against the TDS server
// fixture: column matching, conversions, parameters, the batch's connection, TLS refusal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/sql.hpp"
#include "shared/installation_settings.hpp"
#include "supervisor/queries.hpp"
#include "supervisor/stream.hpp"
#include "support/database_settings.hpp"
#include "support/process_support.hpp"
#include "support/stream_queries.hpp"
#include "support/tds_fixture.hpp"

namespace norvane {
namespace {

using platform::SqlConnection;
using platform::SqlError;
using test::TdsServerFixture;
using test::TdsServerOptions;

using test::ScheduleOf;

// A password that needs the connection string's escaping.
const std::string kUser = "norvane";
// Tests below search every error message for this exact text, to check that no failure ever shows
// the configured password.
const std::string kPassword = "pa}ss;w{rd";

// The connection string the service would build for a server on the fixture's port.
std::string ConnectionStringFor(const TdsServerFixture& server, const std::string& password = kPassword,
                                const std::string& caFile = TdsServerFixture::CaFile(),
                                const std::string& host = "127.0.0.1") {
  // Goes through the same settings-to-string builder the service uses, so the escaping of the
  // password is checked by every login. The security tests override caFile and host; all other
  // callers keep the fixture's own CA file and the loopback address.
  return BuildOdbcConnectionString(test::DatabaseSettingsFor(server, kUser, password, caFile, host));
}

// Login options shared by every fixture in this file; tests copy them and change only the
// encryption, certificate, port or dropOn field they exercise.
const TdsServerOptions kLogin{.user = kUser, .password = kPassword};

// Keeps the row order, so callers sort first when the statement gives no order.
std::vector<std::optional<std::string>> Ids(const std::vector<camera>& rows) {
  std::vector<std::optional<std::string>> ids;
  for (const camera& row : rows) ids.push_back(row.id);
  return ids;
}

// Runs a prepared statement (text plus its parameters) through the generated camera reader. The
// same connection object is passed in each time, so the batch's open-and-close rules apply to
// every call.
std::vector<camera> Rows(SqlConnection& connection, const SqlQuery& query) {
  return GeneratedQueries::Query0(connection, query.text, query.parameters);
}

// One server for the tests that read the usual tables.
class Database : public ::testing::Test {
 protected:
  // One fixture serves the whole suite. The script is split into batches at each GO line. cam-2
  // has every column NULL except its two truth values. The three odd ids exist for the parameter
  // tests. media-3 has two rows, to check that the first row is taken. app_config holds a NULL
  // server template and a row of another category with the same key.
  static void SetUpTestSuite() {
    server_ = new TdsServerFixture();
    server_->Start(R"sql(
create table dbo.cameras (id nvarchar(100), Training_Center_ID int, [Name] nvarchar(50),
  [IP Address] nvarchar(50), code nvarchar(50), holidays nvarchar(100), START_TIME nvarchar(8),
  End_Time nvarchar(8), publicstream nvarchar(200), static_ip bit, [lan ip] nvarchar(50),
  PublishUrl nvarchar(200), serial_number nvarchar(20), enabled bit, force_start bit);
insert into dbo.cameras values (N'cam-1', 7, N'Gate', N'10.0.0.9', N'pw1', N'01-01-2026',
  N'08:00', N'18:00', N'rtsp://public/1', 1, N'192.168.1.9', N'rtmp://media/cam-1', N'SN1', 1, 0);
insert into dbo.cameras values (N'cam-2', 7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, 0, 1);
insert into dbo.cameras values (N'cam-3', 8, N'Yard', NULL, NULL, NULL, N'00:00', N'23:59',
  NULL, 0, NULL, NULL, NULL, 1, 1);
insert into dbo.cameras values (N'it''s "quoted"', 9, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, 1, 0);
insert into dbo.cameras values (N'''; drop table dbo.cameras; --', 9, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, 0);
insert into dbo.cameras values (N'Kamera Süd 日本 😀', 9, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, 0, 0);
GO
create table dbo.[training-centers] (id int, uid nvarchar(max), center_name nvarchar(100),
  stream_server nvarchar(50));
insert into dbo.[training-centers] values (7, N'c-7', N'Zentrum Süd', N'media-1');
insert into dbo.[training-centers] values (8, N'c-8', N'North', N'media-2');
insert into dbo.[training-centers] values (9, N'c-9', N'Twin', N'media-3');
GO
create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));
insert into streaming_servers values (N'media-1', N'http://media-1:9997/v3');
insert into streaming_servers values (N'media-3', N'http://media-3a/v3');
insert into streaming_servers values (N'media-3', N'http://media-3b/v3');
GO
create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));
insert into dbo.app_config values (N'norvane', N'ffmpeg.client', N'-i {source} -c copy -f flv {target}');
insert into dbo.app_config values (N'norvane', N'ffmpeg.server', NULL);
insert into dbo.app_config values (N'other', N'ffmpeg.client', N'not this one');
)sql",
                   kLogin);
  }
  // Runs once after the last test of the suite and stops the shared server.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each test builds its own SqlConnection from this string, so no test finds a connection another
  // test left open.
  std::string ConnectionString() const { return ConnectionStringFor(*server_); }
  // Static because the suite set-up and tear-down are static. It stays null outside the suite.
  static TdsServerFixture* server_;
};
// Set by SetUpTestSuite and reset to null by TearDownTestSuite.
TdsServerFixture* Database::server_ = nullptr;

// The table's column names differ from the members in case, underscores, spaces and brackets
// (Training_Center_ID, [IP Address], START_TIME). The expected rows show that each one still
// reaches its member. Members the statement does not fill stay at their defaults.
TEST_F(Database, CameraListOfACentreMatchesColumnsByNormalisedName) {
  SqlConnection connection(ConnectionString());
  // The first argument false selects the centre form, where the text is a centre uid. Centre c-7
  // has id 7, so cam-1 and cam-2 come back, and they are expected in that order.
  std::vector<camera> rows = Rows(connection, CameraListSqlQuery(false, "c-7"));
  ASSERT_EQ(rows.size(), 2u);

  camera full;
  full.id = "cam-1";
  full.trainingcenterid = 7;
  full.name = "Gate";
  full.ipaddress = "10.0.0.9";
  full.code = "pw1";
  full.holidays = "01-01-2026";
  full.starttime = "08:00";
  full.endtime = "18:00";
  full.publicstream = "rtsp://public/1";
  full.staticip = true;
  full.lanip = "192.168.1.9";
  full.publishurl = "rtmp://media/cam-1";
  full.centername = "Zentrum Süd";
  full.centeruid = "c-7";
  full.enabled = true;
  full.forcestart = false;
  EXPECT_EQ(rows[0], full);

  // NULL text, number and truth-value-or-none columns give none.
  camera nulls;
  nulls.id = "cam-2";
  nulls.trainingcenterid = 7;
  nulls.centername = "Zentrum Süd";
  nulls.centeruid = "c-7";
  nulls.forcestart = true;
  EXPECT_EQ(rows[1], nulls);
  // The connection was closed before the read, so the read opened it and closed it again.
  EXPECT_FALSE(connection.IsOpen());
}

// With true, the text is a camera id. cam-3 belongs to centre 8, which is why the centre columns
// read North and c-8.
TEST_F(Database, CameraListOfServerModeTakesTheCameraId) {
  SqlConnection connection(ConnectionString());
  std::vector<camera> rows = Rows(connection, CameraListSqlQuery(true, "cam-3"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].centername, "North");
  EXPECT_EQ(rows[0].centeruid, "c-8");
  EXPECT_TRUE(rows[0].forcestart);
  // No "camName": a camera whose id is the empty text, so no row.
  EXPECT_TRUE(Rows(connection, CameraListSqlQuery(true, std::nullopt)).empty());
}

// Two columns in each statement reduce to the member centername. In the first, the table's
// CenterName stands to the right of N'left', so Zentrum Süd is expected. In the second, N'right'
// stands to the right of [Center Name]. The unnamed 1 + 1 column and serial_number are skipped
// without failing.
TEST_F(Database, UnmatchedAndUnnamedColumnsArePassedOverAndTheRightMostWins) {
  SqlConnection connection(ConnectionString());
  const std::pair<const char*, const char*> cases[] = {
      {"select c.id, 1 + 1, c.serial_number, N'left' as center_name, t.center_name as CenterName, "
       "c.enabled, c.force_start from dbo.cameras c join dbo.[training-centers] t "
       "on t.id = c.training_center_id where c.id = @id",
       "Zentrum Süd"},
      {"select c.id, t.center_name as [Center Name], 1 + 1, N'right' as center_name, c.enabled, "
       "c.force_start from dbo.cameras c join dbo.[training-centers] t "
       "on t.id = c.training_center_id where c.id = @id",
       "right"},
  };
  for (const auto& [statement, expected] : cases) {
    // The parameter named id binds to @id in the statement text, not to a position.
    std::vector<camera> rows = GeneratedQueries::Query0(
        connection, statement, {platform::TextParameter("id", std::string("cam-1"))});
    ASSERT_EQ(rows.size(), 1u) << statement;
    EXPECT_EQ(rows[0].centername, expected) << statement;
    EXPECT_EQ(rows[0].id, "cam-1");
    EXPECT_TRUE(rows[0].enabled);
  }
}

// The category is part of the match: the other row with the key ffmpeg.client is not returned. A
// NULL value gives none, just as a missing row would.
TEST_F(Database, TemplatesAreTheValueOfTheirKey) {
  SqlConnection connection(ConnectionString());
  EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery),
            "-i {source} -c copy -f flv {target}");
  EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ServerTemplateSqlQuery), std::nullopt);
}

// The centre uid leads through the centre's stream_server to its streaming_servers row.
TEST_F(Database, StreamingServerOfACentre) {
  SqlConnection connection(ConnectionString());
  auto media1 = GeneratedQueries::QueryFirstOrDefault2(connection, StreamingServerSqlQuery, {"c-7"});
  ASSERT_TRUE(media1.has_value());
  EXPECT_EQ(media1->servername, "media-1");
  EXPECT_EQ(media1->apiurl, "http://media-1:9997/v3");

  // Two rows for one centre: the first one found.
  auto twin = GeneratedQueries::QueryFirstOrDefault2(connection, StreamingServerSqlQuery, {"c-9"});
  ASSERT_TRUE(twin.has_value());
  EXPECT_EQ(twin->apiurl, "http://media-3a/v3");

  // A centre without a streaming-server row, and a uid that is none (NULL matches nothing).
  EXPECT_FALSE(GeneratedQueries::QueryFirstOrDefault2(connection, StreamingServerSqlQuery, {"c-8"}));
  EXPECT_FALSE(GeneratedQueries::QueryFirstOrDefault2(connection, StreamingServerSqlQuery, {std::nullopt}));
  // A parameter that holds none is still declared as bounded text, like a short value.
  EXPECT_EQ(server_->LoggedParameterDeclarations().back(), "@P1 NVARCHAR(4000)");
}

// ScheduleOf writes one branch per id, each with its own parameter, and joins the branches with
// union.
TEST_F(Database, ScheduleStatementJoinsOneBranchPerStreamByUnion) {
  SqlConnection connection(ConnectionString());
  std::vector<camera> one = Rows(connection, ScheduleOf({std::string("cam-1")}));
  ASSERT_EQ(one.size(), 1u);
  camera expected;
  expected.id = "cam-1";
  expected.starttime = "08:00";
  expected.endtime = "18:00";
  expected.holidays = "01-01-2026";
  expected.enabled = true;
  // Each of the six schedule columns is one member of camera; every other member stays at its
  // default.
  EXPECT_EQ(one[0], expected);  // only the six schedule columns are filled

  // Union removes duplicate rows, so the same id given twice yields one row.
  EXPECT_EQ(Ids(Rows(connection, ScheduleOf({std::string("cam-1"), std::string("cam-1")}))),
            (std::vector<std::optional<std::string>>{"cam-1"}));
  // "gone" matches no camera and adds no row. The ids are sorted before comparing because union
  // gives no order. All four ids are still declared as parameters.
  auto three = Ids(Rows(connection, ScheduleOf({std::string("cam-3"), std::string("gone"),
                                                     std::string("cam-2"), std::string("cam-1")})));
  std::sort(three.begin(), three.end());
  EXPECT_EQ(three, (std::vector<std::optional<std::string>>{"cam-1", "cam-2", "cam-3"}));
  EXPECT_EQ(server_->LoggedParameterDeclarations().back(),
            "@P1 NVARCHAR(4000),@P2 NVARCHAR(4000),@P3 NVARCHAR(4000),@P4 NVARCHAR(4000)");

  // No stream: the empty statement fails, and the connection is closed again.
  EXPECT_THROW(Rows(connection, ScheduleOf({})), SqlError);
  EXPECT_FALSE(connection.IsOpen());
}

// Each value contains quotes, a statement terminator or characters outside ASCII. The values come
// back byte for byte as ids, and the inner loop checks every statement the server logged to show
// that no value was ever written into statement text.
TEST_F(Database, ValuesGoOnlyAsParametersAndComeBackUnchanged) {
  SqlConnection connection(ConnectionString());
  const std::string values[] = {"it's \"quoted\"", "'; drop table dbo.cameras; --", "Kamera Süd 日本 😀"};
  for (const std::string& value : values) {
    std::vector<camera> rows = Rows(connection, ScheduleOf({value}));
    ASSERT_EQ(rows.size(), 1u) << value;
    EXPECT_EQ(rows[0].id, value);
    for (const std::string& statement : server_->LoggedStatements())
      EXPECT_EQ(statement.find(value), std::string::npos) << statement;
  }
  // If the drop text had been run, this statement would fail for want of the table.
  EXPECT_EQ(Rows(connection, ScheduleOf({std::string("cam-1")})).size(), 1u);  // table still there
}

// A connection found closed is opened for one statement and closed afterwards, whether the
// statement succeeds or fails.
TEST_F(Database, BatchOpensAndClosesTheConnectionPerStatement) {
  SqlConnection connection(ConnectionString());
  EXPECT_FALSE(connection.IsOpen());
  GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_THROW(GeneratedQueries::QueryFirstOrDefault1(connection, "select * from dbo.missing"), SqlError);
  EXPECT_FALSE(connection.IsOpen());

  // A connection found open is left open, after a failure too.
  connection.Open();
  EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery).has_value(), true);
  EXPECT_TRUE(connection.IsOpen());
  EXPECT_THROW(Rows(connection, ScheduleOf({})), SqlError);
  EXPECT_TRUE(connection.IsOpen());
  EXPECT_EQ(Rows(connection, ScheduleOf({std::string("cam-2")})).size(), 1u);
}

// The SqlError text includes the server's own error message, so a missing table can be recognised
// by the server's wording.
TEST_F(Database, FailuresCarryTheServersDescription) {
  SqlConnection connection(ConnectionString());
  try {
    GeneratedQueries::Query0(connection, "select id from dbo.no_such_table", {});
    FAIL() << "no failure";
  } catch (const SqlError& error) {
    EXPECT_NE(std::string(error.what()).find("Invalid object name"), std::string::npos) << error.what();
  }
}

// The login failure is reported in the server's words. The message shows neither the wrong
// password sent nor the configured one.
TEST_F(Database, WrongPasswordFailsWithoutShowingAnyPassword) {
  const std::string wrong = "wrong-Pa55-word";
  SqlConnection connection(ConnectionStringFor(*server_, wrong));
  try {
    connection.Open();
    FAIL() << "the login was accepted";
  } catch (const SqlError& error) {
    std::string message = error.what();
    EXPECT_NE(message.find("Login failed"), std::string::npos) << message;
    EXPECT_EQ(message.find(wrong), std::string::npos) << message;
    EXPECT_EQ(message.find(kPassword), std::string::npos) << message;
  }
  EXPECT_FALSE(connection.IsOpen());
}

// Tables whose columns have other types than the members.
TEST(DatabaseConversions, ColumnsOfOtherTypesAreConverted) {
  // A server of its own, because these tables give the columns types unlike the shared suite's. It
  // stops when the test ends.
  TdsServerFixture server;
  // Truth values arrive as int, as padded text and as decimal. The centre id arrives as padded or
  // signed text, and then as decimal. Row c holds the text 1 in force_start.
  server.Start(R"sql(
create table dbo.cameras (id nvarchar(20), start_time nvarchar(8), end_time nvarchar(8),
  holidays nvarchar(20), enabled int, force_start nvarchar(10), training_center_id nvarchar(10),
  static_ip decimal(5,2));
insert into dbo.cameras values (N'a', NULL, NULL, NULL, 0, N'TRUE', N' 42 ', 0.00);
insert into dbo.cameras values (N'b', NULL, NULL, NULL, 5, N' false ', N'-7', 1.50);
insert into dbo.cameras values (N'c', NULL, NULL, NULL, 1, N'1', N'1', NULL);
GO
create table dbo.decimals (id nvarchar(20), training_center_id decimal(5,1), enabled bit, force_start bit);
insert into dbo.decimals values (N'half-down', 2.5, 1, 0);
insert into dbo.decimals values (N'half-up', 3.5, 1, 0);
insert into dbo.decimals values (N'negative', -2.5, 1, 0);
GO
create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value int);
insert into dbo.app_config values (N'norvane', N'ffmpeg.client', 42);
)sql",
               kLogin);
  SqlConnection connection(ConnectionStringFor(server));

  std::vector<camera> rows = Rows(connection, ScheduleOf({std::string("a")}));
  ASSERT_EQ(rows.size(), 1u);
  // An int of 0 reads as false. The text TRUE reads as true.
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_TRUE(rows[0].forcestart);
  rows = Rows(connection, ScheduleOf({std::string("b")}));
  ASSERT_EQ(rows.size(), 1u);
  // The int 5 reads as true, and the text " false " reads as false despite its padding.
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_FALSE(rows[0].forcestart);
  // "1" as text is no truth value: the whole statement fails.
  EXPECT_THROW(Rows(connection, ScheduleOf({std::string("a"), std::string("c")})), RowReadError);

  // The text " 42 " reads as 42 and "-7" as -7. The decimal 0.00 reads as false and 1.50 as true.
  rows = GeneratedQueries::Query0(
      connection, "select id, training_center_id, static_ip, enabled from dbo.cameras where id <> N'c'", {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].trainingcenterid, 42);
  EXPECT_EQ(rows[0].staticip, false);
  EXPECT_EQ(rows[1].trainingcenterid, -7);
  EXPECT_EQ(rows[1].staticip, true);

  // Rounding to whole numbers goes to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 gives
  // -2.
  rows = GeneratedQueries::Query0(connection, "select id, training_center_id from dbo.decimals", {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].trainingcenterid, 2);
  EXPECT_EQ(rows[1].trainingcenterid, 4);
  EXPECT_EQ(rows[2].trainingcenterid, -2);

  // A whole-number template gives its digits; a missing one gives none.
  EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery), "42");
  EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ServerTemplateSqlQuery), std::nullopt);
}

// A NULL in enabled or force_start fails the whole statement, even when other rows of the same
// result are valid. The connection is still closed afterwards, and the rows without NULLs read
// normally.
TEST(DatabaseConversions, NullTruthValuesFailTheirStatement) {
  TdsServerFixture server;
  server.Start(R"sql(
create table dbo.cameras (id nvarchar(20), training_center_id int, start_time nvarchar(8),
  end_time nvarchar(8), holidays nvarchar(20), enabled bit, force_start bit);
insert into dbo.cameras values (N'ok', 1, NULL, NULL, NULL, 1, 1);
insert into dbo.cameras values (N'no-enabled', 1, NULL, NULL, NULL, NULL, 0);
insert into dbo.cameras values (N'no-force', 2, NULL, NULL, NULL, 1, NULL);
insert into dbo.cameras values (N'fine', 3, NULL, NULL, NULL, 1, 0);
GO
create table dbo.[training-centers] (id int, uid nvarchar(50), center_name nvarchar(50));
insert into dbo.[training-centers] values (1, N'c-1', N'One');
insert into dbo.[training-centers] values (2, N'c-2', N'Two');
insert into dbo.[training-centers] values (3, N'c-3', N'Three');
)sql",
               kLogin);
  SqlConnection connection(ConnectionStringFor(server));
  // c-1 holds the row with a NULL enabled next to the valid row ok; the statement fails all the
  // same.
  EXPECT_THROW(Rows(connection, CameraListSqlQuery(false, "c-1")), RowReadError);
  EXPECT_THROW(Rows(connection, ScheduleOf({std::string("ok"), std::string("no-force")})), RowReadError);
  // c-2 holds only the row with a NULL force_start.
  EXPECT_THROW(Rows(connection, CameraListSqlQuery(false, "c-2")), RowReadError);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(Rows(connection, CameraListSqlQuery(false, "c-3")).size(), 1u);
  EXPECT_EQ(Rows(connection, ScheduleOf({std::string("ok"), std::string("fine")})).size(), 2u);
}

// A 4000-character uid is declared with a bound. One character more is declared without a bound,
// and the whole value is sent, since only an exact match finds its row.
TEST(DatabaseParameters, LongTextsAreDeclaredWithoutBoundAndArriveWhole) {
  const std::string uid4000(4000, 'u');
  const std::string uid4001 = std::string(4000, 'v') + "w";
  TdsServerFixture server;
  // "\nGO\n" splits the set-up into two batches, the same way as in the suite's script.
  server.Start("create table dbo.[training-centers] (id int, uid nvarchar(max), stream_server nvarchar(50));"
               "insert into dbo.[training-centers] values (1, N'" + uid4000 + "', N'four');"
               "insert into dbo.[training-centers] values (2, N'" + uid4001 + "', N'five');"
               "\nGO\n"
               "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));"
               "insert into streaming_servers values (N'four', N'http://4000');"
               "insert into streaming_servers values (N'five', N'http://4001');",
               kLogin);
  SqlConnection connection(ConnectionStringFor(server));
  const std::pair<const std::string*, const char*> cases[] = {
      {&uid4000, "@P1 NVARCHAR(4000)"}, {&uid4001, "@P1 NVARCHAR(MAX)"}};
  for (const auto& [uid, declaration] : cases) {
    auto found = GeneratedQueries::QueryFirstOrDefault2(connection, StreamingServerSqlQuery, {*uid});
    ASSERT_TRUE(found.has_value()) << declaration;
    EXPECT_EQ(found->apiurl, uid->size() == 4000 ? "http://4000" : "http://4001");
    EXPECT_EQ(server.LoggedParameterDeclarations().back(), declaration);
  }
}

// The server's certificate is validated and encryption is required.
TEST(DatabaseSecurity, UntrustedOrUnencryptedServersAreRefused) {
  // Each case differs from the accepted set-up in exactly one respect.
  struct Case {
    const char* what;
    TdsServerOptions::Encryption encryption;
    TdsServerOptions::Certificate certificate;
    std::string caFile;
    std::string host;
  };
  // The first three cases break certificate checks. The last has a server that offers no
  // encryption at all.
  const Case cases[] = {
      {"certificate of an unknown CA", TdsServerOptions::Encryption::Required,
       TdsServerOptions::Certificate::OtherCa, TdsServerFixture::CaFile(), "127.0.0.1"},
      {"client trusts another CA", TdsServerOptions::Encryption::Required,
       TdsServerOptions::Certificate::Valid, TdsServerFixture::OtherCaFile(), "127.0.0.1"},
      {"certificate for another host", TdsServerOptions::Encryption::Required,
       TdsServerOptions::Certificate::OtherHost, TdsServerFixture::CaFile(), "127.0.0.1"},
      {"server without encryption", TdsServerOptions::Encryption::Off,
       TdsServerOptions::Certificate::Valid, TdsServerFixture::CaFile(), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    TdsServerFixture server;
    TdsServerOptions options = kLogin;
    options.encryption = c.encryption;
    options.certificate = c.certificate;
    // The table exists only so that a statement would succeed if the connection were made.
    server.Start("create table dbo.app_config (category nvarchar(10), [key] nvarchar(20), value nvarchar(20));",
                 options);
    SqlConnection connection(ConnectionStringFor(server, kPassword, c.caFile, c.host));
    try {
      GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery);
      ADD_FAILURE() << c.what << ": the connection was made";
    } catch (const SqlError& error) {
      std::string message = error.what();
      EXPECT_FALSE(message.empty()) << c.what;
      EXPECT_EQ(message.find(kPassword), std::string::npos) << c.what << ": " << message;
    }
    EXPECT_FALSE(connection.IsOpen()) << c.what;
    // The statement never reached the server.
    EXPECT_TRUE(server.LoggedStatements().empty()) << c.what;
  }

  // The same server with the right CA and host name: accepted, by address and by name.
  TdsServerFixture server;
  server.Start("create table dbo.app_config (category nvarchar(10), [key] nvarchar(20), value nvarchar(20));",
               kLogin);
  // The same certificate is accepted whether the server is reached by address or by name. The
  // table is empty, so the answer is none.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SqlConnection connection(ConnectionStringFor(server, kPassword, TdsServerFixture::CaFile(), host));
    EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery), std::nullopt) << host;
  }
}

// The link to the server outlives the connections of the batches: it is kept while it holds,
// and replaced when the server has closed it.
const char* const kTemplateTable =
    "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(50));"
    "insert into dbo.app_config values (N'norvane', N'ffmpeg.client', N'-i {source}');";

// Uses a new connection on every call, so each call is a separate batch on a closed connection.
std::optional<std::string> ClientTemplate(const TdsServerFixture& server) {
  SqlConnection connection(ConnectionStringFor(server));
  return GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery);
}

// Twelve connections, each opened and closed in turn, run twelve statements over one login. The
// link to the server outlives each connection.
TEST(DatabaseLink, ConnectionsOneAfterAnotherShareOneLogin) {
  TdsServerFixture server;
  server.Start(kTemplateTable, kLogin);
  for (int i = 0; i < 12; ++i) {
    SqlConnection connection(ConnectionStringFor(server));
    EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery), "-i {source}");
    EXPECT_FALSE(connection.IsOpen());
  }
  EXPECT_EQ(server.LoggedStatements().size(), 12u);
  EXPECT_EQ(server.Logins(), 1);

  // A failed statement leaves the link usable; two connections open at once need two logins.
  {
    SqlConnection connection(ConnectionStringFor(server));
    EXPECT_THROW(GeneratedQueries::QueryFirstOrDefault1(connection, "select value from dbo.missing"), SqlError);
    // The statement the server failed appears in the log once, so it was not run again.
    EXPECT_EQ(server.LoggedStatements().size(), 13u) << "a statement the server failed is not run again";
    // While connection is open it holds the kept link, so beside must log in a second time.
    SqlConnection beside(ConnectionStringFor(server));
    connection.Open();
    beside.Open();
    EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(beside, ClientTemplateSqlQuery), "-i {source}");
    EXPECT_EQ(GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery), "-i {source}");
  }
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  // Once both connections are gone, their links are kept, and this call reuses one of them without
  // a third login.
  EXPECT_EQ(server.Logins(), 2);
}

// After DropConnections the kept link is dead. The next call logs in again without showing a
// failure, giving a second login.
TEST(DatabaseLink, ALinkTheServerClosedIsReplacedUnseenAndADownServerFailsUntilItIsBack) {
  TdsServerFixture server;
  server.Start(kTemplateTable, kLogin);
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  server.DropConnections();
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  EXPECT_EQ(server.Logins(), 2);

  // The same port is kept, so the connection string built before the restart still reaches the
  // restarted server.
  TdsServerOptions samePort = kLogin;
  samePort.port = server.Port();
  server.Stop();
  // Two attempts show that a failed attempt leaves nothing behind: the second attempt fails in the
  // same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SqlConnection connection(ConnectionStringFor(server, kPassword));
    try {
      GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery);
      ADD_FAILURE() << "a statement succeeded while the server was down";
    } catch (const SqlError& error) {
      EXPECT_NE(std::string(error.what()).find("cannot be opened"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find(kPassword), std::string::npos) << error.what();
    }
    EXPECT_FALSE(connection.IsOpen());
  }

  server.Start(kTemplateTable, samePort);
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  // Logins is back to 1, below the earlier 2, which shows the count starts again with Start. So
  // both calls shared the single new link.
  EXPECT_EQ(server.Logins(), 1);
}

// With dropOn set, the fixture ends the link when a statement contains that text.
TEST(DatabaseLink, AStatementWhoseLinkBreaksIsRunOnceMoreOnANewLinkAndNoMore) {
  TdsServerOptions options = kLogin;
  options.dropOn = "breaks_the_link";
  TdsServerFixture server;
  server.Start(kTemplateTable, options);
  const std::string breaking = "select 1 as breaks_the_link";
  // Leaves one link kept, so that the breaking statement first runs on a link that is already
  // logged in.
  EXPECT_EQ(ClientTemplate(server), "-i {source}");  // a link to keep
  {
    SqlConnection connection(ConnectionStringFor(server));
    EXPECT_THROW(GeneratedQueries::QueryFirstOrDefault1(connection, breaking), SqlError);
    EXPECT_FALSE(connection.IsOpen());
  }
  auto statements = server.LoggedStatements();
  // The statement ran on the kept link, which broke, then once more on a new link (login 2), which
  // also broke. After that it failed with no third try.
  EXPECT_EQ(std::count(statements.begin(), statements.end(), breaking), 2) << "the kept link, then a new one";
  EXPECT_EQ(server.Logins(), 2);
  {
    // On a link that has just logged in, the failure is the statement's.
    SqlConnection connection(ConnectionStringFor(server));
    // No link is kept now, so this connection logs in (login 3). A break on that fresh link is
    // reported at once, without a retry.
    EXPECT_THROW(GeneratedQueries::QueryFirstOrDefault1(connection, breaking), SqlError);
  }
  statements = server.LoggedStatements();
  EXPECT_EQ(std::count(statements.begin(), statements.end(), breaking), 3);
  EXPECT_EQ(server.Logins(), 3);
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  // The breaking statement ended the link, so even a harmless statement needs a fourth login.
  EXPECT_EQ(server.Logins(), 4);
}

// This process's established TCP connections to the port: its links to a fixture that listens
// on it.
int LinksTo(int port) {
  // Collects the inode of every socket this process has open, taken from the targets of its file
  // descriptors.
  std::set<unsigned long> sockets;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    unsigned long inode = 0;
    // Descriptors that are not sockets, or that closed during the walk, are skipped.
    if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) sockets.insert(inode);
  }
  // Only the IPv4 table is read. Its first line is a header and is skipped.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int links = 0;
  while (std::getline(table, line)) {
    // "0: 0100007F:8A3B 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0 0 12345 ...":
    // local and remote address, state, queues, timer, retransmits, uid, timeout, inode.
    unsigned remotePort = 0, state = 0;
    unsigned long inode = 0;
    // Takes the remote port and state, both in hex, and the inode. State 1 is an established
    // connection. The inode test keeps only sockets of this process, so the server's own ends of
    // the same links are not counted.
    if (std::sscanf(line.c_str(), " %*d: %*x:%*x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &remotePort, &state,
                    &inode) == 3 &&
        static_cast<int>(remotePort) == port && state == 1 && sockets.count(inode))
      ++links;
  }
  return links;
}

// After one batch, one link is kept. With no further use it is closed within a minute; the
// 75-second wait allows some slack. The next call then needs a second login.
TEST(DatabaseLink, ALinkThatNobodyUsesIsEndedAfterAMinute) {
  TdsServerFixture server;
  server.Start(kTemplateTable, kLogin);
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  ASSERT_EQ(LinksTo(server.Port()), 1) << "kept for the next connection";
  // No statement comes: the link ends all the same, once it has been idle for a minute.
  EXPECT_TRUE(test::WaitUntil([&] { return LinksTo(server.Port()) == 0; }, std::chrono::seconds(75)));
  EXPECT_EQ(ClientTemplate(server), "-i {source}");
  EXPECT_EQ(server.Logins(), 2);
}

// The service itself, run with its temporary directory in a test directory. Asked for its
// centre id, it waits on its input until the test closes it; it then fails its start-up (it
// has no settings file) and ends normally.
class ServiceRun {
 public:
  // The pipe is opened close-on-exec so that the write end does not reach the child. The read end
  // is duplicated onto the child's standard input, and the duplicate does not keep that flag.
  explicit ServiceRun(const std::string& temporaryDirectory) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    input_ = input[1];
    // The test's TMPDIR and settings path replace any inherited ones; the loop below leaves out
    // inherited entries with those names so that no name appears twice.
    std::vector<std::string> environment{"TMPDIR=" + temporaryDirectory,
                                         "NORVANE_SETTINGS=" + temporaryDirectory + "/missing.toml"};
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("NORVANE_SETTINGS=", 0) != 0) environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program is run in client mode. Its output and errors go to /dev/null.
    std::string program = NORVANE_BINARY, mode = "--mode", client = "client";
    char* argv[] = {program.data(), mode.data(), client.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (rc != 0) throw std::runtime_error("cannot start the service");
  }
  // A run neither killed nor finished is killed, so no child outlives its test.
  ~ServiceRun() {
    if (pid_ > 0) Kill();
  }
  // SIGKILL gives the service no chance to remove its directory, which is the case the
  // driver-configuration test needs.
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // Closes its input and waits for its end.
  void Finish() { Wait(); }

 private:
  // The input is closed before waiting; otherwise a run that is still waiting on its input would
  // never end and waitpid would block. pid_ is set to -1 so the destructor does nothing
  // afterwards.
  void Wait() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int input_ = -1;
};

// Returns the names, in directory order, of the entries whose names begin with norvane-freetds-.
std::vector<std::string> ConfigurationDirectories(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("norvane-freetds-", 0) == 0) names.push_back(name);
  }
  return names;
}

// A killed run leaves its directory behind. The next run removes that stale directory but not one
// whose owner is still running. Runs that end normally remove their own.
TEST(DriverConfiguration, ARunStoppedByASignalLeavesNoDirectoryBehindForLong) {
  test::TempDir temporary;
  const auto directories = [&] { return ConfigurationDirectories(temporary.path()); };
  std::vector<std::string> stale;
  {
    ServiceRun killed(temporary.path());
    // A directory appears while the service waits on its input, so its existence shows the run has
    // reached that point.
    ASSERT_TRUE(test::WaitUntil([&] { return directories().size() == 1; }));
    stale = directories();
    killed.Kill();
  }
  ASSERT_EQ(directories(), stale);  // a run ended by a signal cannot remove its own

  // The next run removes it; a directory whose owner still runs stays.
  ServiceRun next(temporary.path());
  // Up to ten seconds for the new run to have removed the stale directory and created its own.
  ASSERT_TRUE(test::WaitUntil([&] {
    auto now = directories();
    return now.size() == 1 && now != stale;
  }, std::chrono::seconds(10)));
  const auto running = directories();
  ServiceRun beside(temporary.path());
  ASSERT_TRUE(test::WaitUntil([&] { return directories().size() == 2; }));
  const auto both = directories();
  // The directory of the still-running first run survives the second run's start-up.
  EXPECT_EQ(std::count(both.begin(), both.end(), running.front()), 1);
  next.Finish();
  beside.Finish();
  // Both runs ended normally, and each removed its own directory.
  EXPECT_TRUE(directories().empty());
}

}  // namespace
}  // namespace norvane

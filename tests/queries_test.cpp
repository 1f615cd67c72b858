// Column matching, value conversions, parameter sizes and statement building of the database
// layer, without a server.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/sql.hpp"
#include "supervisor/queries.hpp"
#include "support/stream_queries.hpp"
#include "supervisor/stream.hpp"

namespace norvane {
namespace {

using platform::SqlColumn;
using platform::SqlKind;
using platform::SqlValue;

using test::ScheduleOf;

SqlValue Text(std::string text) { return SqlValue{SqlKind::Text, std::move(text)}; }
SqlValue Decimal(std::string text) { return SqlValue{SqlKind::Decimal, std::move(text)}; }
SqlValue Int(std::int64_t n, SqlKind kind = SqlKind::Int32) { return SqlValue{kind, n}; }
SqlValue Float(double d, SqlKind kind = SqlKind::Float) { return SqlValue{kind, d}; }
SqlValue Bool(bool b) { return SqlValue{SqlKind::Boolean, b}; }
SqlValue Other(std::string text) { return SqlValue{SqlKind::Other, std::move(text)}; }

TEST(ColumnMatching, NormalisedNameDropsUnderscoresWhiteSpaceAndCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"start_time", "starttime"},      {"Start Time", "starttime"},
      {"STARTTIME", "starttime"},       {"start\t_ time\n", "starttime"},
      {"Training_Center_ID", "trainingcenterid"}, {"", ""},
      {"__", ""},                       {"Ünïcode_Näme", "ünïcodenäme"},
      {"a\u00a0b", "ab"},  // no-break space is white space
  };
  for (const auto& [column, expected] : cases)
    EXPECT_EQ(row_values::NormalisedName(column), expected) << column;
}

TEST(ColumnMatching, CameraTokensByNameAndKind) {
  const std::vector<SqlColumn> columns = {
      {"id", SqlKind::Text},           {"training_center_id", SqlKind::Int32},
      {"Training Center Id", SqlKind::Text},  {"enabled", SqlKind::Boolean},
      {"enabled", SqlKind::Int32},     {"force_start", SqlKind::Text},
      {"static_ip", SqlKind::Boolean}, {"center_uid", SqlKind::Text},
      {"serial_number", SqlKind::Text}, {"", SqlKind::Int32},
      {"Public Stream", SqlKind::Other}, {"holidays", SqlKind::Decimal},
  };
  EXPECT_EQ(GeneratedQueries::RowFactory0Instance.Tokenize(columns),
            (std::vector<int>{0, 1, 17, 14, 30, 31, 9, 13, -1, -1, 24, 21}));
}

TEST(ColumnMatching, StreamingServerTokens) {
  const std::vector<SqlColumn> columns = {
      {"server_name", SqlKind::Text}, {"API_URL", SqlKind::Integer}, {"id", SqlKind::Text}};
  EXPECT_EQ(GeneratedQueries::RowFactory1Instance.Tokenize(columns), (std::vector<int>{0, 3, -1}));
}

TEST(ValueConversion, ToWholeNumber) {
  const std::pair<SqlValue, std::int32_t> good[] = {
      {Text(" 42 "), 42},           {Text("+7"), 7},          {Text("\t-13\r\n"), -13},
      {Text("2147483647"), 2147483647}, {Text("-2147483648"), std::numeric_limits<std::int32_t>::min()},
      {Decimal("2.5"), 2},          {Decimal("3.5"), 4},      {Decimal("-2.50"), -2},
      {Decimal("-3.5"), -4},        {Decimal("2.51"), 3},     {Decimal("2.49"), 2},
      {Decimal("0.5"), 0},          {Decimal("12"), 12},
      {Float(2.5), 2},              {Float(3.5), 4},          {Float(-0.6), -1},
      {Int(7, SqlKind::Integer), 7}, {Bool(true), 1},         {Bool(false), 0},
  };
  for (const auto& [value, expected] : good)
    EXPECT_EQ(row_values::ToInt32(value, "c"), expected) << row_values::ToText(value, "c");

  const SqlValue bad[] = {
      Text("4 2"),  Text(""),          Text("  "),          Text("1.0"),  Text("0x10"),
      Text("2147483648"), Text("-2147483649"), Decimal("2147483647.5"),
      Int(std::int64_t{1} << 31, SqlKind::Integer), Float(3e9), Float(std::nan("")),
      Float(INFINITY), Other("2024-01-01 00:00:00"),
  };
  for (const SqlValue& value : bad)
    EXPECT_THROW(row_values::ToInt32(value, "c"), RowReadError) << row_values::ToText(value, "c");
}

TEST(ValueConversion, ToTruthValue) {
  const std::pair<SqlValue, bool> good[] = {
      {Text("true"), true},  {Text(" FALSE "), false}, {Text("True"), true},
      {Int(0), false},       {Int(-3), true},          {Int(2, SqlKind::Integer), true},
      {Decimal("0.00"), false}, {Decimal("0.01"), true}, {Float(0.0), false}, {Float(0.5), true},
  };
  for (const auto& [value, expected] : good)
    EXPECT_EQ(row_values::ToBoolean(value, "c"), expected) << row_values::ToText(value, "c");

  for (const SqlValue& value : {Text("1"), Text("0"), Text("yes"), Text(""), Other("x")})
    EXPECT_THROW(row_values::ToBoolean(value, "c"), RowReadError) << row_values::ToText(value, "c");
}

TEST(ValueConversion, ToTextUnderInvariantCulture) {
  const std::pair<SqlValue, const char*> cases[] = {
      {Int(42), "42"},          {Int(-5, SqlKind::Integer), "-5"}, {Bool(true), "True"},
      {Bool(false), "False"},   {Decimal("2.50"), "2.50"},         {Float(2.5), "2.5"},
      {Float(1e15), "1E+15"},   {Float(123456789012345.0), "123456789012345"},
      {Float(0.0001), "0.0001"}, {Float(0.00001), "1E-05"},        {Float(-1.25e-7), "-1.25E-07"},
      {Float(0.1, SqlKind::Real), "0.1"}, {Text("ä"), "ä"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(row_values::ToText(value, "c"), expected);
}

TEST(Parameters, DeclaredSizeFollowsLengthInUtf16Units) {
  const std::string ascii4000(4000, 'a');
  std::string accented4000;
  for (int i = 0; i < 4000; ++i) accented4000 += "é";
  std::string pairs2000, pairs2001;
  for (int i = 0; i < 2000; ++i) pairs2000 += "\U0001F600";
  pairs2001 = pairs2000 + "\U0001F600";

  EXPECT_EQ(platform::TextParameter("p", ascii4000).size, 4000);
  EXPECT_EQ(platform::TextParameter("p", ascii4000 + "a").size, -1);
  EXPECT_EQ(platform::TextParameter("p", accented4000).size, 4000);
  EXPECT_EQ(platform::TextParameter("p", pairs2000).size, 4000);
  EXPECT_EQ(platform::TextParameter("p", pairs2001).size, -1);
  EXPECT_EQ(platform::TextParameter("p", std::nullopt).size, 4000);
  EXPECT_FALSE(platform::TextParameter("p", std::nullopt).value.has_value());
}

TEST(Parameters, NamesBecomePositionalMarkersOnlyOutsideQuotesAndComments) {
  const std::vector<platform::SqlParameter> parameters = {
      platform::TextParameter("uid", "u"), platform::TextParameter("id0", "c")};
  auto positional = platform::ToPositional(
      "select '@uid', [@uid], \"@uid\", @@ROWCOUNT, x@uid -- @uid\n"
      "/* @uid /* nested @id0 */ @uid */ from t where a = @UID and b = @id0 and c = @uid "
      "and d = @unknown and e = 'it''s @uid'",
      parameters);
  EXPECT_EQ(positional.text,
            "select '@uid', [@uid], \"@uid\", @@ROWCOUNT, x@uid -- @uid\n"
            "/* @uid /* nested @id0 */ @uid */ from t where a = ? and b = ? and c = ? "
            "and d = @unknown and e = 'it''s @uid'");
  EXPECT_EQ(positional.order, (std::vector<std::size_t>{0, 1, 0}));
}

TEST(ConnectionSettings, PasswordOfConnectionString) {
  EXPECT_EQ(platform::PasswordOf("Driver={FreeTDS};UID={u};PWD={p;w}}d=x};Port=1"), "p;w}d=x");
  EXPECT_EQ(platform::PasswordOf("server=h; pwd = plain ;uid=u"), " plain ");
  EXPECT_EQ(platform::PasswordOf("server=h"), "");
}

TEST(ConnectionSettings, ServerPortAndCertificateAuthorityGoToTheDriverSection) {
  auto split = platform::SplitForFreeTds(
      "Driver={FreeTDS};Server={db.example};Port={55678};Database={cams};UID={u};"
      "PWD={p;}}w};TDS_Version=7.4;Encryption=off;CAFile={/etc/norvane/ca.pem}");
  EXPECT_EQ(split.section,
            "\thost = db.example\n\tport = 55678\n\ttds version = 7.4\n\tencryption = require\n"
            "\tca file = /etc/norvane/ca.pem\n\tcheck certificate hostname = yes\n");
  EXPECT_EQ(split.connectionString, "Driver={FreeTDS};Database={cams};UID={u};PWD={p;}w};");

  auto defaults = platform::SplitForFreeTds("Server=10.0.0.5;UID=u;PWD=p");
  EXPECT_NE(defaults.section.find("\tport = 1433\n"), std::string::npos);
  EXPECT_NE(defaults.section.find(std::string("\tca file = ") + platform::kSystemCaFile + "\n"),
            std::string::npos);
  EXPECT_EQ(defaults.section.find("p\n"), std::string::npos);

  EXPECT_THROW(platform::SplitForFreeTds("Server=h;CAFile={/etc/a;b.pem}"), platform::SqlError);
  EXPECT_THROW(platform::SplitForFreeTds("Server={h\n\tca file = /dev/null}"), platform::SqlError);
  EXPECT_THROW(platform::SplitForFreeTds("UID=u;PWD=p"), platform::SqlError);
  EXPECT_THROW(platform::SplitForFreeTds("Server=h;PWD={a}};b}"), platform::SqlError);
}

// FREETDSCONF is set once, before main, so that no later setenv can race another thread's
// getenv; it names a file in a directory that only this user can enter.
TEST(ConnectionSettings, DriverConfigurationIsPlacedBeforeAnyConnection) {
  const char* path = std::getenv("FREETDSCONF");
  ASSERT_NE(path, nullptr);
  std::string directory = std::filesystem::path(path).parent_path().string();
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0) << directory;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
}

TEST(Statements, CameraListTakesItsOneParameterPerMode) {
  SqlQuery server = CameraListSqlQuery(true, std::nullopt);
  ASSERT_EQ(server.parameters.size(), 1u);
  EXPECT_EQ(server.parameters[0].value, "");
  EXPECT_NE(server.text.find("c.id = @" + server.parameters[0].name), std::string::npos);

  SqlQuery client = CameraListSqlQuery(false, "centre-7");
  ASSERT_EQ(client.parameters.size(), 1u);
  EXPECT_EQ(client.parameters[0].value, "centre-7");
  EXPECT_NE(client.text.find("t.uid = @" + client.parameters[0].name), std::string::npos);
}

TEST(Statements, ScheduleStatementHasOneBranchAndParameterPerStream) {
  EXPECT_EQ(ScheduleOf({}).text, "");
  EXPECT_TRUE(ScheduleOf({}).parameters.empty());

  SqlQuery one = ScheduleOf({std::string("cam1")});
  EXPECT_EQ(one.text, CameraSqlQuery("cam1", one.parameters.at(0).name).text);
  EXPECT_EQ(one.text.find("union"), std::string::npos);

  SqlQuery three = ScheduleOf({"a", "b", "a"});
  ASSERT_EQ(three.parameters.size(), 3u);
  EXPECT_EQ(three.parameters[0].value, "a");
  EXPECT_EQ(three.parameters[1].value, "b");
  EXPECT_EQ(CameraSqlQuery(std::nullopt, "id").parameters.at(0).value, "");
  EXPECT_NE(three.parameters[0].name, three.parameters[1].name);
  EXPECT_NE(three.parameters[1].name, three.parameters[2].name);
  EXPECT_NE(three.parameters[0].name, three.parameters[2].name);
  // Every parameter is named exactly once in the text: each becomes one positional marker.
  auto positional = platform::ToPositional(three.text, three.parameters);
  EXPECT_EQ(positional.order, (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace norvane

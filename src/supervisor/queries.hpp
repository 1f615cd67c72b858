#pragma once
// The database statements of the supervisor and the row records they are read into: the two
// encoder command templates, the camera list, the centre's streaming server and the schedule
// rows. Every value goes to the server as a parameter; no value ever enters a statement's text.
// Each query operation opens its connection when it is closed and closes it again afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql.hpp"
#include "shared/vars.hpp"

namespace norvane {

// One row of the camera list or of the schedule statement.
struct camera {
  std::optional<std::string> id;
  std::optional<std::int32_t> trainingcenterid;
  std::optional<std::string> name;
  std::optional<std::string> ipaddress;
  std::optional<std::string> code;
  std::optional<std::string> holidays;
  std::optional<std::string> starttime;
  std::optional<std::string> endtime;
  std::optional<std::string> publicstream;
  std::optional<bool> staticip;
  std::optional<std::string> lanip;
  std::optional<std::string> publishurl;
  std::optional<std::string> centername;
  std::optional<std::string> centeruid;
  bool enabled = false;
  bool forcestart = false;

  friend bool operator==(const camera&, const camera&) = default;
};

// The parameter of the streaming-server statement: the centre uid to look up.
struct UidParameter {
  std::optional<std::string> uid;
};

// A row that cannot be read into its record: a NULL truth value, or a value that does not
// convert to its member's type.
struct RowReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A statement text with its parameters.
struct SqlQuery {
  std::string text;
  std::vector<platform::SqlParameter> parameters;
};

class GeneratedQueries {
 public:
  // Every row of the first result, in the order received.
  static std::vector<camera> Query0(platform::SqlConnection& connection, std::string_view statement,
                                    const std::vector<platform::SqlParameter>& parameters);
  // The first column of the first row as text; none for no row or NULL.
  static std::optional<std::string> QueryFirstOrDefault1(platform::SqlConnection& connection,
                                                         std::string_view statement);
  // The first row as a streaming_server; none for no row.
  static std::optional<streaming_server> QueryFirstOrDefault2(platform::SqlConnection& connection,
                                                              std::string_view statement,
                                                              const UidParameter& parameter);

  // Row reader of camera. Tokens: the member index for a column of the member's own kind, the
  // index plus MemberCount for another kind, -1 for a column that belongs to no member.
  class RowFactory0 {
   public:
    static constexpr int MemberCount = 16;
    std::vector<int> Tokenize(const std::vector<platform::SqlColumn>& columns) const;
    camera Read(platform::SqlReader& row, const std::vector<int>& tokens) const;
  };
  // Row reader of streaming_server, with the same tokens.
  class RowFactory1 {
   public:
    static constexpr int MemberCount = 2;
    std::vector<int> Tokenize(const std::vector<platform::SqlColumn>& columns) const;
    streaming_server Read(platform::SqlReader& row, const std::vector<int>& tokens) const;
  };
  class CommandFactory0 {
   public:
    // Adds the parameter "uid" (named "@uid" by the statement).
    static void AddParameters(platform::SqlCommand& command, const UidParameter& parameter);
  };

  static const RowFactory0 RowFactory0Instance;
  static const RowFactory1 RowFactory1Instance;
};

inline constexpr std::string_view ClientTemplateSqlQuery =
    "select top 1 value from dbo.app_config where [category] = 'norvane' and [key] = 'ffmpeg.client'";
inline constexpr std::string_view ServerTemplateSqlQuery =
    "select top 1 value from dbo.app_config where [category] = 'norvane' and [key] = 'ffmpeg.server'";
inline constexpr std::string_view StreamingServerSqlQuery =
    "select top 1 s.server_name, s.api_url from streaming_servers s join dbo.[training-centers] t "
    "on t.stream_server = s.server_name where t.uid = @uid";

// The camera rows of the run joined with their centre's name and uid: in server mode the
// camera whose id is value ("camName"), in client mode the cameras of the centre whose uid is
// value ("id"). None goes as the empty text.
SqlQuery CameraListSqlQuery(bool isServer, const std::optional<std::string>& value);

// The schedule row (id, start_time, end_time, holidays, enabled, force_start) of one camera,
// at most one row, with the camera id as the parameter parameterName (none: the empty text).
SqlQuery CameraSqlQuery(const std::optional<std::string>& cameraId, std::string_view parameterName);

// The branches joined by UNION; one branch is that branch alone, none gives the empty text.
SqlQuery UnionOf(const std::vector<SqlQuery>& branches);

// The schedule statement of the stream list: the CameraSqlQuery of every stream, in list order,
// each with a parameter of its own, joined by UNION. No stream gives the empty text, which fails
// when it is run.
SqlQuery ScheduleSqlQuery(const std::vector<std::shared_ptr<Stream>>& streams);

// Column matching and value conversion of the row readers, exposed for tests.
namespace row_values {

// The column name without underscores and white space, in lower case.
std::string NormalisedName(std::string_view columnName);

// Conversions of a non-NULL value to a member's type under the invariant culture; they throw
// RowReadError when the value cannot be converted. column names the column in the message.
std::string ToText(const platform::SqlValue& value, std::string_view column);
std::int32_t ToInt32(const platform::SqlValue& value, std::string_view column);
bool ToBoolean(const platform::SqlValue& value, std::string_view column);

}  // namespace row_values

}  // namespace norvane

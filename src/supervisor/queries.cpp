/*
 * Reads database rows into camera and streaming_server records and builds the statement texts the
 * supervisor runs. A query operation holds its connection open through an OpenForOperation guard,
 * runs the command and, once the first row arrives, maps each result column to a record member by
 * its normalised name through TokensFor; every row is then read by switching on those tokens.
 * Values reach members through the row_values conversions, which throw RowReadError on a value
 * they cannot convert. The statement builders put each value into a parameter and splice into the
 * text only fixed fragments and parameter names.
 */
#include "supervisor/queries.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace norvane {

using platform::SqlColumn;
using platform::SqlKind;
using platform::SqlValue;

namespace row_values {
namespace {

// Only the ASCII space and the controls from tab to carriage return count; other Unicode spaces
// are not trimmed.
bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Both ends are trimmed; a text of white space only gives the empty view.
std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Always throws; the message reads, for example, column 'enabled': the text "yes" cannot be read
// as a truth value.
[[noreturn]] void CannotConvert(std::string_view column, std::string_view what, std::string_view to) {
  throw RowReadError("column '" + std::string(column) + "': " + std::string(what) +
                     " cannot be read as " + std::string(to));
}

// Wraps the text in double quotes as given, without escaping quotes inside it.
std::string Quoted(std::string_view text) { return "the text \"" + std::string(text) + "\""; }

// The shortest text that reads back as the same double: fixed notation for decimal exponents
// from -4 to 14, otherwise "d.dddE+XX", the usual invariant form of a floating-point number.
std::string DoubleText(double value, bool single) {
  // These cases are answered before to_chars, so the scientific text parsed below always has
  // digits and an exponent.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Zero keeps its sign: -0.0 gives "-0".
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back; for a Real value the
  // double is narrowed to float first, so a float 0.1 widened to double prints as 0.1 and not with
  // its double digits.
  auto result = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                                       std::chars_format::scientific)
                       : std::to_chars(buffer, buffer + sizeof buffer, value,
                                       std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  std::string sign;
  // The sign is taken off and put back at the end, so the digit and exponent parsing below sees
  // only the magnitude.
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  std::size_t e = sci.find('e');
  // For 123.45 the scientific text is 1.2345e+02: exponent 2 and, once the point is dropped,
  // digits 12345.
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Outside exponents -4 to 14 one digit stands before the point: 1.5e20 gives 1.5E+20 and 1e-5
  // gives 1E-05, the exponent padded to at least two digits.
  if (exponent >= 15 || exponent < -4) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  // Exponents -4 to -1 need leading zeros: 0.00123 has exponent -3, so two zeros follow the point
  // before 123.
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  // The exponent plus one digits stand before the point: 123.45 splits as 123 and 45, while 1.2e5
  // has two digits for six places and gets four trailing zeros, 120000.
  auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Bounds are compared in long double, so no value is cast to int32 before the check; callers pass
// whole values. 2147483648 throws, -2147483648 passes.
std::int32_t InRange(long double value, std::string_view column, std::string_view what) {
  if (value < static_cast<long double>(std::numeric_limits<std::int32_t>::min()) ||
      value > static_cast<long double>(std::numeric_limits<std::int32_t>::max()))
    CannotConvert(column, what, "a 32-bit whole number (out of range)");
  return static_cast<std::int32_t>(value);
}

// A decimal's exact text ("-12.50") rounded to the nearest whole number, a half to the even
// neighbour.
std::int32_t RoundDecimal(std::string_view text, std::string_view column) {
  // The message quotes the text untrimmed, as the column gave it.
  std::string what = "the decimal " + std::string(text);
  std::string_view t = TrimAscii(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Without a point the whole text is the integer part and the fraction is empty; an empty integer
  // part, as in .5, counts as zero.
  std::size_t point = t.find('.');
  std::string_view whole = t.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : t.substr(point + 1);
  std::int64_t magnitude = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') CannotConvert(column, what, "a 32-bit whole number");
    magnitude = magnitude * 10 + (c - '0');
    // Stopping just above 2^32 keeps the int64 from overflowing on long digit runs while leaving
    // room for values that rounding or the sign bring back into range; InRange makes the exact
    // check.
    if (magnitude > (std::int64_t{1} << 32)) CannotConvert(column, what, "a 32-bit whole number (out of range)");
  }
  // Every fraction digit is checked before rounding, so 1.5x throws rather than rounding.
  for (char c : fraction)
    if (c < '0' || c > '9') CannotConvert(column, what, "a 32-bit whole number");
  if (!fraction.empty()) {
    // restZero looks past the first fraction digit. Above 5 rounds up, 5 followed by any non-zero
    // digit rounds up, and an exact half rounds up only from an odd magnitude: 2.5 gives 2, 3.5
    // gives 4, 2.51 gives 3, 2.49 gives 2.
    bool restZero = fraction.find_first_not_of('0', 1) == std::string_view::npos;
    char first = fraction.front();
    if (first > '5' || (first == '5' && !restZero) || (first == '5' && restZero && magnitude % 2 == 1))
      ++magnitude;
  }
  // The sign is applied after rounding the magnitude, so halves round alike on both sides: -2.5
  // gives -2 and -3.5 gives -4.
  return InRange(static_cast<long double>(negative ? -magnitude : magnitude), column, what);
}

// Zero when the text has no digit from 1 to 9; signs, points and zeros are ignored, so -0.000 is
// zero.
bool DecimalIsZero(std::string_view text) {
  return text.find_first_of("123456789") == std::string_view::npos;
}

}  // namespace

// Decodes the name as UTF-8 one code point at a time, drops underscores and Unicode white space,
// lowers the case and re-encodes: Training_Center Id becomes trainingcenterid, which is how a
// column such as training_center_id meets its member.
std::string NormalisedName(std::string_view columnName) {
  std::string out;
  out.reserve(columnName.size());
  const auto* s = reinterpret_cast<const uint8_t*>(columnName.data());
  int32_t length = static_cast<int32_t>(columnName.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // An ill-formed byte sequence gives a negative code point; U+FFFD takes its place.
    if (c < 0) c = 0xFFFD;
    if (c == '_' || u_isUWhiteSpace(c)) continue;
    // ASCII letters are lowered directly; code points from 0x80 up go through ICU's simple
    // one-to-one lower-case mapping.
    if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    } else if (c >= 0x80) {
      c = u_tolower(c);
    }
    // U8_MAX_LENGTH bytes hold any code point's encoding, so the unchecked append cannot overrun
    // the buffer.
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

// The column name is not used here. Text is returned as stored, whole numbers in decimal, truth
// values as True or False, and reals through DoubleText, in single precision when the column is
// Real; a value holding none of these gives the empty text.
std::string ToText(const SqlValue& value, std::string_view) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value.value)) return std::to_string(*number);
  if (const auto* truth = std::get_if<bool>(&value.value)) return *truth ? "True" : "False";
  if (const auto* real = std::get_if<double>(&value.value))
    return DoubleText(*real, value.kind == SqlKind::Real);
  return {};
}

// Whole numbers are range-checked; truth values give 1 or 0.
std::int32_t ToInt32(const SqlValue& value, std::string_view column) {
  if (const auto* number = std::get_if<std::int64_t>(&value.value))
    return InRange(static_cast<long double>(*number), column, "the number " + std::to_string(*number));
  if (const auto* truth = std::get_if<bool>(&value.value)) return *truth ? 1 : 0;
  if (const auto* real = std::get_if<double>(&value.value)) {
    std::string what = "the number " + DoubleText(*real, value.kind == SqlKind::Real);
    if (!std::isfinite(*real)) CannotConvert(column, what, "a 32-bit whole number");
    // NaN and infinities are rejected; other reals are rounded by nearbyint, which under the
    // default rounding mode sends halves to the even neighbour (2.5 gives 2), then range-checked.
    return InRange(static_cast<long double>(std::nearbyint(*real)), column, what);
  }
  const auto* text = std::get_if<std::string>(&value.value);
  // Decimals keep their exact text and are rounded by RoundDecimal; text columns are read as plain
  // integers.
  if (text && value.kind == SqlKind::Decimal) return RoundDecimal(*text, column);
  if (text && value.kind == SqlKind::Text) {
    std::string_view t = TrimAscii(*text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    // Only an optional sign and digits are accepted after trimming: an empty or sign-only text,
    // 12.0 and 1e3 all throw.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
      CannotConvert(column, Quoted(*text), "a 32-bit whole number");
    std::int64_t magnitude = 0;
    for (char c : t) {
      magnitude = magnitude * 10 + (c - '0');
      // The same early cap as in RoundDecimal keeps long texts from overflowing the int64.
      if (magnitude > (std::int64_t{1} << 32))
        CannotConvert(column, Quoted(*text), "a 32-bit whole number (out of range)");
    }
    // For example " -42 " gives -42 and "2147483648" throws as out of range.
    return InRange(static_cast<long double>(negative ? -magnitude : magnitude), column, Quoted(*text));
  }
  // Any other kind of value throws, so the function never falls off its end.
  CannotConvert(column, "a value of this type (date, time, identifier or other)", "a 32-bit whole number");
}

// Numbers are true when non-zero, decimals when their text has a non-zero digit.
bool ToBoolean(const SqlValue& value, std::string_view column) {
  if (const auto* truth = std::get_if<bool>(&value.value)) return *truth;
  if (const auto* number = std::get_if<std::int64_t>(&value.value)) return *number != 0;
  if (const auto* real = std::get_if<double>(&value.value)) return *real != 0;
  const auto* text = std::get_if<std::string>(&value.value);
  if (text && value.kind == SqlKind::Decimal) return !DecimalIsZero(*text);
  // Text must be true or false in any ASCII case after trimming; 1, yes or an empty text throw.
  if (text && value.kind == SqlKind::Text) {
    std::string_view t = TrimAscii(*text);
    auto is = [&](std::string_view word) {
      if (t.size() != word.size()) return false;
      for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        // Only ASCII letters are lowered; the words compared against are lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != word[i]) return false;
      }
      return true;
    };
    if (is("true")) return true;
    if (is("false")) return false;
    CannotConvert(column, Quoted(*text), "a truth value");
  }
  CannotConvert(column, "a value of this type (date, time, identifier or other)", "a truth value");
}

}  // namespace row_values

namespace {

// The column kind a member treats as its own; it only decides whether a matched column's token
// gets the offset.
enum class MemberKind { Text, Int32, Boolean };

struct Member {
  std::string_view name;
  MemberKind kind;
};

// The order fixes each member's token and must match the cases of RowFactory0::Read and its
// MemberCount of 16. Names are in NormalisedName form, so center_uid from the statement matches
// centeruid.
constexpr std::array<Member, 16> kCameraMembers = {{
    {"id", MemberKind::Text},           {"trainingcenterid", MemberKind::Int32},
    {"name", MemberKind::Text},         {"ipaddress", MemberKind::Text},
    {"code", MemberKind::Text},         {"holidays", MemberKind::Text},
    {"starttime", MemberKind::Text},    {"endtime", MemberKind::Text},
    {"publicstream", MemberKind::Text}, {"staticip", MemberKind::Boolean},
    {"lanip", MemberKind::Text},        {"publishurl", MemberKind::Text},
    {"centername", MemberKind::Text},   {"centeruid", MemberKind::Text},
    {"enabled", MemberKind::Boolean},   {"forcestart", MemberKind::Boolean},
}};

// Token 0 is servername and 1 is apiurl, as RowFactory1::Read expects; server_name and api_url
// normalise to these.
constexpr std::array<Member, 2> kStreamingServerMembers = {{
    {"servername", MemberKind::Text},
    {"apiurl", MemberKind::Text},
}};

// Read takes tokens modulo the member count, so a column of another kind lands on the same member
// and is converted rather than skipped.
bool IsOwnKind(MemberKind member, SqlKind column) {
  switch (member) {
    case MemberKind::Text: return column == SqlKind::Text;
    case MemberKind::Int32: return column == SqlKind::Int32;
    case MemberKind::Boolean: return column == SqlKind::Boolean;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// One token per column, in column order: the index of the member whose name equals the normalised
// column name, plus N when the kinds differ, or -1. Columns id (Text), start_time (Text) and
// enabled (Int32) give 0, 6 and 30. Two columns that normalise alike map to the same member, and
// Read keeps the later one's value.
template <std::size_t N>
std::vector<int> TokensFor(const std::array<Member, N>& members, const std::vector<SqlColumn>& columns) {
  std::vector<int> tokens;
  tokens.reserve(columns.size());
  for (const SqlColumn& column : columns) {
    std::string name = row_values::NormalisedName(column.name);
    int token = -1;
    for (std::size_t m = 0; m < N; ++m) {
      if (members[m].name == name) {
        token = static_cast<int>(m) + (IsOwnKind(members[m].kind, column.kind) ? 0 : static_cast<int>(N));
        break;
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

// NULL becomes none; any other value is converted with ToText.
std::optional<std::string> TextOrNone(const SqlValue& value, std::string_view column) {
  if (value.IsNull()) return std::nullopt;
  return row_values::ToText(value, column);
}

// Opens the connection for one operation when it is closed, and closes it again afterwards.
class OpenForOperation {
 public:
  // Opens only a closed connection and records that it did, so a connection the caller already
  // opened stays open after the operation.
  explicit OpenForOperation(platform::SqlConnection& connection) : connection_(connection) {
    if (!connection_.IsOpen()) {
      connection_.Open();
      opened_ = true;
    }
  }
  // Also runs when the operation throws, so a connection opened here is closed either way.
  ~OpenForOperation() {
    if (opened_) connection_.Close();
  }
  // Copying is deleted so one opening is never closed twice.
  OpenForOperation(const OpenForOperation&) = delete;
  OpenForOperation& operator=(const OpenForOperation&) = delete;

 private:
  platform::SqlConnection& connection_;
  bool opened_ = false;
};

}  // namespace

// The factories hold no state; one shared instance of each serves every query.
const GeneratedQueries::RowFactory0 GeneratedQueries::RowFactory0Instance{};
const GeneratedQueries::RowFactory1 GeneratedQueries::RowFactory1Instance{};

std::vector<int> GeneratedQueries::RowFactory0::Tokenize(const std::vector<SqlColumn>& columns) const {
  return TokensFor(kCameraMembers, columns);
}

// Members with no matching column keep their defaults: none, or false for enabled and forcestart.
// Rows of CameraSqlQuery, which selects six columns, carry only those members.
camera GeneratedQueries::RowFactory0::Read(platform::SqlReader& row, const std::vector<int>& tokens) const {
  camera result;
  const std::vector<SqlColumn>& columns = row.Columns();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] < 0) continue;
    const std::string& column = columns[i].name;
    SqlValue value = row.GetValue(static_cast<int>(i));
    // enabled and forcestart are plain truth values, so NULL there throws RowReadError instead of
    // becoming none.
    auto truth = [&](std::string_view member) {
      if (value.IsNull())
        throw RowReadError("column '" + column + "' is NULL, but " + std::string(member) +
                           " needs a truth value");
      return row_values::ToBoolean(value, column);
    };
    // The modulo folds both token ranges onto the member: token 30 reads into case 14.
    switch (tokens[i] % MemberCount) {
      case 0: result.id = TextOrNone(value, column); break;
      case 1:
        // NULL gives none; a value that is not a whole number in range throws RowReadError.
        result.trainingcenterid = value.IsNull() ? std::nullopt
                                                 : std::optional(row_values::ToInt32(value, column));
        break;
      case 2: result.name = TextOrNone(value, column); break;
      case 3: result.ipaddress = TextOrNone(value, column); break;
      case 4: result.code = TextOrNone(value, column); break;
      case 5: result.holidays = TextOrNone(value, column); break;
      case 6: result.starttime = TextOrNone(value, column); break;
      case 7: result.endtime = TextOrNone(value, column); break;
      case 8: result.publicstream = TextOrNone(value, column); break;
      case 9:
        // staticip is optional, so unlike enabled a NULL here becomes none.
        result.staticip = value.IsNull() ? std::nullopt
                                         : std::optional(row_values::ToBoolean(value, column));
        break;
      case 10: result.lanip = TextOrNone(value, column); break;
      case 11: result.publishurl = TextOrNone(value, column); break;
      case 12: result.centername = TextOrNone(value, column); break;
      case 13: result.centeruid = TextOrNone(value, column); break;
      case 14: result.enabled = truth("enabled"); break;
      case 15: result.forcestart = truth("forcestart"); break;
    }
  }
  return result;
}

std::vector<int> GeneratedQueries::RowFactory1::Tokenize(const std::vector<SqlColumn>& columns) const {
  return TokensFor(kStreamingServerMembers, columns);
}

streaming_server GeneratedQueries::RowFactory1::Read(platform::SqlReader& row,
                                                     const std::vector<int>& tokens) const {
  streaming_server result;
  const std::vector<SqlColumn>& columns = row.Columns();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] < 0) continue;
    SqlValue value = row.GetValue(static_cast<int>(i));
    // Token 0 or 2 goes to servername; any other non-negative token, 1 or 3, goes to apiurl.
    if (tokens[i] % MemberCount == 0) {
      result.servername = TextOrNone(value, columns[i].name);
    } else {
      result.apiurl = TextOrNone(value, columns[i].name);
    }
  }
  return result;
}

void GeneratedQueries::CommandFactory0::AddParameters(platform::SqlCommand& command,
                                                      const UidParameter& parameter) {
  // The optional uid goes to TextParameter as it is; the statement refers to it as @uid.
  command.AddParameter(platform::TextParameter("uid", parameter.uid));
}

std::vector<camera> GeneratedQueries::Query0(platform::SqlConnection& connection, std::string_view statement,
                                             const std::vector<platform::SqlParameter>& parameters) {
  // Declared before the command and reader, so it is destroyed after them and closes the
  // connection only once they are gone.
  OpenForOperation open(connection);
  platform::SqlCommand command(connection, std::string(statement));
  // Parameters are added in the order given.
  for (const platform::SqlParameter& parameter : parameters) command.AddParameter(parameter);
  platform::SqlReader reader = command.ExecuteReader();
  std::vector<camera> rows;
  // Columns are tokenized once, after the first row arrives, and reused for every row; with no row
  // nothing is tokenized and the result is empty.
  if (reader.Read()) {
    std::vector<int> tokens = RowFactory0Instance.Tokenize(reader.Columns());
    do {
      rows.push_back(RowFactory0Instance.Read(reader, tokens));
    } while (reader.Read());
  }
  return rows;
}

std::optional<std::string> GeneratedQueries::QueryFirstOrDefault1(platform::SqlConnection& connection,
                                                                  std::string_view statement) {
  OpenForOperation open(connection);
  platform::SqlCommand command(connection, std::string(statement));
  platform::SqlReader reader = command.ExecuteReader();
  // Rows after the first and columns after the first are ignored.
  if (!reader.Read()) return std::nullopt;
  return TextOrNone(reader.GetValue(0), reader.Columns().front().name);
}

std::optional<streaming_server> GeneratedQueries::QueryFirstOrDefault2(platform::SqlConnection& connection,
                                                                       std::string_view statement,
                                                                       const UidParameter& parameter) {
  OpenForOperation open(connection);
  platform::SqlCommand command(connection, std::string(statement));
  CommandFactory0::AddParameters(command, parameter);
  platform::SqlReader reader = command.ExecuteReader();
  if (!reader.Read()) return std::nullopt;
  // Only one row is read, so the columns are tokenized for it alone; further rows are ignored.
  std::vector<int> tokens = RowFactory1Instance.Tokenize(reader.Columns());
  return RowFactory1Instance.Read(reader, tokens);
}

// In client mode with value abc the text ends in where t.uid = @centerUid and the parameter
// centerUid holds abc; server mode compares c.id with @camName instead. The aliases center_name
// and center_uid normalise to the members centername and centeruid.
SqlQuery CameraListSqlQuery(bool isServer, const std::optional<std::string>& value) {
  std::string_view condition = isServer ? "c.id = @camName" : "t.uid = @centerUid";
  SqlQuery query;
  query.text =
      "select c.*, t.center_name, t.uid as center_uid from dbo.cameras c "
      "join dbo.[training-centers] t on t.id = c.training_center_id where " +
      std::string(condition);
  query.parameters.push_back(platform::TextParameter(isServer ? "camName" : "centerUid", value.value_or("")));
  return query;
}

// parameterName is spliced into the text after the @, so it must be a valid parameter name and,
// once several branches are joined, differ between them; cam0 gives where id = @cam0 with cam0
// holding the camera id.
SqlQuery CameraSqlQuery(const std::optional<std::string>& cameraId, std::string_view parameterName) {
  SqlQuery query;
  query.text =
      "select top 1 id, start_time, end_time, holidays, enabled, force_start from dbo.cameras "
      "where id = @" + std::string(parameterName);
  query.parameters.push_back(platform::TextParameter(std::string(parameterName), cameraId.value_or("")));
  return query;
}

// Texts are joined with union in branch order and their parameters appended in the same order:
// branches A and B give A union B. UNION also drops duplicate rows across branches.
SqlQuery UnionOf(const std::vector<SqlQuery>& branches) {
  SqlQuery query;
  for (const SqlQuery& branch : branches) {
    if (!query.text.empty()) query.text += " union ";
    query.text += branch.text;
    query.parameters.insert(query.parameters.end(), branch.parameters.begin(), branch.parameters.end());
  }
  return query;
}

}  // namespace norvane

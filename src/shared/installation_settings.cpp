#include "shared/installation_settings.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <toml++/toml.h>

#include "platform/sql.hpp"

namespace norvane {
namespace {

// What a value of the file is, for a message that must not show the value itself.
std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "a whole number";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date and time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a value of no known type";
  }
}

enum class Kind { Text, Port };

[[noreturn]] void Refuse(const std::string& key, const std::string& path, const std::string& what) {
  throw InvalidSettingError("The setting '" + key + "' in the settings file " + path + " is " + what + ".");
}

bool IsPortNumber(std::int64_t number) { return number >= 1 && number <= 65535; }

bool IsPortText(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return IsPortNumber(std::stoll(text));
}

// The value's exact type is judged (node.as_...), not toml++'s permissive value<T>(), which
// would give true as the number 1 and 1433.0 as 1433.
Setting Read(const toml::table& root, const std::string& table, const std::string& key,
             const std::string& path, const std::string& fileProblem, Kind kind = Kind::Text) {
  Setting setting{table + "." + key, std::nullopt, fileProblem};
  const auto* node = root.at_path(table + "." + key).node();
  if (!node) return setting;
  const char* expected = kind == Kind::Port ? "a port number (a whole number from 1 to 65535)" : "a text";
  if (const auto* text = node->as_string()) {
    const std::string& value = text->get();
    if (kind == Kind::Port && !value.empty() && !IsPortText(value))
      Refuse(setting.key, path, std::string("a string that is not ") + expected);
    if (!value.empty()) setting.value = value;
  } else if (const auto* number = node->as_integer()) {
    if (kind == Kind::Port && !IsPortNumber(number->get()))
      Refuse(setting.key, path, std::string("a whole number that is not ") + expected);
    setting.value = std::to_string(number->get());
  } else {
    Refuse(setting.key, path, TypeName(*node) + ", where " + expected + " is expected");
  }
  return setting;
}

void RequireTable(const toml::table& root, const std::string& table, const std::string& path) {
  const auto* node = root.get(table);
  if (node && !node->is_table()) Refuse(table, path, TypeName(*node) + ", where a table is expected");
}

ModeSettings ReadMode(const toml::table& root, const std::string& table, const std::string& path,
                      const std::string& problem) {
  RequireTable(root, table, path);
  ModeSettings mode;
  mode.database.server = Read(root, table, "database_server", path, problem);
  mode.database.port = Read(root, table, "database_port", path, problem, Kind::Port);
  mode.database.database = Read(root, table, "database", path, problem);
  mode.database.login = Read(root, table, "login", path, problem);
  mode.database.password = Read(root, table, "password", path, problem);
  mode.database.caFile = Read(root, table, "ca_file", path, problem);
  mode.timeServiceUrl = Read(root, table, "time_service_url", path, problem);
  mode.gelfHost = Read(root, table, "log_host", path, problem);
  return mode;
}

// An ODBC attribute value in braces, with every closing brace doubled, so that ';', '=' and
// braces inside a value cannot end it or add attributes.
std::string Braced(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace

const std::string& Setting::Require() const {
  if (value) return *value;
  std::string message = "The setting '" + key + "' is not set";
  message += fileProblem.empty() ? "." : " (" + fileProblem + ").";
  throw MissingSettingError(message);
}

InstallationSettings InstallationSettings::Load(const std::string& path) {
  toml::table root;
  std::string problem;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    if (!std::filesystem::exists(path)) {
      problem = "the settings file " + path + " does not exist";
    } else {
      problem = "the settings file " + path + " could not be read: ";
      // Of a failure inside the text only the position: the parser's description quotes
      // characters of the value it stopped at, which may be part of a password.
      const auto& at = e.source().begin;
      if (at.line == 0) {
        problem += std::string(e.description());
      } else {
        problem += "it is not valid TOML at line " + std::to_string(at.line) + ", column " +
                   std::to_string(at.column);
      }
    }
  }
  InstallationSettings settings;
  settings.client = ReadMode(root, "client", path, problem);
  settings.server = ReadMode(root, "server", path, problem);
  RequireTable(root, "media_server", path);
  settings.mediaServer.user = Read(root, "media_server", "user", path, problem);
  settings.mediaServer.password = Read(root, "media_server", "password", path, problem);
  return settings;
}

std::string InstallationSettings::DefaultPath() {
  if (const char* path = std::getenv("NORVANE_SETTINGS"); path && *path) return path;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "norvane.toml";
  return (exe.parent_path() / "norvane.toml").string();
}

// The FreeTDS driver of Debian 12 ignores CAFile in a connection string and does not undo "}}";
// the platform's SQL layer (platform/sql.hpp, SplitForFreeTds) carries Server, Port, TDS_Version
// and CAFile into a driver configuration section that requires encryption and checks the
// certificate's host name, and passes the other values on as the driver reads them.
std::string BuildOdbcConnectionString(const DatabaseSettings& s) {
  std::string text = "Driver={FreeTDS};Server=" + Braced(s.server.Require());
  if (s.port.value) text += ";Port=" + Braced(*s.port.value);
  text += ";Database=" + Braced(s.database.Require());
  text += ";UID=" + Braced(s.login.Require());
  text += ";PWD=" + Braced(s.password.Require());
  text += ";TDS_Version=7.4;Encryption=require";
  text += ";CAFile=" + Braced(s.caFile.value.value_or(platform::kSystemCaFile));
  return text;
}

}  // namespace norvane

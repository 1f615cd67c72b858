#include "shared/installation_settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <toml++/toml.h>

#include "platform/sql.hpp"

namespace norvane {
namespace {

Setting Read(const toml::table& root, const std::string& table, const std::string& key,
             const std::string& fileProblem) {
  Setting setting{table + "." + key, std::nullopt, fileProblem};
  const auto* node = root.at_path(table + "." + key).node();
  if (!node) return setting;
  if (auto text = node->value<std::string>()) {
    if (!text->empty()) setting.value = *text;
  } else if (auto number = node->value<std::int64_t>()) {
    setting.value = std::to_string(*number);
  }
  return setting;
}

ModeSettings ReadMode(const toml::table& root, const std::string& table, const std::string& problem) {
  ModeSettings mode;
  mode.database.server = Read(root, table, "database_server", problem);
  mode.database.port = Read(root, table, "database_port", problem);
  mode.database.database = Read(root, table, "database", problem);
  mode.database.login = Read(root, table, "login", problem);
  mode.database.password = Read(root, table, "password", problem);
  mode.database.caFile = Read(root, table, "ca_file", problem);
  mode.timeServiceUrl = Read(root, table, "time_service_url", problem);
  mode.gelfHost = Read(root, table, "log_host", problem);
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
  settings.client = ReadMode(root, "client", problem);
  settings.server = ReadMode(root, "server", problem);
  settings.mediaServer.user = Read(root, "media_server", "user", problem);
  settings.mediaServer.password = Read(root, "media_server", "password", problem);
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

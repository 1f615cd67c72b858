#pragma once
// Settings of the installation: one set per mode and the media-server credential, read from a
// TOML file ("norvane.toml" beside the executable unless NORVANE_SETTINGS names another path).
// A missing file or setting is no failure here: it shows where the value is used, through
// MissingSettingError, which names the setting and never carries a secret. A value whose type
// cannot serve its setting (true where a password is expected) fails the reading at once,
// through InvalidSettingError, which names the setting and the file but never the value.

#include <optional>
#include <stdexcept>
#include <string>

namespace norvane {

struct MissingSettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InvalidSettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One value of the file with its dotted key ("client.database.password") so that a missing
// value can be reported by name.
struct Setting {
  std::string key;
  std::optional<std::string> value;
  // The value, or MissingSettingError naming the key (and the file, when it could not be read).
  const std::string& Require() const;
  // Why values are missing when the whole file failed ("" when it was read).
  std::string fileProblem;
};

struct DatabaseSettings {
  Setting server;        // host name
  Setting port;          // optional; the server's default port (1433) when absent
  Setting database;
  Setting login;
  Setting password;
  Setting caFile;        // optional; the system's CA store when absent
};

struct ModeSettings {
  DatabaseSettings database;
  Setting timeServiceUrl;
  Setting gelfHost;
};

struct MediaServerCredential {
  Setting user;
  Setting password;
};

struct InstallationSettings {
  ModeSettings client;
  ModeSettings server;
  MediaServerCredential mediaServer;

  // Reads the file at path. A missing or unreadable file leaves every value missing, with the
  // reason kept for the messages. Throws InvalidSettingError for a value of a type that cannot
  // serve: a text setting takes a string, or a whole number as its decimal text; the port takes
  // a whole number from 1 to 65535, or a string of one; each set is a table.
  static InstallationSettings Load(const std::string& path);
  // NORVANE_SETTINGS, else "norvane.toml" in the directory of the running executable.
  static std::string DefaultPath();
};

// Builds the ODBC connection string for the FreeTDS driver; every value is escaped.
// Throws MissingSettingError for a missing required value.
std::string BuildOdbcConnectionString(const DatabaseSettings& settings);

}  // namespace norvane

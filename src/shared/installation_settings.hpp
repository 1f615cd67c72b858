#pragma once
// Settings of the installation: one set per mode and the media-server credential, read from a
// TOML file ("norvane.toml" beside the executable unless NORVANE_SETTINGS names another path).
// A missing file or setting is no failure here: it shows where the value is used, through
// MissingSettingError, which names the setting and never carries a secret.

#include <optional>
#include <stdexcept>
#include <string>

namespace norvane {

struct MissingSettingError : std::runtime_error {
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

  // Reads the file at path. Never throws: a missing or unreadable file leaves every value
  // missing, with the reason kept for the messages.
  static InstallationSettings Load(const std::string& path);
  // NORVANE_SETTINGS, else "norvane.toml" in the directory of the running executable.
  static std::string DefaultPath();
};

// Builds the ODBC connection string for the FreeTDS driver; every value is escaped.
// Throws MissingSettingError for a missing required value.
std::string BuildOdbcConnectionString(const DatabaseSettings& settings);

}  // namespace norvane

/*
 * Tests InstallationSettings::Load, which reads a TOML file with client, server and media_server
 * tables, and the Vars accessors that pick the client or server set by Vars::Mode. The
 * SettingsFile fixture writes each test text to one temporary file per process and deletes it
 * afterwards; each test writes, loads, then queries the loaded settings or Vars. A file that is
 * missing or is not TOML still loads, and the error appears only when a value is used. A value of
 * the wrong type instead makes Load throw, and the message names the key, the type and the file.
 */
#include "shared/installation_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shared/vars.hpp"

namespace norvane {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  // Each call overwrites the same file. The temporary ofstream is closed at the end of the
  // statement, so the text is on disk before Load reads it.
  std::string Write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  // One path serves the whole test, so a loop that calls Write many times replaces the file each
  // time, and this removes it once at the end.
  void TearDown() override { unlink(path_.c_str()); }
  // The process id keeps test processes that run at the same time from sharing one file.
  std::string path_ = ::testing::TempDir() + "norvane-settings-" + std::to_string(getpid()) + ".toml";
};

// The client set has a database_port but no ca_file, and the server set the reverse. The client
// string therefore gets Port={55678} and a default CAFile, while the server string has no Port and
// uses its own ca_file.
constexpr const char* kBothSets = R"(
[client]
database_server = "db.example.com"
database_port = 55678
database = "norvane"
login = "app"
password = "s;e}c=r{et"
time_service_url = "https://time.example.com"
log_host = "logs.example.com"

[server]
database_server = "db.local"
database = "norvane"
login = "app"
password = "other"
ca_file = "/etc/norvane/ca.pem"
time_service_url = "http://time.local:8081"
log_host = "logs.local"

[media_server]
user = "viewer"
password = "media-secret"
)";

TEST_F(SettingsFile, TheModeChoosesTheSet) {
  Vars::Installation = InstallationSettings::Load(Write(kBothSets));
  Vars::Mode = ExecuteMode::Client;
  // A closing brace inside a braced value is written twice, which is why the password's "}"
  // appears as "}}". The other characters are kept as they are.
  EXPECT_EQ(Vars::DbConnectionString(),
            "Driver={FreeTDS};Server={db.example.com};Port={55678};Database={norvane};UID={app};"
            "PWD={s;e}}c=r{et};TDS_Version=7.4;Encryption=require;CAFile={/etc/ssl/certs/ca-certificates.crt}");
  EXPECT_EQ(Vars::TimeServiceUrl(), "https://time.example.com");
  EXPECT_EQ(Vars::GelfHost(), "logs.example.com");
  Vars::Mode = ExecuteMode::Server;
  EXPECT_EQ(Vars::DbConnectionString(),
            "Driver={FreeTDS};Server={db.local};Database={norvane};UID={app};PWD={other};"
            "TDS_Version=7.4;Encryption=require;CAFile={/etc/norvane/ca.pem}");
  EXPECT_EQ(Vars::TimeServiceUrl(), "http://time.local:8081");
  EXPECT_EQ(Vars::GelfHost(), "logs.local");
  EXPECT_EQ(Vars::MediaServer().user.Require(), "viewer");
  // Vars is global state, so the mode and installation are reset here and later tests see a client
  // mode with no settings.
  Vars::Mode = ExecuteMode::Client;
  Vars::Installation = {};
}

// Load does not throw for a missing key or an unreadable file. The error is raised on use, here by
// BuildOdbcConnectionString.
TEST_F(SettingsFile, MissingValuesNameTheSettingAndNoSecret) {
  struct Case { std::string file; std::string mentions; };
  const Case cases[] = {
      {"[client]\npassword = \"hunter2\"\n", "'client.database_server' is not set"},
      {"not toml at all = = =\n", "could not be read"},
      // The parser's own description would quote "hu" of the unquoted password.
      {"[client]\nlogin = \"app\"\npassword = fhunter2\n", "not valid TOML at line 3, column"},
  };
  for (const auto& c : cases) {
    // This is outside the try on purpose: even the texts that are not valid TOML must load without
    // throwing.
    auto settings = InstallationSettings::Load(Write(c.file));
    try {
      BuildOdbcConnectionString(settings.client.database);
      ADD_FAILURE() << c.file;
    } catch (const MissingSettingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
      // This checks that the start of the unquoted value, which a parser error could quote, does
      // not leak into the message.
      EXPECT_EQ(std::string(e.what()).find("fh"), std::string::npos);
    }
  }
  // A file that does not exist also loads. Each later Require names its key and says the file does
  // not exist.
  auto none = InstallationSettings::Load("/nonexistent/norvane.toml");
  try {
    none.server.gelfHost.Require();
    ADD_FAILURE();
  } catch (const MissingSettingError& e) {
    EXPECT_NE(std::string(e.what()).find("'server.log_host'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos);
  }
}

// toml++ would give true as the number 1 and so "1" as a password; every such value stops the
// reading instead, naming the key and the file but never the value.
TEST_F(SettingsFile, ValuesOfATypeThatCannotServeNameTheKeyAndTheFile) {
  struct Case {
    std::string file;
    std::string key;
    std::string type;
  };
  // Both 0 and 70000 fall outside the port range. The next test shows that 65535 is accepted.
  const Case cases[] = {
      {"[client]\npassword = true\n", "client.password", "a boolean"},
      {"[server]\npassword = false\n", "server.password", "a boolean"},
      {"[client]\npassword = [\"hunter2\"]\n", "client.password", "an array"},
      {"[client]\npassword = { text = \"hunter2\" }\n", "client.password", "a table"},
      {"[client.password]\ntext = \"hunter2\"\n", "client.password", "a table"},
      {"[client]\nlogin = 1979-05-27\n", "client.login", "a date"},
      {"[client]\ndatabase_server = 07:32:00\n", "client.database_server", "a time"},
      {"[server]\ntime_service_url = 1979-05-27T07:32:00Z\n", "server.time_service_url", "a date and time"},
      {"[client]\nlog_host = 1.5\n", "client.log_host", "a floating-point number"},
      {"[media_server]\npassword = true\n", "media_server.password", "a boolean"},
      {"[media_server]\nuser = [1, 2]\n", "media_server.user", "an array"},
      {"[client]\ndatabase_port = true\n", "client.database_port", "a boolean"},
      {"[client]\ndatabase_port = 1433.0\n", "client.database_port", "a floating-point number"},
      {"[server]\ndatabase_port = \"db.local\"\n", "server.database_port", "a string that is not a port number"},
      {"[server]\ndatabase_port = 70000\n", "server.database_port", "a whole number that is not a port number"},
      {"[server]\ndatabase_port = 0\n", "server.database_port", "a whole number that is not a port number"},
      {"client = \"hunter2\"\n", "client", "a string, where a table is expected"},
      {"media_server = [\"hunter2\"]\n", "media_server", "an array, where a table is expected"},
  };
  for (const auto& c : cases) {
    try {
      InstallationSettings::Load(Write(c.file));
      ADD_FAILURE() << c.file;
    } catch (const InvalidSettingError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("'" + c.key + "'"), std::string::npos) << message;
      EXPECT_NE(message.find(c.type), std::string::npos) << message;
      // The path is cut out before searching for values, because the temporary path holds the
      // process id, and its digits could happen to contain "1979" or "1433".
      const auto at = message.find(path_);
      ASSERT_NE(at, std::string::npos) << message;
      const std::string withoutPath = message.substr(0, at) + message.substr(at + path_.size());
      for (const char* value : {"hunter2", "true", "false", "1979", "07:32", "1.5", "db.local", "70000", "1433"})
        EXPECT_EQ(withoutPath.find(value), std::string::npos) << message;
    }
  }
}

// Whole numbers where a text is expected, and a port as a string, serve as before.
TEST_F(SettingsFile, NumbersForTextsAndPortsAsStringsServe) {
  // The quoted port "55678" and the numbers 42 and -12345 come back as their text. 65535 is the
  // highest port that is accepted.
  const auto settings = InstallationSettings::Load(Write(
      "[client]\ndatabase_server = \"db\"\ndatabase_port = \"55678\"\ndatabase = \"norvane\"\n"
      "login = 42\npassword = -12345\n[server]\ndatabase_port = 65535\nlogin = \"\"\n"));
  EXPECT_EQ(settings.client.database.port.value, "55678");
  EXPECT_EQ(settings.client.database.login.value, "42");
  EXPECT_EQ(settings.client.database.password.value, "-12345");
  EXPECT_EQ(settings.server.database.port.value, "65535");
  EXPECT_FALSE(settings.server.database.login.value);  // an empty text is no value
  // No media_server table leaves its user unset, without any error.
  EXPECT_FALSE(settings.mediaServer.user.value);
}

}  // namespace
}  // namespace norvane

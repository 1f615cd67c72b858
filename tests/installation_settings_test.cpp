#include "shared/installation_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shared/vars.hpp"

namespace norvane {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_ = ::testing::TempDir() + "norvane-settings-" + std::to_string(getpid()) + ".toml";
};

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
  Vars::Mode = ExecuteMode::Client;
  Vars::Installation = {};
}

TEST_F(SettingsFile, MissingValuesNameTheSettingAndNoSecret) {
  struct Case { std::string file; std::string mentions; };
  const Case cases[] = {
      {"[client]\npassword = \"hunter2\"\n", "'client.database_server' is not set"},
      {"not toml at all = = =\n", "could not be read"},
      // The parser's own description would quote "hu" of the unquoted password.
      {"[client]\nlogin = \"app\"\npassword = fhunter2\n", "not valid TOML at line 3, column"},
  };
  for (const auto& c : cases) {
    auto settings = InstallationSettings::Load(Write(c.file));
    try {
      BuildOdbcConnectionString(settings.client.database);
      ADD_FAILURE() << c.file;
    } catch (const MissingSettingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("fh"), std::string::npos);
    }
  }
  auto none = InstallationSettings::Load("/nonexistent/norvane.toml");
  try {
    none.server.gelfHost.Require();
    ADD_FAILURE();
  } catch (const MissingSettingError& e) {
    EXPECT_NE(std::string(e.what()).find("'server.log_host'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvane

/*
 * Builds the installation database settings for a TDS server fixture: each field pairs its
 * settings key with a value, with the fixture's port as decimal text and the database name fixed
 * to norvane.
 */
#include "support/database_settings.hpp"

namespace norvane::test {

DatabaseSettings DatabaseSettingsFor(const TdsServerFixture& server, const std::string& user,
                                     const std::string& password, const std::string& caFile,
                                     const std::string& host) {
  DatabaseSettings settings;
  settings.server = {"test.database.server", host};
  settings.port = {"test.database.port", std::to_string(server.Port())};
  settings.database = {"test.database.database", std::string("norvane")};
  settings.login = {"test.database.login", user};
  settings.password = {"test.database.password", password};
  settings.caFile = {"test.database.ca_file", caFile};
  return settings;
}

}  // namespace norvane::test

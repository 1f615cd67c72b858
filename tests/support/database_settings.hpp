#pragma once
// Installation database settings for the TDS server fixture, so that a test reaches it the way
// the service does: BuildOdbcConnectionString and the platform's SQL layer (which writes the
// driver's configuration itself). Prefer these over TdsServerFixture::ConnectionString() in
// tests of the service's own code: both point FREETDSCONF at their own file.

#include <string>

#include "shared/installation_settings.hpp"
#include "support/tds_fixture.hpp"

namespace norvane::test {

DatabaseSettings DatabaseSettingsFor(const TdsServerFixture& server, const std::string& user,
                                     const std::string& password,
                                     const std::string& caFile = TdsServerFixture::CaFile(),
                                     const std::string& host = "127.0.0.1");

}  // namespace norvane::test

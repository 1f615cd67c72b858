/*
 * Answers the Vars accessors from whichever settings set Vars::Mode selects in Vars::Installation,
 * rereading it on each call, so both must be set before the first read.
 */
#include "shared/vars.hpp"

namespace norvane {

std::string_view ExecuteModeName(ExecuteMode mode) {
  return mode == ExecuteMode::Server ? "Server" : "Client";
}

namespace {
// Any mode but Server reads the client set.
const ModeSettings& ModeSet() {
  return Vars::Mode == ExecuteMode::Server ? Vars::Installation.server : Vars::Installation.client;
}
}  // namespace

std::string Vars::DbConnectionString() { return BuildOdbcConnectionString(ModeSet().database); }
std::string Vars::TimeServiceUrl() { return ModeSet().timeServiceUrl.Require(); }
std::string Vars::GelfHost() { return ModeSet().gelfHost.Require(); }
const MediaServerCredential& Vars::MediaServer() { return Installation.mediaServer; }

}  // namespace norvane

#pragma once
// The run's one settings record, read by every part of the system. Start-up writes it on the
// start-up thread before any loop runs; afterwards it is only read, so it needs no lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/installation_settings.hpp"
#include "utilities/arguments.hpp"

// Declared here so that this widely included header stays free of Asio; include
// "supervisor/time_service.hpp" to await GetCurrentServerTime.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace norvane {

namespace platform {
class DateTime;
}

enum class ExecuteMode { Client = 0, Server = 1 };

// "Client" or "Server".
std::string_view ExecuteModeName(ExecuteMode mode);

// The centre's streaming server.
struct streaming_server {
  std::optional<std::string> servername;
  std::optional<std::string> apiurl;
};

class Stream;

class Vars {
 public:
  static inline ExecuteMode Mode = ExecuteMode::Client;
  static inline std::optional<std::string> CenterId;
  static inline std::optional<std::string> CenterName;
  static inline std::optional<streaming_server> StreamingServer;
  static inline std::optional<ArgumentDictionary> Args;
  static inline std::vector<std::shared_ptr<Stream>> Streams;

  // The installation's settings (both sets and the media-server credential).
  static inline InstallationSettings Installation;

  // The ODBC connection string of the run mode's set, worked out on every read.
  // Throws MissingSettingError naming the first setting that is not set.
  static std::string DbConnectionString();
  // The time-service base address and the log-server host of the run mode's set.
  // Throw MissingSettingError naming the setting when it is not set.
  static std::string TimeServiceUrl();
  static std::string GelfHost();
  // The media server's user name and password.
  static const MediaServerCredential& MediaServer();

  // The time service's current date and time as a local reading; see time_service.hpp.
  static boost::asio::awaitable<platform::DateTime, boost::asio::any_io_executor>
  GetCurrentServerTime();
};

}  // namespace norvane

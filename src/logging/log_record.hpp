#pragma once
// The structured record of one log event, as the log server receives it: seven text members in
// a fixed order, each absent when its source is.

#include <array>
#include <optional>
#include <string>

#include "utilities/json_node.hpp"

namespace norvane {

struct LogRecord {
  std::optional<std::string> centerId;
  std::optional<std::string> camName;  // the log call's tag
  std::optional<std::string> centerName;
  std::optional<std::string> message;
  std::optional<std::string> host;
  std::optional<std::string> name = "norvane";
  std::optional<std::string> streamingServer;

  // The members under their own names, in this order, for ToJson.
  std::array<JsonMember, 7> Members() const {
    return {{{"centerId", centerId},
             {"camName", camName},
             {"centerName", centerName},
             {"message", message},
             {"host", host},
             {"name", name},
             {"streamingServer", streamingServer}}};
  }
};

}  // namespace norvane

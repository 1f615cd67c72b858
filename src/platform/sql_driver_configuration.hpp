#pragma once
// The FreeTDS driver's configuration of this process (see sql_driver_configuration.cpp).

#include <string>

namespace norvane::platform::detail {

// The name of the configuration section with these lines, written to the file when it is new.
// Throws SqlError when the configuration cannot be made or written.
std::string FreeTdsSectionFor(const std::string& lines);

}  // namespace norvane::platform::detail

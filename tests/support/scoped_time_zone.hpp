#pragma once
// Sets the process's local time zone (TZ) for the lifetime of the object and restores the
// earlier one afterwards. Use a POSIX zone text ("UTC0", "IST-5:30") to need no zone files.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace norvane::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace norvane::test

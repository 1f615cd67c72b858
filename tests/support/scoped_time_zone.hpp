#pragma once
// Sets the process's local time zone (TZ) for the lifetime of the object and restores the
// earlier one afterwards: a zone name ("Asia/Kolkata", from tzdata) or a POSIX zone text.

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

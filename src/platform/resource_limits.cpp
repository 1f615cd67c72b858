/*
 * Sets the open-descriptor soft limit equal to the hard limit, ignoring any failure of setrlimit.
 */
#include "platform/resource_limits.hpp"

#include <sys/resource.h>

namespace norvane::platform {

void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  // A soft limit already at the hard limit (for example 4096 of 4096) needs no call.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace norvane::platform

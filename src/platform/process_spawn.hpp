#pragma once
// Starting a program directly (no shell) as a child in its own process group, with /dev/null
// as its input, its output and error on pipes, and a pidfd that pins it.

#include "platform/process.hpp"
#include "platform/process_descriptors.hpp"

namespace norvane::platform::detail {

struct SpawnedChild {
  int pid = 0;
  UniqueFd pidfd;
  UniqueFd output;  // read ends of the child's standard output and error
  UniqueFd error;
};

// Throws ProcessStartError when the program cannot be started or watched.
SpawnedChild Spawn(const ProcessStartInfo& info);

}  // namespace norvane::platform::detail

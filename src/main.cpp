#include <signal.h>

#include <string>
#include <vector>

#include "supervisor/program.hpp"

int main(int argc, char** argv) {
  // A console whose reader has gone (a closed pipe, a restarted log collector) must cost its
  // lines, never the run: a write to it then fails with EPIPE instead of ending the process.
  // Set first, before any thread or write. Encoders start with every signal at its default
  // again (platform/process_spawn.cpp).
  ::signal(SIGPIPE, SIG_IGN);
  return norvane::Program::Main(std::vector<std::string>(argv + 1, argv + argc));
}

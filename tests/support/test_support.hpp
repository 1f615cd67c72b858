#pragma once
// Helpers shared by the tests.

#include <sys/types.h>

#include <string>
#include <vector>

namespace norvane::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs program with arguments (no shell), feeding stdinText (closed afterwards; nullptr leaves
// standard input closed at once), with extra environment entries "NAME=value" added.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdinText = "",
                         const std::vector<std::string>& environment = {});

// The same for a program that, once its start-up has succeeded, runs until it is stopped (the
// service): as soon as its main thread is seen idling in a sleep at two looks 200 ms apart, the
// program is killed with its descendants, which are reaped, and the result has status 0 and the
// output up to then. A program that ends by itself gives its own status.
ProcessResult RunProgramUntilIdle(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& stdinText = "",
                                  const std::vector<std::string>& environment = {});

// The direct children of pid (running or waiting to be reaped).
std::vector<int> ChildrenOf(pid_t pid);

}  // namespace norvane::test

#pragma once
// Helpers shared by the tests.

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

}  // namespace norvane::test

#pragma once
// The entry: turns a command line into a run.

#include <string>
#include <vector>

namespace norvane {

class Program {
 public:
  // Returns the process's exit status: 0 after the start-up, non-zero after a start-up failure
  // (whose kind and message went to the error output).
  static int Main(const std::vector<std::string>& arguments);

  // The first stretch of Main: banner, arguments, mode line (and the centre-id prompt), Vars
  // filled. Throws on a start-up failure.
  static void StartUp(const std::vector<std::string>& arguments);
};

}  // namespace norvane

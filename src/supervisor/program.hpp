#pragma once
// The entry: turns a command line into a run.

#include <string>
#include <vector>

namespace norvane {

class Program {
 public:
  // Start-up, then the run: the schedule loop and the watchdog loop on one thread pool while
  // this thread idles. Returns only after a start-up failure, with a non-zero exit status (the
  // failure's kind and message went to the error output); a run lasts until the process is
  // stopped from outside.
  static int Main(const std::vector<std::string>& arguments);

  // The first stretch of Main: banner, arguments, mode line (and the centre-id prompt), Vars
  // filled. Throws on a start-up failure.
  static void StartUp(const std::vector<std::string>& arguments);
};

}  // namespace norvane

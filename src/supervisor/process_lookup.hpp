#pragma once
// The process table as one schedule cycle sees it: read in one pass when the cycle begins
// handling its streams, and kept up to date with the cycle's own starts and stops, so that
// every stream's "does a process of my name run?" is a hash lookup instead of a pass over the
// whole table. Names compare as platform::ProcessNameEquals compares them.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process.hpp"

namespace norvane {

class ProcessLookup {
 public:
  explicit ProcessLookup(const std::vector<platform::ProcessEntry>& entries);

  // Whether a process of that name runs, letter case ignored.
  bool Exists(std::string_view name) const;
  // A process of that name has been started with that id (0 when the id could not be read).
  void Started(std::string_view name, int pid);
  // The process of that id and name has been stopped; other processes of the name still count.
  void Stopped(std::string_view name, int pid);

  // The key under which names that ProcessNameEquals holds equal are kept: the name folded to
  // lower case (full Unicode case folding beyond ASCII), in UTF-8.
  static std::string FoldedName(std::string_view name);

 private:
  std::unordered_map<std::string, std::vector<int>> idsByName_;
};

}  // namespace norvane

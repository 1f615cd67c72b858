#pragma once
// The local processes as the schedule cycle sees them, at each stream's turn as they are at that
// turn. The table is read in one pass when the cycle begins handling its streams; at each turn
// afterwards only what may have changed is read again: the processes created since the last
// look (found by the kernel's last created id: the ids after the last one seen are read, or,
// when they are many, the process directory is listed and the ids new in it are read; once the
// ids have wrapped around, the whole table is read again), and the
// processes kept under the name asked about, which are checked to still bear it. So a lookup
// costs a few system calls, not a pass over every process's files, and a process that has ended
// is not found while one that appeared after the cycle began is. The cycle's own starts and
// stops are seen at once. Names compare as platform::ProcessNameEquals compares them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process.hpp"

namespace norvane {

class ProcessLookup {
 public:
  // How the table is read; Local() reads this machine's (see platform/process.hpp).
  struct Table {
    std::function<std::vector<platform::ProcessEntry>()> list;
    std::function<std::vector<int>()> ids;
    std::function<std::optional<int>()> lastCreated;
    std::function<std::optional<std::string>(int pid)> nameOf;

    static Table Local();
  };

  // Reads the whole table; throws ProcessError when it cannot be read.
  explicit ProcessLookup(Table table = Table::Local());

  // Whether a process of that name runs now, letter case ignored. Throws ProcessError when the
  // table cannot be read.
  bool Exists(std::string_view name);
  // A process of that name has been started with that id (0 when the id could not be read).
  void Started(std::string_view name, int pid);
  // The process of that id and name has been stopped; other processes of the name still count.
  void Stopped(std::string_view name, int pid);

  // The key under which names that ProcessNameEquals holds equal are kept: the name folded to
  // lower case (full Unicode case folding beyond ASCII), in UTF-8.
  static std::string FoldedName(std::string_view name);

 private:
  // Reads the processes that are new since the last look, when any may have been created.
  void TakeNewProcesses();
  // Reads the whole table anew.
  void ReadAll();
  void Add(std::string key, int pid);

  // Past this many new ids, one listing costs less than reading each.
  static constexpr int kMostIdsReadOneByOne = 256;

  Table table_;
  // The kernel's last created id at the last look; none when it could not be read.
  std::optional<int> lastCreated_;
  // The ids of the last listing, sorted.
  std::vector<int> listed_;
  std::unordered_map<std::string, std::vector<int>> idsByName_;
};

}  // namespace norvane
